#pragma once
// The addon manager: keeps the game addon installed and up to date in every
// flavour folder of every game install, and shows each folder to the page as
// one row with its addon state.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "swl_sync/addon.hpp"
#include "swl_sync/installs.hpp"
#include "swl_sync/json.hpp"
#include "swl_sync/watch.hpp"

namespace stridewell_app {

// The addon state of one flavour folder. `latest` is the version of the
// cached release; `why` the failure recorded for the folder.
namespace folder_state {
struct Current {  // installed, nothing newer applies
  bool operator==(const Current&) const = default;
};
struct Waiting {  // a newer release goes in once this folder's game is not running
  std::string latest;
  bool operator==(const Waiting&) const = default;
};
struct Missing {  // no addon here; the cached release fits this folder's game
  std::string latest;
  bool operator==(const Missing&) const = default;
};
struct Developer {  // a developer copy, never changed
  bool operator==(const Developer&) const = default;
};
struct Failed {  // the last install here failed
  std::string why;
  bool operator==(const Failed&) const = default;
};
struct Behind {  // newer release, automatic updates off, not asked for this folder
  std::string latest;
  bool operator==(const Behind&) const = default;
};
struct OtherClient {  // the release is for another game version, or this one is unknown
  bool operator==(const OtherClient&) const = default;
};
}  // namespace folder_state

using FolderState = std::variant<folder_state::Current, folder_state::Waiting, folder_state::Missing,
                                 folder_state::Developer, folder_state::Failed, folder_state::Behind,
                                 folder_state::OtherClient>;

// One row of `folders` in the Status.
struct Folder {
  std::string path;  // display text (invalid UTF-8 replaced)
  std::string name;
  std::uint64_t characters = 0;           // saved files that name a character
  std::optional<std::string> addon;       // absent: no addon, or a developer copy
  std::optional<std::uint64_t> updated_at;  // last install by this program, seconds since the epoch
  FolderState state;
  bool operator==(const Folder&) const = default;
};

// The row as the page reads it, keys in this order, with `latest` or `why`
// right after `state` for the states that carry one:
// {"path":"/g/_retail_","name":"_retail_","characters":2,"addon":null,"updatedAt":null,"state":"missing","latest":"1.4.0"}
swl_sync::json::Ordered folder_json(const Folder& folder);

class Addons;
class Notifier;

// The last successful addon install, kept for one hour.
struct AddonUpdated {
  std::string version;
  std::uint64_t at = 0;
  bool operator==(const AddonUpdated&) const = default;
};

namespace addons {

// Orders game folders by their paths' components, so that a repeated or
// trailing separator and a "." component make no difference:
// "/g/./_retail_/" is the same folder as "/g/_retail_".
struct FolderLess {
  using is_transparent = void;
  bool operator()(const std::filesystem::path& a, const std::filesystem::path& b) const;
};
using FolderSet = std::set<std::filesystem::path, FolderLess>;

// What `copy_in` finds of the addon in a flavour folder.
namespace copy {
struct Missing {  // no addon .toc
  bool operator==(const Missing&) const = default;
};
struct Developer {  // the addon folder is a link, or its .toc gives no usable version
  bool operator==(const Developer&) const = default;
};
struct Version {
  std::string version;
  bool operator==(const Version&) const = default;
};
}  // namespace copy
using Copy = std::variant<copy::Missing, copy::Developer, copy::Version>;

// What is installed in the flavour folder `folder`: nothing, a developer's
// copy, or the addon in the version its .toc declares.
Copy copy_in(const std::filesystem::path& folder);

// What the manager uses of the world; tests put their own in place.
struct Hooks {
  // The address of the release description.
  std::string latest_address;
  // The paths of the running programs; nullopt when they can't be listed.
  std::function<std::optional<swl_sync::watch::Programs>()> programs;
  // Now in whole seconds since the epoch (0 before it).
  std::function<std::uint64_t()> now;

  // The compiled-in download server's /addon/latest.json, this machine's
  // process list and the system clock.
  static Hooks standard();
};

// One game folder's install record.
struct Record {
  std::optional<std::uint64_t> updated_at;  // last successful install, seconds since the epoch
  std::optional<std::string> failed;        // why the last install failed; cleared by each check
  bool operator==(const Record&) const = default;
};

// The content of addon.json.
struct Saved {
  bool updates = true;  // automatic updates on
  std::map<std::filesystem::path, Record, FolderLess> folders;

  // Reads addon.json's text: missing keys take the defaults above, a
  // record's missing keys are absent, other keys are ignored. nullopt when
  // the text is not such an object.
  static std::optional<Saved> parse(std::string_view text);
  // Indented by two spaces, without a final line break, every record with
  // both keys (null when absent). A folder path that is not UTF-8 fails
  // with the JSON writer's text.
  std::expected<std::string, std::string> json() const;

