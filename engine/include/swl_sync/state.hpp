#pragma once
// The engine's state files in the data directory: `state.json` (the State)
// and `token` (the account token).

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "swl_sync/io_error.hpp"
#include "swl_sync/paths.hpp"

namespace swl_sync::state {

// XDG_DATA_HOME (when absolute) or ~/.local/share, joined with "Stridewell";
// "./Stridewell" when neither is known. Creates nothing.
std::filesystem::path data_dir();

struct Refused {
  std::string fingerprint;
  std::string who;
  std::string why;
  bool operator==(const Refused&) const = default;
};

struct State {
  std::optional<std::string> pc;
  std::optional<std::string> battletag;
  std::vector<std::filesystem::path> picked;
  std::map<std::filesystem::path, std::string, paths::PathLess> uploaded;
  std::map<std::filesystem::path, Refused, paths::PathLess> refused;

  // A missing file gives the default State; a file that is not a State gives
  // an error of kind InvalidData (and no other failure carries that kind).
  static std::expected<State, IoError> load(const std::filesystem::path& path);
  // Replaces the file through state.tmp, flushed to the disk before the rename.
  std::expected<void, IoError> save(const std::filesystem::path& path) const;

  bool operator==(const State&) const = default;
};

// The state file's JSON text exactly as `save` writes it, or the error of a
// path that is not valid UTF-8.
std::expected<std::string, IoError> to_json(const State& state);

struct TokenFile {
  std::filesystem::path path;

  // The trimmed token; absent when the file is missing, unreadable, not UTF-8 or blank.
  std::optional<std::string> get() const;
  // Replaces the file through a token.tmp created exclusively with mode 0600.
  std::expected<void, std::string> set(const std::string& token) const;
  // Deletes the file; a missing file is success.
  std::expected<void, std::string> clear() const;
};

}  // namespace swl_sync::state
