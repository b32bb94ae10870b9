/*
 * Backs up saved game files to the server and then delivers the server's journeys into each game
 * folder's inbox. `pass` walks the due saved files through `send` and records each outcome in a
 * Report. It shares the `uploaded` and `refused` maps of state::State with `send`, and writes the
 * state file only when they change. It then drops refusals of vanished files and calls
 * `deliver_with`. That step reads the server's character list and fetches each listed journey
 * through the version-named cache under `journeys`, using the `sent` map filled during the
 * uploads. It then writes each game's inbox and prunes the cache. Delivery needs `state.pc`, so an
 * unlinked state stops the pass after its uploads.
 */
#include "swl_sync/sync.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <iterator>
#include <map>
#include <set>
#include <system_error>
#include <vector>

#include "swl_sync/digest.hpp"
#include "swl_sync/fs.hpp"
#include "swl_sync/paths.hpp"
#include "swl_sync/text.hpp"

namespace swl_sync::sync {
namespace {

// Returned by folder_name whenever the path gives no usable folder name.
constexpr std::string_view kUnnamed = "A character";

// Compares plain chars, so bytes above 0x7F are never digits whatever the signedness of char.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

using api::ApiError;
using Kind = api::ApiError::Kind;

// Merges the lambdas of pass into one visitor for std::visit over UploadOutcome.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

// Returns a copy, so pass can compare the refusal before and after `send` to tell whether the
// state changed.
std::optional<state::Refused> refusal_of(const state::State& state, const std::filesystem::path& path) {
  const auto it = state.refused.find(path);
  if (it == state.refused.end()) return std::nullopt;
  return it->second;
}

// Replaces any earlier refusal of the path; the fingerprint ties the refusal to the exact content
// turned down.
void refuse(state::State& state, const std::filesystem::path& path, std::string fingerprint, std::string who,
            std::string why) {
  state.refused.insert_or_assign(path, state::Refused{std::move(fingerprint), std::move(who), std::move(why)});
}

// A failed state write becomes a Server error with status 0, the status this file gives to
// failures that are local rather than an HTTP answer.
std::expected<void, ApiError> save(const state::State& state, const std::filesystem::path& state_path) {
  if (auto saved = state.save(state_path); !saved) return std::unexpected(ApiError::server(saved.error().message, 0));
  return {};
}

// A saved file the server took in this pass: the version it was stored as
// and its bytes. A download of that version gives exactly these bytes, so
// once the character list confirms the version and fingerprint the cache is
// filled from them instead.
struct Sent {
  std::string fingerprint;
  std::string journey;
};
using SentByVersion = std::map<std::int64_t, Sent>;

// The cache file of a journey version. The version number is the only server
// value that ever names a file.
std::string cache_name(std::int64_t version) { return std::to_string(version) + ".lua"; }

// The journey text of `version`: the cached copy while its fingerprint
// matches the server's, else downloaded, checked and kept in the cache.
std::expected<std::string, ApiError> journey_of(const api::Client& client, const std::filesystem::path& journeys,
                                                std::int64_t version, const std::string& expected_fingerprint,
                                                SentByVersion& sent) {
  // Version 42, for example, is cached as "42.lua".
  const auto file = journeys / cache_name(version);
  // A cached copy counts only if it is valid UTF-8 and hashes to the server's fingerprint; a
  // damaged or stale file falls through and is overwritten below.
  if (auto cached = fs::read_file(file);
      cached && text::utf8_valid(*cached) && fingerprint(*cached) == expected_fingerprint) {
    return std::move(*cached);
  }
  std::string text;
  // extract moves the bytes out and removes the entry, so each uploaded text fills the cache at
  // most once.
  if (const auto it = sent.find(version); it != sent.end() && it->second.fingerprint == expected_fingerprint) {
    text = std::move(sent.extract(it).mapped().journey);
  } else {
    auto downloaded = client.download(version);
    if (!downloaded) return std::unexpected(downloaded.error());
    // Status 200 marks a transfer that worked but gave the wrong content; deliver_with shows such
    // errors to the player as they are.
    if (fingerprint(*downloaded) != expected_fingerprint) {
      return std::unexpected(
          ApiError::server("version " + std::to_string(version) + " doesn't match the server's fingerprint", 200));
    }
    text = std::move(*downloaded);
  }
  // The text is written even when it came from `sent`, so the next pass finds it in the cache
  // without a download.
  auto kept = fs::create_dirs(journeys);
  if (kept) kept = fs::replace_via_tmp(file, text);
  if (!kept) {
    return std::unexpected(
        ApiError::server("couldn't keep version " + std::to_string(version) + ": " + kept.error().message, 0));
  }
  return text;
}

// Deletes every entry of the cache that this pass did not use; failures are
// of no consequence (the next pass tries again).
void prune_cache(const std::filesystem::path& journeys, const std::set<std::string>& used) {
  std::error_code ec;
  // Any error opening or stepping through the directory ends pruning quietly; entries are matched
  // by bare file name against names made by cache_name.
  std::filesystem::directory_iterator it(journeys, ec);
  if (ec) return;
  for (const auto end = std::filesystem::directory_iterator(); it != end; it.increment(ec)) {
    if (ec) return;
    if (!used.contains(it->path().filename().native())) {
      std::error_code ignored;
      std::filesystem::remove(it->path(), ignored);
    }
  }
}

}  // namespace

namespace {

// `upload`, keeping in `sent` what the server took when it can stand for a
// download of the version (text within the journey limit).
std::expected<UploadOutcome, ApiError> send(const api::Client& client, state::State& state, const SavedFile& file,
                                            const std::optional<std::string>& addon_version, SentByVersion* sent) {
  auto bytes = fs::read_file(file.path);
  if (!bytes) {
    return Unreadable{{folder_name(file.path), "Couldn't read the saved file; trying again when it changes"}};
  }
  std::string print = fingerprint(*bytes);
  // `state.uploaded` maps each saved path to the fingerprint the server last took, so unchanged
  // content is never sent twice.
  if (const auto it = state.uploaded.find(file.path); it != state.uploaded.end() && it->second == print) {
    // The server holds exactly this content: a refusal of other content (a
    // damaged file since restored) no longer says anything true.
    state.refused.erase(file.path);
    return Unchanged{};
  }
  // Checked before the refusal lookup and the upload, so a test client's file is never sent and
  // loses any refusal it had.
  if (test_journey(file.folder, *bytes)) {
    state.refused.erase(file.path);
    return TestJourney{};
  }
  // The same fingerprint means this exact content was already turned down; it is not sent again
  // until the file changes.
  if (const auto it = state.refused.find(file.path); it != state.refused.end() && it->second.fingerprint == print) {
    return NotAccepted{};
  }
  // Without a roster key the server can't be told whose file it is, so the content is refused
  // locally, naming the character from the folder path.
  const auto character = roster_key(*bytes);
  if (!character) {
    refuse(state, file.path, std::move(print), folder_name(file.path),
           "Log in once with the updated addon, then log out, so this character can be backed up");
    return NotAccepted{};
  }
  std::string who = key(character->name, character->realm);
  const auto answer = client.upload(file.folder, character->realm, character->name, addon_version,
                                    synced_version(*bytes), *bytes);
  if (answer) {
    // Kept only within the journey limit and when valid UTF-8, the same test a cached journey must
    // pass.
    if (sent != nullptr && bytes->size() <= api::kJourneyLimit && text::utf8_valid(*bytes)) {
      sent->insert_or_assign(answer->version, Sent{print, std::move(*bytes)});
    }
    state.uploaded.insert_or_assign(file.path, std::move(print));
    state.refused.erase(file.path);
    return Uploaded{std::move(who)};
  }
  const ApiError& error = answer.error();
  // Errors that are not Server answers, and local ones with status 0, go back unchanged for pass
  // to sort by kind.
  if (error.kind != Kind::Server || error.status == 0) return std::unexpected(error);
  // 400 and 422 refuse this content until it changes, with the trimmed body as the reason: a body
  // of "  bad realm\n" gives "The server refused it: bad realm". 413 refuses it too, and any other
  // status becomes a Network error that ends the pass.
  switch (error.status) {
    case 400:
    case 422: {
      const std::string_view body = text::trim(error.text);
      refuse(state, file.path, std::move(print), std::move(who),
             body.empty() ? "The server refused it (" + std::to_string(error.status) + ")"
                          : "The server refused it: " + std::string(body));
      return NotAccepted{};
    }
    case 413:
      refuse(state, file.path, std::move(print), std::move(who), "Too big to back up");
      return NotAccepted{};
    default:
      return std::unexpected(
          ApiError::network("the server answered " + std::to_string(error.status) + ": " + error.text));
  }
}

}  // namespace

// Uploads one file outside a pass; with no `sent` map, nothing is kept for the cache.
std::expected<UploadOutcome, ApiError> upload(const api::Client& client, state::State& state, const SavedFile& file,
                                              const std::optional<std::string>& addon_version) {
  return send(client, state, file, addon_version, nullptr);
}

namespace {

// Reads the character list, fetches each journey for a game present here, and rewrites the
// inboxes; `sent` supplies the bytes of versions uploaded in the same pass.
std::expected<void, ApiError> deliver_with(const api::Client& client, std::string_view pc,
                                           const std::vector<GameFolder>& folders,
                                           const std::filesystem::path& journeys, Report& report,
                                           SentByVersion& sent) {
  auto entries = client.check();
  if (!entries) return std::unexpected(entries.error());

  std::map<std::string, std::vector<Delivery>> by_game;
  std::set<std::string> incomplete;  // games whose inbox must stay as it is
  std::set<std::string> used;        // cache file names this pass used
  for (auto& entry : *entries) {
    const std::string who = key(entry.name, entry.realm);
    // Every listed character counts in server_keys, even one whose game has no folder on this PC.
    report.server_keys.push_back(who);
    if (entry.rejected) {
      report.pass_problems.push_back(
          {who, "Your last session here isn't backed up: the server couldn't take it (" + *entry.rejected + ")"});
    }
    if (entry.update_addon) report.addon_update_keys.push_back(who);
    const bool here = std::any_of(folders.begin(), folders.end(),
                                  [&](const GameFolder& folder) { return folder.name == entry.game; });
    // An entry with no version yet, or for a game not found here, only feeds the report.
    if (!entry.version || !here) continue;

    auto journey = journey_of(client, journeys, *entry.version, entry.fingerprint, sent);
    if (journey) {
      // Only versions that are actually delivered are marked used; every other cache file is
      // pruned below.
      used.insert(cache_name(*entry.version));
      by_game[entry.game].push_back({entry.restore, who, std::move(*journey), *entry.version});
      continue;
    }
    const ApiError& error = journey.error();
    // NotLinked and Network abort delivery before any inbox is written. ServerBusy and 404 leave
    // that game's inbox untouched. Other failures are reported per character, and the game's inbox
    // is rewritten without that journey.
    switch (error.kind) {
      case Kind::NotLinked:
      case Kind::Network:
        return std::unexpected(error);
      case Kind::ServerBusy:
        incomplete.insert(entry.game);
        break;
      case Kind::Server:
        if (error.status == 404) {
          incomplete.insert(entry.game);
        } else if (error.status == 0 || error.status == 200 || error.status == 410) {
          report.pass_problems.push_back({who, error.display()});
        } else {
          report.pass_problems.push_back({who, "The server couldn't give this journey just now. It will try again."});
        }
        break;
    }
  }

  // Sorting by key gives each inbox a fixed order, whatever order the server lists characters in;
  // stable keeps entries with equal keys in list order.
  for (auto& [game, deliveries] : by_game) {
    std::stable_sort(deliveries.begin(), deliveries.end(),
                     [](const Delivery& a, const Delivery& b) { return a.key < b.key; });
  }
  // A game with no deliveries is still written, with an empty list, so journeys the server no
  // longer lists leave its inbox.
  const std::vector<Delivery> none;
  for (const GameFolder& folder : folders) {
    // A game missing a journey keeps its old inbox, so the player never loses
    // a journey to a busy server.
    if (incomplete.contains(folder.name)) continue;
    const auto it = by_game.find(folder.name);
    const auto written = inbox::write(folder.path, pc, it != by_game.end() ? it->second : none);
    if (!written) {
      report.pass_problems.push_back(
          {"", "Couldn't write the sync folder in " + folder.name + ": " + written.error().message});
    } else if (*written) {
      // Only folders for which write reports true are listed as written.
      report.written.push_back(folder.name);
    }
  }
  // Pruning waits for a pass in which no game was skipped, so versions a skipped game may still
  // need stay cached for the next pass.
  if (incomplete.empty()) prune_cache(journeys, used);
  return {};
}

}  // namespace

// Delivery without an upload pass, so every journey comes from the cache or a download.
std::expected<void, ApiError> deliver(const api::Client& client, std::string_view pc,
                                      const std::vector<GameFolder>& folders, const std::filesystem::path& journeys,
                                      Report& report) {
  SentByVersion none;
  return deliver_with(client, pc, folders, journeys, report, none);
}

std::expected<Report, ApiError> pass(const api::Client& client, state::State& state,
                                     const std::filesystem::path& state_path, const std::vector<GameFolder>& folders,
                                     const std::filesystem::path& journeys, const DueTest& due) {
  Report report;
  report.pass_folders = folders;
  // Filled by each send in this pass and then handed to deliver_with, so a version uploaded now is
  // cached without downloading it back.
  SentByVersion sent;

  for (const GameFolder& folder : folders) {
    const auto addon_version = installs::addon_version(folder.path);
    for (const SavedFile& file : installs::saved_files(folder)) {
      // Files the caller's test doesn't name as due are left for a later pass.
      if (!due(file.path)) continue;
      const auto before = refusal_of(state, file.path);
      auto outcome = send(client, state, file, addon_version, &sent);
      if (!outcome) {
        const ApiError& error = outcome.error();
        // ServerBusy puts the file on retry_late. Other Server errors are reported and the file is
        // passed over. NotLinked and Network end the pass, keeping the state already saved for
        // earlier files.
        switch (error.kind) {
          case Kind::ServerBusy:
            report.retry_late.push_back(file.path);
            break;
          case Kind::Server:
            report.pass_problems.push_back({"", error.display()});
            break;
          case Kind::NotLinked:
          case Kind::Network:
            return std::unexpected(error);
        }
        continue;
      }
      bool changed = false;
      // The state is written when it changed: after every upload, or when send added, removed or
      // replaced this file's refusal. Unreadable changes nothing and asks for a retry soon.
      std::visit(Overloaded{
                     [&](Uploaded& u) {
                       report.uploaded_keys.push_back(std::move(u.key));
                       changed = true;
                     },
                     [&](Unchanged&) { changed = refusal_of(state, file.path) != before; },
                     [&](TestJourney&) { changed = refusal_of(state, file.path) != before; },
                     [&](NotAccepted&) { changed = refusal_of(state, file.path) != before; },
                     [&](Unreadable& u) {
                       report.pass_problems.push_back(std::move(u.problem));
                       report.retry_soon.push_back(file.path);
                     },
                 },
                 *outcome);
      if (changed) {
        if (auto saved = save(state, state_path); !saved) return std::unexpected(saved.error());
      }
    }
  }

  // A refusal lives only while its file does.
  bool dropped = false;
  // Runs after the uploads, so refusals added in this pass are checked too; a path that stat can't
  // reach, for any reason, loses its refusal.
  for (auto it = state.refused.begin(); it != state.refused.end();) {
    struct stat info {};
    if (::stat(it->first.c_str(), &info) != 0) {
      it = state.refused.erase(it);
      dropped = true;
    } else {
      ++it;
    }
  }
  if (dropped) {
    if (auto saved = save(state, state_path); !saved) return std::unexpected(saved.error());
  }
  // Every refusal still held, from this pass or earlier ones, is reported again on each pass.
  for (const auto& [path, refused] : state.refused) report.pass_problems.push_back({refused.who, refused.why});

  // A missing state.pc makes the pass fail as NotLinked, after its uploads and their state have
  // been saved.
  if (!state.pc) return std::unexpected(ApiError::not_linked());
  if (auto delivered = deliver_with(client, *state.pc, folders, journeys, report, sent); !delivered) {
    return std::unexpected(delivered.error());
  }
  return report;
}

// key("Bob", "Realm") gives "Bob-Realm".
std::string key(std::string_view name, std::string_view realm) {
  std::string out;
  out.reserve(name.size() + 1 + realm.size());
  out.append(name).append("-").append(realm);
  return out;
}

// Hex of the SHA-256 digest; the form compared with state.uploaded, state.refused and the server's
// fingerprints.
std::string fingerprint(std::string_view bytes) { return digest::hex(digest::sha256(bytes)); }

// Finds the first `["rosterKey"] = "` and reads the quoted value after it, returning its name and
// realm.
std::optional<RosterKey> roster_key(std::string_view saved) {
  static constexpr std::string_view kMarker = "[\"rosterKey\"] = \"";
  const auto at = saved.find(kMarker);
  if (at == std::string_view::npos) return std::nullopt;
  std::string value;
  // A quote ends the value, and so does the end of the text.
  for (std::size_t i = at + kMarker.size(); i < saved.size(); ++i) {
    const char c = saved[i];
    if (c == '"') break;
    // A line break before the closing quote means no key.
    if (c == '\n' || c == '\r') return std::nullopt;
    // A backslash keeps the next byte as it is, so `\"` puts a quote in the value.
    if (c == '\\') {
      if (++i == saved.size()) return std::nullopt;  // a backslash at the very end
      value += saved[i];
      continue;
    }
    value += c;
  }
  if (!text::utf8_valid(value)) return std::nullopt;
  const auto hyphen = value.find('-');
  // Splits at the first hyphen, and both sides must be non-empty: "Bob-Realm-East" gives Bob and
  // Realm-East, while "-Realm" and "Bob-" give no key.
  if (hyphen == std::string::npos || hyphen == 0 || hyphen + 1 == value.size()) return std::nullopt;
  return RosterKey{value.substr(0, hyphen), value.substr(hyphen + 1)};
}

// Only unsigned digits straight after the marker count: `["syncedVersion"] = 42,` gives 42, while
// a sign, an extra space or nil gives none.
std::optional<std::int64_t> synced_version(std::string_view saved) {
  static constexpr std::string_view kMarker = "[\"syncedVersion\"] = ";
  const auto at = saved.find(kMarker);
  if (at == std::string_view::npos) return std::nullopt;
  const std::size_t start = at + kMarker.size();
  std::size_t end = start;
  while (end < saved.size() && is_digit(saved[end])) ++end;
  if (end == start) return std::nullopt;
  std::int64_t value = 0;
  const auto [ptr, ec] = std::from_chars(saved.data() + start, saved.data() + end, value);
  // A run too long for int64 fails with result_out_of_range and gives none.
  if (ec != std::errc() || ptr != saved.data() + end) return std::nullopt;
  return value;
}

// True only for the two listed folders, and only when the file holds at least one ten-digit number
// and every such number is before the cut-off.
bool test_journey(std::string_view folder, std::string_view saved) {
  // Test clients write times before this cut-off (2026-11-04 18:00:00 UTC);
  // a live character soon holds a later one.
  static constexpr std::int64_t kCutOff = 1793815200;
  if (folder != "_classic_beta_" && folder != "_forever_") return false;
  bool any = false;
  std::size_t i = 0;
  while (i < saved.size()) {
    // Reads maximal runs of digits and dots and keeps each run's part before its first dot.
    // "1700000000.25" keeps ten digits and is counted; "3.4.0" keeps "3" and is skipped.
    if (!is_digit(saved[i]) && saved[i] != '.') {
      ++i;
      continue;
    }
    const std::size_t start = i;
    while (i < saved.size() && (is_digit(saved[i]) || saved[i] == '.')) ++i;
    std::string_view run = saved.substr(start, i - start);
    run = run.substr(0, run.find('.'));
    if (run.size() != 10) continue;
    std::int64_t stamp = 0;
    std::from_chars(run.data(), run.data() + run.size(), stamp);
    // One time at or after the cut-off marks the whole file as live.
    if (stamp >= kCutOff) return false;
    any = true;
  }
  return any;
}

// Every game folder of every install found for the installs picked in state, install by install.
std::vector<GameFolder> games(const state::State& state) {
  std::vector<GameFolder> out;
  for (const auto& install : installs::find_installs(state.picked)) {
    auto folders = installs::game_folders(install);
    out.insert(out.end(), std::make_move_iterator(folders.begin()), std::make_move_iterator(folders.end()));
  }
  return out;
}

// Only WTF folders that are directories now; an error while checking counts as absent.
std::vector<std::filesystem::path> watched(const std::vector<GameFolder>& folders) {
  std::vector<std::filesystem::path> out;
  for (const auto& folder : folders) {
    auto wtf = folder.path / "WTF";
    std::error_code ec;
    if (std::filesystem::is_directory(wtf, ec)) out.push_back(std::move(wtf));
  }
  return out;
}

// The part before the first hyphen of the third component from the end: components ending
// "Bob-Realm", "X", "Stridewell.lua" give "Bob".
std::string folder_name(const std::filesystem::path& saved_file) {
  // "." inside a path names no folder, so it is skipped as a component.
  std::vector<std::string_view> parts;
  for (const std::string_view part : paths::components(saved_file.native())) {
    // A "." is kept only as the first component, so a relative path starting with "./" keeps its
    // root.
    if (part != "." || parts.empty()) parts.push_back(part);
  }
  if (parts.size() < 3) return std::string(kUnnamed);
  const std::string_view name = parts[parts.size() - 3];
  // A root, a dot name or a name that isn't valid UTF-8 can't be shown as a character name.
  if (name == "/" || name == "." || name == ".." || !text::utf8_valid(name)) return std::string(kUnnamed);
  // A name beginning with a hyphen leaves nothing before it and falls back to kUnnamed.
  const std::string_view before = name.substr(0, name.find('-'));
  if (before.empty()) return std::string(kUnnamed);
  return std::string(before);
}

}  // namespace swl_sync::sync
