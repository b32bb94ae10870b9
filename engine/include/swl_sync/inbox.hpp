#pragma once
// The inbox addon `Stridewell_Sync`: the two files through which the journeys
// of the player's other PCs reach the game on this PC. `data.lua` assigns one
// global table, `StridewellSync`; the game runs it when the player next logs
// in, so every server text in it goes through `lua_quote`.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "swl_sync/io_error.hpp"

namespace swl_sync::inbox {

// One journey to write into an inbox addon.
struct Delivery {
  std::optional<std::int64_t> restore;  // handed on to the addon unchanged; written only when present
  std::string key;                      // the character key, "Name-Realm"
  std::string journey;                  // the journey's full text
  std::int64_t version = 0;             // the server's version number of that journey

  bool operator==(const Delivery&) const = default;
};

// The inbox addon's folder of a flavour folder: its Interface/AddOns folder
// (looked up ignoring ASCII case) joined with exactly "Stridewell_Sync".
std::filesystem::path sync_folder(const std::filesystem::path& flavour_folder);

// Writes the inbox addon of `flavour_folder`: `Stridewell_Sync.toc` first,
// then `data.lua`, each replaced only when its bytes differ. Answers whether
// either file was replaced. Fails with the read error of the installed
// addon's `.toc` (missing, unreadable, not UTF-8) before writing either file.
std::expected<bool, IoError> write(const std::filesystem::path& flavour_folder, std::string_view pc,
                                   const std::vector<Delivery>& deliveries);

// The text of `Stridewell_Sync.toc` for an installed addon's `.toc` text:
// it declares the same "## Interface:" value ("0" when the addon names none).
std::string toc_text(std::string_view installed_toc);

// The text of `data.lua`, deliveries in the order given.
std::string data_lua(std::string_view pc, const std::vector<Delivery>& deliveries);

// `text` as a Lua 5.1 string literal that reads back byte for byte and cannot
// end early: "a\"b" for a"b. Backslash, LF, CR, double quote and NUL are
// escaped; every other byte is copied.
std::string lua_quote(std::string_view text);

// Replaces `path` with `bytes` through its ".tmp" sibling unless the file
// already holds exactly these bytes. Answers whether it was replaced.
std::expected<bool, IoError> replace_if_different(const std::filesystem::path& path, std::string_view bytes);

}  // namespace swl_sync::inbox
