/*
 * Keeps the game addon current in the player's game folders and reports each folder to the page.
 * Addons loads the saved switch and per-folder records at construction, along with a cached
 * release and archive that are kept only if they verify. check downloads a newer release, and tick
 * scans the picked folders, installs where a folder waits and its game isn't running, and
 * publishes the rows through the Notifier. Page actions go through with_addons, which runs them
 * under the Addons mutex and then ticks. The mutex is always released before the Notifier is
 * taken.
 */
#include "stridewell_app/addons.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <system_error>
#include <type_traits>
#include <utility>

#include "json_null.hpp"
#include "stridewell_app/runner.hpp"
#include "stridewell_app/status.hpp"
#include "stridewell_config/config.hpp"
#include "swl_sync/fs.hpp"
#include "swl_sync/paths.hpp"
#include "swl_sync/procs.hpp"
#include "swl_sync/state.hpp"
#include "swl_sync/text.hpp"
#include "swl_sync/watch.hpp"

namespace stridewell_app {

namespace json = swl_sync::json;

// Keys are written in a fixed order. `state` names the alternative, and "latest" is added for
// waiting, missing and behind, and "why" for failed. The static_assert makes a new FolderState
// alternative fail to compile until it gets a branch here.
json::Ordered folder_json(const Folder& folder) {
  json::Ordered out = json::Ordered::object();
  out["path"] = folder.path;
  out["name"] = folder.name;
  out["characters"] = folder.characters;
  out["addon"] = or_null(folder.addon);
  out["updatedAt"] = or_null(folder.updated_at);
  std::visit(
      [&out](const auto& state) {
        using T = std::decay_t<decltype(state)>;
        namespace fs = folder_state;
        if constexpr (std::is_same_v<T, fs::Current>) {
          out["state"] = "current";
        } else if constexpr (std::is_same_v<T, fs::Waiting>) {
          out["state"] = "waiting";
          out["latest"] = state.latest;
        } else if constexpr (std::is_same_v<T, fs::Missing>) {
          out["state"] = "missing";
          out["latest"] = state.latest;
        } else if constexpr (std::is_same_v<T, fs::Developer>) {
          out["state"] = "developer";
        } else if constexpr (std::is_same_v<T, fs::Failed>) {
          out["state"] = "failed";
          out["why"] = state.why;
        } else if constexpr (std::is_same_v<T, fs::Behind>) {
          out["state"] = "behind";
          out["latest"] = state.latest;
        } else {
          static_assert(std::is_same_v<T, fs::OtherClient>);
          out["state"] = "otherClient";
        }
      },
      folder.state);
  return out;
}

namespace {

namespace addon = swl_sync::addon;
namespace installs = swl_sync::installs;
namespace fs = swl_sync::fs;
namespace fsys = std::filesystem;

constexpr std::string_view kSavedFile = "addon.json";
constexpr std::string_view kLatestFile = "latest.json";
constexpr std::string_view kArchiveFile = "Stridewell.zip";
constexpr const char* kNotDownloaded = "the addon hasn't downloaded yet; try again in a minute";
constexpr const char* kNotOffered = "that game folder isn't offered the addon";

// A path's components without the "." ones, which name the same folder.
std::vector<std::string_view> folder_components(const fsys::path& path) {
  // So "games/./wow" and "games/wow" give the same components.
  auto parts = swl_sync::paths::components(path.native());
  std::erase(parts, std::string_view("."));
  return parts;
}

std::optional<std::string> read_optional(const fsys::path& path) {
  auto bytes = fs::read_file(path);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

// Both keys must read cleanly. One bad entry rejects the whole record, and Saved::parse then
// rejects the whole file.
std::optional<addons::Record> record_from(const json::Value& value) {
  if (!value.is_object()) return std::nullopt;
  auto updated_at = json::opt_u64(value, "updated_at");
  auto failed = json::opt_text(value, "failed");
  if (!updated_at || !failed) return std::nullopt;
  return addons::Record{*updated_at, *failed};
}

// The folder's record, if it has one.
const addons::Record* record_of(const addons::Inner& inner, const fsys::path& folder) {
  const auto it = inner.saved.folders.find(folder);
  return it == inner.saved.folders.end() ? nullptr : &it->second;
}

// The release's interface number holds the game version in its digits. For 110207, /10000 gives 11
// and (/100)%100 gives 2, so it fits a game version of (11, 2). A game without a known version
// never fits.
bool fits(const addon::Latest& release, const std::optional<installs::GameVersion>& game) {
  return game && release.interface / 10000 == game->first && (release.interface / 100) % 100 == game->second;
}

}  // namespace

namespace addons {

// Compares paths by component rather than by text, so a "." or a changed separator does not make
// one folder into two map keys.
bool FolderLess::operator()(const fsys::path& a, const fsys::path& b) const {
  const auto ca = folder_components(a);
  const auto cb = folder_components(b);
  return std::lexicographical_compare(ca.begin(), ca.end(), cb.begin(), cb.end());
}

// No regular toc file means Missing. A toc folder that is a link, or a version that can't be read,
// means Developer, a copy this code never replaces. Only a readable version counts as an installed
// copy.
Copy copy_in(const fsys::path& folder) {
  const fsys::path toc = installs::addon_toc(folder);
  std::error_code ec;
  if (!fsys::is_regular_file(toc, ec)) return copy::Missing{};
  if (addon::is_link(toc.parent_path())) return copy::Developer{};
  auto version = installs::addon_version(folder);
  if (!version) return copy::Developer{};
  return copy::Version{std::move(*version)};
}

Hooks Hooks::standard() {
  Hooks hooks;
  hooks.latest_address = std::string(stridewell_config::download_server()) + "/addon/latest.json";
  hooks.programs = []() -> std::optional<swl_sync::watch::Programs> {
    swl_sync::procs::ProcessList list;
    return swl_sync::watch::running_programs(list);
  };
  hooks.now = [] { return status::epoch_seconds(std::chrono::system_clock::now()); };
  return hooks;
}

// A missing "updates" keeps the default switch. Any value of the wrong type makes the whole file
// unreadable, and the constructor then keeps every default. Two spellings of one folder collapse
// into one key under FolderLess, and the later one wins.
std::optional<Saved> Saved::parse(std::string_view text) {
  // The keys read: a repeat of one of them makes the file unreadable; any
  // other key is ignored, repeated or not.
  static constexpr std::string_view kReadKeys[] = {"updates", "folders", "folders/*", "folders/*/updated_at",
                                                   "folders/*/failed"};
  auto value = json::parse(text, kReadKeys);
  if (!value || !value->is_object()) return std::nullopt;
  Saved saved;
  if (const auto it = value->find("updates"); it != value->end()) {
    if (!it->is_boolean()) return std::nullopt;
    saved.updates = it->get<bool>();
  }
  if (const auto it = value->find("folders"); it != value->end()) {
    if (!it->is_object()) return std::nullopt;
    for (const auto& [path, entry] : it->items()) {
      auto record = record_from(entry);
      if (!record) return std::nullopt;
      saved.folders.insert_or_assign(fsys::path(path), std::move(*record));
    }
  }
  return saved;
}

// Paths are written in their native form, so a folder name that is not UTF-8 makes dump throw.
std::expected<std::string, std::string> Saved::json() const {
  json::Ordered out = json::Ordered::object();
  out["updates"] = updates;
  out["folders"] = json::Ordered::object();
  for (const auto& [path, record] : folders) {
    json::Ordered entry = json::Ordered::object();
    entry["updated_at"] = or_null(record.updated_at);
    entry["failed"] = or_null(record.failed);
    out["folders"][path.native()] = std::move(entry);
  }
  try {
    return out.dump(2);
  } catch (const std::exception& e) {
    // Only a text that is not UTF-8, such as such a folder path, gets here.
    return std::unexpected(std::string(e.what()));
  }
}

// An unreadable or missing state file means no picked folders, so a tick then finds no installs.
std::vector<fsys::path> picked(const fsys::path& data_dir) {
  auto state = swl_sync::state::State::load(data_dir / "state.json");
  if (!state) return {};
  return std::move(state->picked);
}

}  // namespace addons

Addons::Addons(const fsys::path& data_dir, std::string public_key)
    : Addons(data_dir, std::move(public_key), addons::Hooks::standard()) {}

// Reads each of the three files, and each may be missing. A damaged addon.json leaves the default
// switch and no records.
Addons::Addons(const fsys::path& data_dir, std::string public_key, addons::Hooks hooks)
    : addon_dir_(data_dir / "addon"), public_key_(std::move(public_key)), hooks_(std::move(hooks)) {
  if (const auto text = read_optional(addon_dir_ / kSavedFile)) {
    if (auto saved = addons::Saved::parse(*text)) inner_.saved = std::move(*saved);
  }
  std::optional<addon::Latest> release;
  if (const auto bytes = read_optional(addon_dir_ / kLatestFile)) {
    if (auto latest = addon::Latest::parse(*bytes)) release = std::move(*latest);
  }
  auto archive = read_optional(addon_dir_ / kArchiveFile);
  // Only a pair that checks out is trusted; the files stay for the next check.
  if (release && archive && addon::verify(*archive, release->signature, public_key_)) {
    inner_.release = std::move(release);
    inner_.archive = std::move(archive);
  }
}

bool Addons::holds_release() {
  const std::lock_guard lock(mutex_);
  return inner_.release.has_value();
}

// Clearing the failures first lets the next tick try every failed folder again. The lock is not
// held during the network fetches. A release equal to the held one ends the check without a
// download, and the new pair reaches memory only after both files are written.
std::expected<void, std::string> Addons::check() {
  {
    const std::lock_guard lock(mutex_);
    // Failures are retried after every check; the file keeps them until the next save.
    for (auto& [path, record] : inner_.saved.folders) record.failed.reset();
  }
  auto body = addon::fetch(hooks_.latest_address);
  if (!body) return std::unexpected(body.error());
  auto latest = addon::Latest::parse(*body);
  if (!latest) return std::unexpected(latest.error());
  {
    const std::lock_guard lock(mutex_);
    if (inner_.release == *latest) return {};
  }
  auto archive = addon::fetch(latest->zip);
  if (!archive) return std::unexpected(archive.error());
  if (auto made = fs::create_dirs(addon_dir_); !made) return std::unexpected(made.error().message);
  // Each replaced whole, so a program killed meanwhile never finds half a
  // file (a pair that doesn't verify is simply fetched again).
  if (auto written = fs::replace_via_tmp(addon_dir_ / kArchiveFile, *archive); !written)
    return std::unexpected(written.error().message);
  if (auto written = fs::replace_via_tmp(addon_dir_ / kLatestFile, *body); !written)
    return std::unexpected(written.error().message);
  put_latest(std::move(*latest), std::move(*archive));
  return {};
}

void Addons::put_latest(addon::Latest latest, std::string archive) {
  const std::lock_guard lock(mutex_);
  inner_.release = std::move(latest);
  inner_.archive = std::move(archive);
}

std::expected<void, std::string> Addons::save(const addons::Saved& saved) const {
  if (auto made = fs::create_dirs(addon_dir_); !made) return std::unexpected(made.error().message);
  auto text = saved.json();
  if (!text) return std::unexpected(text.error());
  // Replaced whole: a file cut short by a kill would read as damaged and
  // reset the player's switch and every folder's record to the defaults.
  if (auto written = fs::replace_via_tmp(addon_dir_ / kSavedFile, *text); !written)
    return std::unexpected(written.error().message);
  return {};
}

// The caller holds mutex_. The folder's record is created on first use. A success stamps the time,
// clears the failure and the folder's explicit request, and leaves last_update for the next tick
// to publish once. A failure is kept in the record, and the save runs in either case.
std::expected<void, std::string> Addons::put(addons::Inner& inner, const fsys::path& folder) {
  if (!inner.release || !inner.archive) return std::unexpected(kNotDownloaded);
  // The archive in memory is checked again before every install.
  auto result = addon::verify(*inner.archive, inner.release->signature, public_key_);
  if (result) result = addon::install(installs::addons_folder(folder), *inner.archive, inner.release->version);
  auto& record = inner.saved.folders[folder];
  if (result) {
    const std::uint64_t now = hooks_.now();
    record.updated_at = now;
    record.failed.reset();
    inner.wanted.erase(folder);
    inner.last_update = AddonUpdated{inner.release->version, now};
  } else {
    record.failed = result.error();
  }
  // The records in memory stay current when the file can't be written.
  (void)save(inner.saved);
  return result;
}

std::optional<FolderState> Addons::folder_state(const addons::Inner& inner, const fsys::path& folder,
                                                const std::optional<installs::GameVersion>& game) {
  return folder_state(inner, addons::copy_in(folder), folder, game);
}

// Worked case: with release 2.1 fitting the game, installed 2.0, no failure, the switch off and
// the folder not wanted, the answer is Behind{2.1}; with the switch on it is Waiting{2.1}. A
// missing copy yields a row only when the release fits, and nullopt otherwise. A failure is shown
// even when the version is current.
std::optional<FolderState> Addons::folder_state(const addons::Inner& inner, const addons::Copy& found,
                                                const fsys::path& folder,
                                                const std::optional<installs::GameVersion>& game) {
  namespace copy = addons::copy;
  const auto& release = inner.release;
  const bool fitting = release && fits(*release, game);
  if (std::holds_alternative<copy::Missing>(found)) {
    if (fitting) return folder_state::Missing{release->version};
    return std::nullopt;
  }
  if (std::holds_alternative<copy::Developer>(found)) return folder_state::Developer{};
  const std::string& installed = std::get<copy::Version>(found).version;
  const addons::Record* record = record_of(inner, folder);
  const std::optional<std::string> failed = record ? record->failed : std::nullopt;
  if (!release) {
    if (failed) return folder_state::Failed{*failed};
    return folder_state::Current{};
  }
  if (!fitting) return folder_state::OtherClient{};
  if (failed) return folder_state::Failed{*failed};
  if (addon::newer(release->version, installed)) {
    const bool asked = inner.saved.updates || inner.wanted.contains(folder);
    if (asked) return folder_state::Waiting{release->version};
    return folder_state::Behind{release->version};
  }
  return folder_state::Current{};
}

// Without a readable program list no folder is installed automatically, since a running game can't
// be ruled out. `offered` is rebuilt from scratch each tick. addon_updated is written only when an
// install happened since the last tick, so the earlier value stays otherwise.
void Addons::tick(const std::vector<fsys::path>& picked, const Notifier& notifier) {
  // Both read the disk or /proc at length, so they run before the lock.
  const auto programs = hooks_.programs();
  const auto found = installs::find_installs(picked);

  std::vector<Folder> rows;
  bool updates = true;
  std::optional<AddonUpdated> installed;
  {
    const std::lock_guard lock(mutex_);
    inner_.offered.clear();
    for (const auto& install : found) {
      for (const auto& dir : installs::game_dirs(install)) {
        addon::recover(installs::addons_folder(dir.path));
        // Read once, and again only after an install changed it.
        auto copy = addons::copy_in(dir.path);
        auto state = folder_state(inner_, copy, dir.path, dir.version);
        // Only a Waiting folder whose game isn't running gets an install, and its copy and state
        // are read again so the row shows the result.
        if (state && std::holds_alternative<folder_state::Waiting>(*state) && programs &&
            !swl_sync::watch::game_running(dir.path, *programs)) {
          // A failure is recorded for the folder and shows in its state.
          (void)put(inner_, dir.path);
          copy = addons::copy_in(dir.path);
          state = folder_state(inner_, copy, dir.path, dir.version);
        }
        if (!state) continue;
        if (std::holds_alternative<folder_state::Missing>(*state)) inner_.offered.insert(dir.path);
        // One per saved file that names a character, test journeys included.
        const auto characters = runner::local_characters({installs::GameFolder{dir.path, dir.name}}).keys.size();
        const addons::Record* record = record_of(inner_, dir.path);
        Folder row;
        row.path = swl_sync::text::lossy_utf8(dir.path.native());
        row.name = dir.name;
        row.characters = characters;
        if (const auto* version = std::get_if<addons::copy::Version>(&copy)) row.addon = version->version;
        row.updated_at = record ? record->updated_at : std::nullopt;
        row.state = std::move(*state);
        rows.push_back(std::move(row));
      }
    }
    updates = inner_.saved.updates;
    installed = std::exchange(inner_.last_update, std::nullopt);
  }
  // The Notifier is taken only after the lock is released.
  notifier.update([&](Status& status) {
    status.folders = std::move(rows);
    status.addon_updates = updates;
    if (installed) status.addon_updated = std::move(installed);
  });
}

namespace addons {

// The lock covers only the operation. tick takes mutex_ itself, and std::mutex can't be locked
// twice by one thread, so it runs after the block ends. The rows are refreshed whatever the
// operation answered, and its result is returned unchanged.
std::expected<void, std::string> with_addons(Addons& addons, const Notifier& notifier, const fsys::path& data_dir,
                                             const Operation& operation) {
  std::expected<void, std::string> result;
  {
    const std::lock_guard lock(addons.mutex_);
    result = operation(addons, addons.inner_);
  }
  addons.tick(picked(data_dir), notifier);
  return result;
}

std::expected<void, std::string> install_addon(Addons& addons, const Notifier& notifier, const fsys::path& data_dir,
                                               std::string_view path) {
  return with_addons(addons, notifier, data_dir, [path](Addons& self, Inner& inner) -> std::expected<void, std::string> {
    // Only a folder the last tick found without a copy and offered the addon can be installed
    // through this path.
    const auto offered = inner.offered.find(fsys::path(std::string(path)));
    if (offered == inner.offered.end()) return std::unexpected(kNotOffered);
    // The folder as the tick found it, so its record is keyed the same way.
    const fsys::path folder = *offered;
    return self.put(inner, folder);
  });
}

void update_addon(Addons& addons, const Notifier& notifier, const fsys::path& data_dir, std::string_view path) {
  (void)with_addons(addons, notifier, data_dir, [path](Addons&, Inner& inner) -> std::expected<void, std::string> {
    // The path is stored as given, without a check. It stays wanted until a successful install of
    // that folder erases it.
    inner.wanted.insert(fsys::path(std::string(path)));
    return {};
  });
}

std::expected<void, std::string> set_addon_updates(Addons& addons, const Notifier& notifier,
                                                   const fsys::path& data_dir, bool on) {
  // The switch changes in memory even when the save fails; that error goes back to the caller.
  return with_addons(addons, notifier, data_dir, [on](Addons& self, Inner& inner) {
    inner.saved.updates = on;
    return self.save(inner.saved);
  });
}

}  // namespace addons

}  // namespace stridewell_app
