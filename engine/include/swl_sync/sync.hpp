#pragma once
// One sync pass: uploads the due saved files, keeps `state.json` in step,
// and writes the account's journeys into each flavour folder's inbox addon.
// Also the small rules the rest of the program shares with the pass: the
// character key, the fingerprint and how a saved file is read. A saved file
// is the game's Lua text; it is read as bytes and never parsed as Lua.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace swl_sync::sync {

// A character as a saved file names it.
struct RosterKey {
  std::string name;
  std::string realm;
  bool operator==(const RosterKey&) const = default;
};

// The character key: name, a hyphen, realm ("Ana" and "Argent Dawn" give "Ana-Argent Dawn").
std::string key(std::string_view name, std::string_view realm);

// The lower-case hexadecimal SHA-256 of `bytes` (64 digits).
std::string fingerprint(std::string_view bytes);

// The value of the first `["rosterKey"] = "..."`, split at its first hyphen
// ("Ana-Argent-Dawn" gives Ana and Argent-Dawn). Absent when missing, broken
// by a line break or the end of the text, not UTF-8, or without a name or realm.
std::optional<RosterKey> roster_key(std::string_view saved);

// The digits right after the first `["syncedVersion"] = `; absent when there
// are none or they do not fit a signed 64-bit number.
std::optional<std::int64_t> synced_version(std::string_view saved);

// True for a saved file of a test client: the folder is "_classic_beta_" or
// "_forever_", and the text holds ten-digit timestamps, all before
// 1793815200. "1700000000.25" counts as one; "17000000001" and ".1700000000" do not.
bool test_journey(std::string_view folder, std::string_view saved);

// The character folder's name (the saved file's grandparent) up to its first
// hyphen, for problem lines about a file that names no character; "A
// character" when there is none or it is not UTF-8.
std::string folder_name(const std::filesystem::path& saved_file);

}  // namespace swl_sync::sync
