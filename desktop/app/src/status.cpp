/*
 * Turns sync results into the Status the app shows and into the JSON text of it. `apply` merges
 * one pass's outcome or error into a Status, `refresh` ages out the one-hour "updated" records and
 * recomputes each character's note and the summary line, and `json_text` writes the whole Status
 * out. In the runner's Notifier every change is followed by `refresh`, so notes and the line
 * always match the data they were built from.
 */
#include "stridewell_app/status.hpp"

#include <algorithm>
#include <set>
#include <type_traits>
#include <utility>

#include "json_null.hpp"
#include "swl_sync/json.hpp"

namespace stridewell_app::status {

namespace json = swl_sync::json;
using swl_sync::api::ApiError;

namespace {

// One hour: how long the "updated" records are shown.
constexpr std::uint64_t kRecordLife = 3600;

// A time stamped later than now, as after the clock is set back, counts as zero seconds rather
// than wrapping around.
std::uint64_t elapsed(std::uint64_t now, std::uint64_t at) { return now > at ? now - at : 0; }

bool contains(const std::vector<std::string>& list, const std::string& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// The first case that holds wins: a pass problem hides an addon update, which hides the other
// notes. For key "Thrall-Stormrage" the login hint names "Thrall"; a key with no hyphen gives
// npos, so the whole key is used.
std::string note_of(const Character& c, bool addon_updates, std::uint64_t now) {
  if (c.problem) return *c.problem;
  if (c.update_addon && addon_updates) {
    const auto hyphen = c.key.find('-');
    return "Its newest journey comes in when you next log in to " + c.key.substr(0, hyphen) + ".";
  }
  if (c.update_addon) return "Update the addon on this PC to get the newest journey (Account, Game folders).";
  if (!c.here) return "Only on your other PCs so far";
  if (c.uploaded) return "Backed up " + ago(elapsed(now, *c.uploaded));
  return "Up to date";
}

// Checks run from the most blocking state down, so one line stands for the whole status: not
// linked beats paused, paused beats no game folders, and a plain "Synced" shows only when nothing
// else needs saying.
std::string line_of(const Status& s, std::uint64_t now) {
  if (!s.linked_to) return "Not linked";
  if (s.paused) return "Syncing paused";
  if (s.games.empty()) return "WoW not found";
  const auto wants_addon = [](const Character& c) { return c.update_addon; };
  // Only when addon updates are off does a character waiting on one block the line; with them on,
  // its note carries the login hint instead.
  if (!s.addon_updates && std::any_of(s.characters.begin(), s.characters.end(), wants_addon)) {
    return "Update the addon on this PC";
  }
  if (s.offline) return "Can't reach the server, trying again";
  const auto with_problem = std::count_if(s.characters.begin(), s.characters.end(),
                                          [](const Character& c) { return c.problem.has_value(); });
  if (with_problem == 1) return "1 character not backed up";
  if (with_problem > 1) return std::to_string(with_problem) + " characters not backed up";
  if (!s.problems.empty()) return "Needs a look: open Stridewell";
  if (s.addon_updated) return "Addon updated to " + s.addon_updated->version;
  if (s.last_synced) return "Synced " + ago(elapsed(now, *s.last_synced));
  return "Syncing\u2026";
}

// Each update variant becomes an object with a "state" tag and only the fields that variant has.
json::Ordered update_json(const UpdateState& update) {
  json::Ordered out = json::Ordered::object();
  std::visit(
      [&out](const auto& u) {
        using T = std::decay_t<decltype(u)>;
        if constexpr (std::is_same_v<T, update_state::None>) {
          out["state"] = "none";
        } else if constexpr (std::is_same_v<T, update_state::Ready>) {
          out["state"] = "ready";
          out["version"] = u.version;
        } else if constexpr (std::is_same_v<T, update_state::Updated>) {
          out["state"] = "updated";
          out["version"] = u.version;
          out["at"] = u.at;
        } else {
          // Any variant added to UpdateState without its own branch stops the build here.
          static_assert(std::is_same_v<T, update_state::Failed>);
          out["state"] = "failed";
          out["why"] = u.why;
        }
      },
      update);
  return out;
}

json::Ordered game_json(const Game& g) {
  json::Ordered out = json::Ordered::object();
  out["path"] = g.path;
  out["name"] = g.name;
  out["addon"] = or_null(g.addon);
  out["characters"] = g.characters;
  return out;
}

json::Ordered character_json(const Character& c) {
  json::Ordered out = json::Ordered::object();
  out["key"] = c.key;
  out["here"] = c.here;
  out["updateAddon"] = c.update_addon;
  out["uploaded"] = or_null(c.uploaded);
  out["problem"] = or_null(c.problem);
  out["note"] = c.note;
  return out;
}

template <class T, class F>
json::Ordered array_of(const std::vector<T>& items, F&& each) {
  json::Ordered out = json::Ordered::array();
  for (const auto& item : items) out.push_back(each(item));
  return out;
}

}  // namespace

// A time before the epoch gives 0 instead of a negative count cast to a huge unsigned value.
std::uint64_t epoch_seconds(std::chrono::system_clock::time_point time) {
  const auto since = std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
  return since > 0 ? static_cast<std::uint64_t>(since) : 0;
}

// Whole units, rounded down: 119 s gives "1 min ago", 7200 s gives "2 h ago", 90000 s gives
// "yesterday", 200000 s gives "2 days ago".
std::string ago(std::uint64_t seconds) {
  if (seconds < 60) return "just now";
  if (seconds < 3600) return std::to_string(seconds / 60) + " min ago";
  if (seconds < 86400) return std::to_string(seconds / 3600) + " h ago";
  if (seconds < 172800) return "yesterday";
  return std::to_string(seconds / 86400) + " days ago";
}

std::string update_line(const UpdateState& update) {
  return std::visit(
      [](const auto& u) -> std::string {
        using T = std::decay_t<decltype(u)>;
        if constexpr (std::is_same_v<T, update_state::None>) {
          return "Check for updates";
        } else if constexpr (std::is_same_v<T, update_state::Ready>) {
          return "Restart to update to " + u.version;
        } else if constexpr (std::is_same_v<T, update_state::Updated>) {
          return "Updated to " + u.version;
        } else {
          return "Couldn't update: " + u.why;
        }
      },
      update);
}

// Records reaching one hour are dropped before the line is built, because line_of reads
// addon_updated. An update made at 1000 and seen at 4600 is exactly 3600 s old and goes back to
// None.
void refresh(Status& s, std::uint64_t now) {
  if (const auto* updated = std::get_if<update_state::Updated>(&s.update);
      updated != nullptr && elapsed(now, updated->at) >= kRecordLife) {
    s.update = update_state::None{};
  }
  if (s.addon_updated && elapsed(now, s.addon_updated->at) >= kRecordLife) s.addon_updated.reset();
  for (auto& c : s.characters) c.note = note_of(c, s.addon_updates, now);
  s.line = line_of(s, now);
}

// An error changes a single field and returns, so the character list and last sync time from the
// previous pass stay on screen. A successful pass rebuilds the list from scratch.
void apply(Status& s, const Outcome& outcome, const std::vector<std::string>& local_keys,
           const std::vector<std::string>& test_only_keys, std::uint64_t now) {
  if (!outcome) {
    const ApiError& error = outcome.error();
    switch (error.kind) {
      case ApiError::Kind::NotLinked:
        s.linked_to.reset();
        break;
      case ApiError::Kind::Network:
        s.offline = true;
        break;
      case ApiError::Kind::Server:
      case ApiError::Kind::ServerBusy:
        s.problems = {error.display()};
        break;
    }
    return;
  }
  const auto& report = *outcome;
  s.offline = false;
  s.last_synced = now;

  s.problems.clear();
  // Orphans are characters named by a problem that the server does not know; they are listed, and
  // marked as here, so that the problem has a row to show on.
  std::vector<std::string> orphans;
  for (const auto& p : report.pass_problems) {
    if (p.who.empty()) {
      s.problems.push_back(p.why);
    } else if (!contains(report.server_keys, p.who)) {
      orphans.push_back(p.who);
    }
  }

  // The set sorts and deduplicates, so a character that is both local and on the server gets one
  // row. Keys seen only in test journeys are left out.
  std::set<std::string> keys;  // byte order, each once
  for (const auto& k : local_keys) {
    if (!contains(test_only_keys, k)) keys.insert(k);
  }
  for (const auto& k : report.server_keys) {
    if (!contains(test_only_keys, k)) keys.insert(k);
  }
  keys.insert(orphans.begin(), orphans.end());

  // The old list is kept only to carry forward upload times; a character missing from this pass's
  // keys is dropped.
  std::vector<Character> previous = std::exchange(s.characters, {});
  for (const auto& key : keys) {
    Character c;
    c.key = key;
    c.here = contains(local_keys, key) || contains(orphans, key);
    c.update_addon = contains(report.addon_update_keys, key);
    const auto problem = std::find_if(report.pass_problems.begin(), report.pass_problems.end(),
                                      [&](const swl_sync::sync::Problem& p) { return p.who == key; });
    if (problem != report.pass_problems.end()) c.problem = problem->why;
    // An upload in this pass is stamped with now; otherwise the previous time stays, or stays
    // empty for a new character.
    if (contains(report.uploaded_keys, key)) {
      c.uploaded = now;
    } else {
      const auto old = std::find_if(previous.begin(), previous.end(), [&](const Character& p) { return p.key == key; });
      if (old != previous.end()) c.uploaded = old->uploaded;
    }
    s.characters.push_back(std::move(c));
  }
}

std::string json_text(const Status& s) {
  json::Ordered out = json::Ordered::object();
  out["linkedTo"] = or_null(s.linked_to);
  out["pc"] = or_null(s.pc);
  out["version"] = s.version;
  out["update"] = update_json(s.update);
  out["games"] = array_of(s.games, game_json);
  out["folders"] = array_of(s.folders, folder_json);
  out["addonUpdates"] = s.addon_updates;
  if (s.addon_updated) {
    json::Ordered updated = json::Ordered::object();
    updated["version"] = s.addon_updated->version;
    updated["at"] = s.addon_updated->at;
    out["addonUpdated"] = std::move(updated);
  } else {
    out["addonUpdated"] = nullptr;
  }
  out["characters"] = array_of(s.characters, character_json);
  out["lastSynced"] = or_null(s.last_synced);
  out["paused"] = s.paused;
  out["offline"] = s.offline;
  out["problems"] = s.problems;
  out["linkCode"] = or_null(s.link_code);
  out["linkUrl"] = or_null(s.link_url);
  out["line"] = s.line;
  // Every text here is meant to be UTF-8 already; a stray byte is shown as
  // U+FFFD rather than failing the whole status.
  return out.dump(-1, ' ', false, json::Ordered::error_handler_t::replace);
}

}  // namespace stridewell_app::status
