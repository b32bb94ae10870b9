#pragma once
// The Status: everything the page and the tray show, its JSON form, the texts
// derived from it at a given time, and how one sync pass changes it.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "stridewell_app/addons.hpp"
#include "swl_sync/api.hpp"
#include "swl_sync/sync.hpp"

namespace stridewell_app {

// One row of `characters`.
struct Character {
  std::string key;  // name-realm; a problem row may carry a folder name or "A character"
  bool here = false;  // a saved file here, or a pass problem about a key the server lacks
  bool update_addon = false;  // the server wants a newer addon before the newest journey
  std::optional<std::uint64_t> uploaded;  // last upload by this run, seconds since the epoch
  std::optional<std::string> problem;
  std::string note;  // derived by status::refresh
  bool operator==(const Character&) const = default;
};

// One row of `games`: a flavour folder the syncing knows.
struct Game {
  std::string path;  // display text (invalid UTF-8 replaced)
  std::string name;
  std::optional<std::string> addon;  // installed addon version
  std::uint64_t characters = 0;      // local character keys read from its saved files
  bool operator==(const Game&) const = default;
};

// The application's self-update state.
namespace update_state {
struct None {
  bool operator==(const None&) const = default;
};
struct Ready {  // a new build waits to be installed
  std::string version;
  bool operator==(const Ready&) const = default;
};
struct Updated {  // this run is the first after an update; kept for one hour
  std::string version;
  std::uint64_t at = 0;
  bool operator==(const Updated&) const = default;
};
struct Failed {
  std::string why;
  bool operator==(const Failed&) const = default;
};
}  // namespace update_state

using UpdateState = std::variant<update_state::None, update_state::Ready, update_state::Updated, update_state::Failed>;

// Fields in the order of the JSON keys (linkedTo, pc, version, update, games,
// folders, addonUpdates, addonUpdated, characters, lastSynced, paused,
// offline, problems, linkCode, linkUrl, line). Times are whole seconds since
// the Unix epoch.
struct Status {
  std::optional<std::string> linked_to;  // the account's name while a token is stored
  std::optional<std::string> pc;         // this PC's name on the account while a token is stored
  std::string version;
  UpdateState update;
  std::vector<Game> games;
  std::vector<Folder> folders;
  bool addon_updates = false;  // the automatic addon-update switch
  std::optional<AddonUpdated> addon_updated;
  std::vector<Character> characters;  // sorted by key
  std::optional<std::uint64_t> last_synced;
  bool paused = false;
  bool offline = false;  // the last pass failed for a network reason
  std::vector<std::string> problems;
  std::optional<std::string> link_code;
  std::optional<std::string> link_url;
  std::string line;  // the tray line, derived by status::refresh
  bool operator==(const Status&) const = default;
};

namespace status {

// The outcome of one sync pass.
using Outcome = std::expected<swl_sync::sync::Report, swl_sync::api::ApiError>;

// Whole seconds since the Unix epoch; 0 for a time before it.
std::uint64_t epoch_seconds(std::chrono::system_clock::time_point time);

// "just now", "5 min ago", "3 h ago", "yesterday", "4 days ago".
std::string ago(std::uint64_t seconds);

// The tray's update item: "Check for updates", "Restart to update to 1.2.0",
// "Updated to 1.2.0", "Couldn't update: <why>".
std::string update_line(const UpdateState& update);

// Drops the one-hour records that have run out at `now` and rewrites every
// character's `note` and the `line`. A time stored later than `now` counts
// as no time elapsed.
void refresh(Status& status, std::uint64_t now);

// Applies one pass. A failure changes one field by its kind (NotLinked:
// `linked_to`; Network: `offline`; Server and ServerBusy: `problems`). A
// report rebuilds `characters` from the local keys, the server's keys and the
// keys of pass problems the server does not list, leaving out test-only keys;
// a row keeps its `uploaded` time unless this pass uploaded it again.
void apply(Status& status, const Outcome& outcome, const std::vector<std::string>& local_keys,
           const std::vector<std::string>& test_only_keys, std::uint64_t now);

// The compact JSON the page reads: every key always written, in declared
// order, null for absent values, `update` as {"state":"ready","version":"1.2.0"}.
std::string json_text(const Status& status);

}  // namespace status

}  // namespace stridewell_app
