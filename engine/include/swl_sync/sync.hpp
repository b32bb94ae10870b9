#pragma once
// One sync pass: uploads the due saved files, keeps `state.json` in step,
// and writes the account's journeys into each flavour folder's inbox addon.
// Also the small rules the rest of the program shares with the pass: the
// character key, the fingerprint and how a saved file is read. A saved file
// is the game's Lua text; it is read as bytes and never parsed as Lua.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "swl_sync/api.hpp"
#include "swl_sync/inbox.hpp"
#include "swl_sync/installs.hpp"
#include "swl_sync/state.hpp"

namespace swl_sync::sync {

using installs::GameFolder;
using installs::SavedFile;
using inbox::Delivery;

// One problem line of a pass.
struct Problem {
  // The character key; the character folder's name or "A character" when the
  // file names no character; empty for a line about no character.
  std::string who;
  std::string why;  // as the player reads it
  bool operator==(const Problem&) const = default;
};

// The result of a good pass, eight lists in this order.
struct Report {
  std::vector<std::string> uploaded_keys;      // accepted in this pass, in upload order
  std::vector<std::string> written;            // flavour folders whose inbox files changed, in folder order
  std::vector<std::string> addon_update_keys;  // server entries asking for an addon update, server order
  std::vector<Problem> pass_problems;
  std::vector<std::string> server_keys;                // every character the server lists, server order
  std::vector<GameFolder> pass_folders;                // the game folders the pass was given
  std::vector<std::filesystem::path> retry_soon;       // due files that could not be read
  std::vector<std::filesystem::path> retry_late;       // due files the busy server refused
  bool operator==(const Report&) const = default;
};

// The outcome of one upload that did not fail.
struct Uploaded {
  std::string key;
  bool operator==(const Uploaded&) const = default;
};
struct Unchanged {  // the fingerprint recorded under `uploaded` for the path
  bool operator==(const Unchanged&) const = default;
};
struct TestJourney {  // a test client's file: never sent
  bool operator==(const TestJourney&) const = default;
};
struct NotAccepted {  // refused now or before; a refusal of this content stands for the path
  bool operator==(const NotAccepted&) const = default;
};
struct Unreadable {
  Problem problem;
  bool operator==(const Unreadable&) const = default;
};
using UploadOutcome = std::variant<Uploaded, Unchanged, TestJourney, NotAccepted, Unreadable>;

// Answers whether a saved file (by path) is due in this pass.
using DueTest = std::function<bool(const std::filesystem::path&)>;

// One sync pass over `folders`: uploads each due saved file (only due files
// are read), saves `state` to `state_path` whenever what it records changed,
// reports every standing refusal, then delivers the account's journeys
// (`deliver`); a journey the pass itself uploaded goes into the cache from
// the bytes sent, without a download, once the character list gives the
// version it was stored as and the fingerprint of those bytes. Fails on NotLinked or Network from an upload, a failed save
// (Server, status 0), a state without `pc` (NotLinked), or a failed delivery;
// what was saved before stays saved.
std::expected<Report, api::ApiError> pass(const api::Client& client, state::State& state,
                                          const std::filesystem::path& state_path,
                                          const std::vector<GameFolder>& folders,
                                          const std::filesystem::path& journeys, const DueTest& due);

// Uploads one saved file unless its content was already uploaded, is a test
// journey or was refused before; records the upload or a new refusal in
// `state` (in memory only). Content the server already holds ends the
// file's refusal, as accepted content does. `addon_version` is the addon
// installed in the file's flavour folder. Fails with NotLinked, Network,
// ServerBusy, or Server with status 0; other server answers become refusals
// or Network.
std::expected<UploadOutcome, api::ApiError> upload(const api::Client& client, state::State& state,
                                                   const SavedFile& file,
                                                   const std::optional<std::string>& addon_version);

// Asks the server for the account's characters, fetches the journeys of the
// flavours that have a folder here (through the cache in `journeys`), and
// writes each folder's inbox addon, extending `report`. A game whose journey
// was not found (404) or met a busy server keeps its inbox as it was, and the
// cache is then left whole. Fails on any failure of the character list and
// on NotLinked or Network from a download.
std::expected<void, api::ApiError> deliver(const api::Client& client, std::string_view pc,
                                           const std::vector<GameFolder>& folders,
                                           const std::filesystem::path& journeys, Report& report);

// The game folders of every install found for the state's picked folders, in
// install order. The desktop application's folder source.
std::vector<GameFolder> games(const state::State& state);

// The folders the watch loop watches recursively: each game folder's `WTF`,
// in order, when it is a directory.
std::vector<std::filesystem::path> watched(const std::vector<GameFolder>& folders);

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