  bool operator==(const Saved&) const = default;
};

// Everything that changes; touched only with the mutex held.
struct Inner {
  std::optional<swl_sync::addon::Latest> release;  // the cached release description
  std::optional<std::string> archive;              // its archive; present exactly when `release` is
  std::optional<AddonUpdated> last_update;         // the latest install not yet published
  Saved saved;
  FolderSet wanted;   // folders whose update the player asked for in this run
  FolderSet offered;  // folders in state `missing` at the last tick
};

using Operation = std::function<std::expected<void, std::string>(Addons&, Inner&)>;

// Runs `operation` with the manager's mutex held, then a tick over the
// folders picked in `data_dir`, whether the operation succeeded or not.
// Returns the operation's result.
std::expected<void, std::string> with_addons(Addons& addons, const Notifier& notifier,
                                             const std::filesystem::path& data_dir, const Operation& operation);

// The install folders the player picked, from state.json in `data_dir`;
// none when it can't be read.
std::vector<std::filesystem::path> picked(const std::filesystem::path& data_dir);

}  // namespace addons

// The game addon in every flavour folder of every install: the newest
// release cached in the data directory's `addon` folder, install records and
// the automatic-update switch in `addon.json`, and one `Folder` row per
// flavour folder published at every tick.
//
// One mutex guards everything that changes. It is held for a whole tick's
// scan (installs included) and a whole command operation, so installs never
// overlap; it is never held while the Notifier is taken, and never across a
// download.
class Addons {
 public:
  // Reads the cache and addon.json from `data_dir`/addon; writes nothing. A
  // cached archive whose signature does not check out with `public_key`
  // (Base64 of the minisign public-key file) is not used.
  Addons(const std::filesystem::path& data_dir, std::string public_key);
  Addons(const std::filesystem::path& data_dir, std::string public_key, addons::Hooks hooks);
  Addons(const Addons&) = delete;
  Addons& operator=(const Addons&) = delete;

  // Clears every recorded failure, then downloads the release description and,
  // when it differs from the cached one, its archive, writes both to the
  // cache folder and caches them. The signature is checked before each
  // install, not here. Fails with the download's, the JSON reader's or the
  // system's text.
  std::expected<void, std::string> check();

  // Scans the installs of `picked`, installs waiting releases where the game
  // does not run, and publishes the folder rows, the switch and the latest
  // install through `notifier`.
  void tick(const std::vector<std::filesystem::path>& picked, const Notifier& notifier);

  // Installs the cached release into `folder` (signature checked first) and
  // records the outcome in addon.json. Needs the mutex held (`inner`).
  std::expected<void, std::string> put(addons::Inner& inner, const std::filesystem::path& folder);

  // Whether a release description is cached (loaded at creation or fetched
  // by a check); holds the mutex for that look alone.
  bool holds_release();

  // Replaces the cached release and archive together.
  void put_latest(swl_sync::addon::Latest latest, std::string archive);

  // Writes `saved` to addon.json, creating the cache folder.
  std::expected<void, std::string> save(const addons::Saved& saved) const;

  // The addon state of `folder` with the game version of its install;
  // nullopt when the folder is not listed (no addon, and no cached release
  // that fits its game).
  static std::optional<FolderState> folder_state(const addons::Inner& inner, const std::filesystem::path& folder,
                                                 const std::optional<swl_sync::installs::GameVersion>& game);

 private:
  // The same with the folder's copy already read (`copy_in`).
  static std::optional<FolderState> folder_state(const addons::Inner& inner, const addons::Copy& found,
                                                 const std::filesystem::path& folder,
                                                 const std::optional<swl_sync::installs::GameVersion>& game);

  friend std::expected<void, std::string> addons::with_addons(Addons&, const Notifier&, const std::filesystem::path&,
                                                                const addons::Operation&);
  std::filesystem::path addon_dir_;
  std::string public_key_;
  addons::Hooks hooks_;
  std::mutex mutex_;
  addons::Inner inner_;
};

namespace addons {

// The page's three addon commands, each one `with_addons` call.
// Installs into a folder offered at the last tick; otherwise fails with
// "that game folder isn't offered the addon".
std::expected<void, std::string> install_addon(Addons& addons, const Notifier& notifier,
                                               const std::filesystem::path& data_dir, std::string_view path);
// Asks for the newest release in `path`; never fails.
void update_addon(Addons& addons, const Notifier& notifier, const std::filesystem::path& data_dir,
                  std::string_view path);
// Turns automatic updates on or off and saves addon.json; the switch changes
// in memory even when the save fails.
std::expected<void, std::string> set_addon_updates(Addons& addons, const Notifier& notifier,
                                                   const std::filesystem::path& data_dir, bool on);

}  // namespace addons

}  // namespace stridewell_app
