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

// Saves one State over and over as it changes a saved file at a time (the
// sync pass saves after every accepted upload): it keeps the text of its last
// save and where each member of "uploaded" and "refused" lies in it, and
// splices the members of the one changed path into that text instead of
// writing every entry again. The file holds the same bytes `State::save`
// writes, replaced the same way.
class Saver {
 public:
  // Writes the whole text anew.
  std::expected<void, IoError> save(const State& state, const std::filesystem::path& path);
  // `state` may differ from the one this Saver saved last only in `pc`,
  // `battletag`, `picked` and the entries for `changed` in `uploaded` and
  // `refused` (added, changed or removed). Before any save, or when the maps
  // show other changes in their sizes, the whole text is written anew.
  std::expected<void, IoError> save(const State& state, const std::filesystem::path& path,
                                    const std::filesystem::path& changed);
  // The text of that save without writing it: `text` then holds it.
  std::expected<void, IoError> update(const State& state, const std::filesystem::path& changed);

  // The text of the last save or update (whether or not its write
  // succeeded); empty before any, and after a text that could not be made.
  const std::string& text() const { return text_; }

  struct Member {
    std::filesystem::path path;
    std::size_t at = 0;    // where its text begins in `text_`
    std::size_t size = 0;  // the length of its text
  };
  // One map of the file: where its "{" lies and its members in path order.
  struct Section {
    std::size_t open = 0;
    std::vector<Member> members;
  };

 private:
  std::expected<void, IoError> rebuild(const State& state);
  std::expected<void, IoError> splice(const State& state, const std::filesystem::path& changed);

  std::string text_;
  std::size_t head_size_ = 0;  // the text up to the "{" of "uploaded"
  Section uploaded_;
  Section refused_;
};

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
