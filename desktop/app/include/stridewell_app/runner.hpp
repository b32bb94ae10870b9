#pragma once
// The syncing of this PC: the Notifier that owns the live Status, the Runner
// with its one watcher thread, and the runner module's helpers (the retried
// read of state.json, the local character keys with their cache, the Game
// rows of the Status).
//
// Lock order: the Runner mutex (held by whoever calls a Runner operation),
// then the Notifier's gate, then its Status mutex, then the saved-file cache
// innermost.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "stridewell_app/status.hpp"
#include "swl_sync/api.hpp"
#include "swl_sync/installs.hpp"
#include "swl_sync/io_error.hpp"
#include "swl_sync/state.hpp"
#include "swl_sync/sync.hpp"
#include "swl_sync/watch.hpp"

namespace stridewell_app {

using swl_sync::watch::StopFlag;
using swl_sync::watch::SyncingFlag;
using swl_sync::watch::UnlinkedFlag;

// Holds the live Status and publishes every change. Copies share the status,
// the gate and the callback.
class Notifier {
 public:
  // Publishes a new status; runs on the thread that made the change, one call at a time.
  using Callback = std::function<void(const Status&)>;
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // A Status with its initial values, on the system clock.
  explicit Notifier(Callback callback);
  // The same on another clock (tests).
  Notifier(Callback callback, Clock clock);

  // Under the gate: runs `change` on the status and refreshes its texts at
  // now under the Status mutex, then hands a copy to the callback with the
  // Status mutex released. Publications leave in the order of the changes.
  void update(const std::function<void(Status&)>& change) const;
  // A copy of the status; takes the Status mutex alone, so it never waits
  // for a running callback.
  Status get() const;
  // Now on this Notifier's clock, in whole seconds since the epoch (0 before it).
  std::uint64_t now() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

// The game folders to sync for a State (the application passes swl_sync::sync::games).
using GameFolderSource = std::function<std::vector<swl_sync::installs::GameFolder>(const swl_sync::state::State&)>;

// What a watcher thread runs: the engine's watch loop over this client and
// state. The default is swl_sync::watch::run; tests run the loop on hooks.
using WatchLoop = std::function<void(const swl_sync::api::Client&, swl_sync::state::State,
                                     const std::filesystem::path& state_path, const std::filesystem::path& journeys,
                                     const swl_sync::watch::FolderSource&, StopFlag, SyncingFlag, UnlinkedFlag,
                                     const swl_sync::watch::ReportCallback&)>;

// The wait between reads of a busy state.json.
using Sleep = std::function<void(std::chrono::milliseconds)>;

// What the Runner uses of the world; empty members take the real ones.
struct RunnerHooks {
  WatchLoop loop;
  Sleep sleep;
};

// Tells the self-update whether a sync pass runs: the Runner's own SyncingFlag, shared.
struct Busy {
  SyncingFlag flag;
  bool syncing() const { return flag.get(); }
};

// Owns the syncing of this PC and its one watcher thread. Every operation
// but the first start runs under the Runner mutex of its caller; errors are
// texts for the player.
class Runner {
 public:
  // Files `state.json`, `token` and folder `journeys` in `data_dir`; three
  // fresh flags; no watcher.
  Runner(std::string base, const std::filesystem::path& data_dir, GameFolderSource source, Notifier notifier,
         RunnerHooks hooks = {});
  // The moved-from Runner owns no watcher.
  Runner(Runner&& other) noexcept;
  Runner& operator=(Runner&&) = delete;
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;
  // Stops and joins the watcher.
  ~Runner();

  // Stops the watcher, reads state.json, publishes the account, game folders
  // and local characters, and starts a watcher when there is a token, a
  // `pc`, no pause and a game folder. Problems go to the Status.
  void start();
  // Publishes `paused`, then stops the watcher and starts again.
  void set_paused(bool paused);
  // Stores a finished link and starts again. A failure is published (and
  // returned) only while `still_current` answers true; a stale attempt's
  // failure is success with nothing published.
  std::expected<void, std::string> linked(const swl_sync::api::LinkResponse& response,
                                          const std::function<bool()>& still_current);
  // Forgets the link here (telling the server when it can), keeps the picked
  // folders, and starts again.
  std::expected<void, std::string> unlink();
  // Adds an install folder to the picked ones and starts again; a folder
  // without a game folder is reported as the single problem.
  std::expected<void, std::string> add_folder(const std::filesystem::path& folder);

  // Sets the watcher's StopFlag and joins its thread, which ends a transfer
  // under way within about a second (its pass is then not reported) and
  // otherwise waits for a running pass and its report; the watcher is then
  // absent.
  void stop_watcher();
  // True when no watcher thread was started (or it was stopped), or it has finished.
  bool watcher_idle() const;
  // Set when a pass found this PC unlinked at the server; cleared by linked and unlink.
  UnlinkedFlag unlinked() const { return unlinked_; }
  // True while a pass runs (the same flag, not a copy): what Busy holds.
  SyncingFlag syncing() const { return syncing_; }

 private:
  struct Watcher {
    std::thread thread;
    StopFlag stop;  // a new one per thread, so an old stop never ends a new thread
    std::shared_ptr<std::atomic<bool>> finished;
  };

  void spawn_watcher(std::string token, swl_sync::state::State state);

  std::string base_;
  std::filesystem::path state_path_;
  std::filesystem::path journeys_dir_;
  std::filesystem::path token_path_;
  GameFolderSource source_;
  Notifier notifier_;
  SyncingFlag syncing_;
  UnlinkedFlag unlinked_;
  RunnerHooks hooks_;
  std::optional<Watcher> watcher_;
};

namespace runner {

// Reads state.json, reading again after 250 ms (through `sleep`) on any
// failure but InvalidData, at most `retries` times: 4 retries are at most 5
// reads. Gives the State or the last error.
std::expected<swl_sync::state::State, swl_sync::IoError> load_for_action(const std::filesystem::path& path,
                                                                         unsigned retries, const Sleep& sleep);

// The character keys of a list of game folders.
struct LocalCharacters {
  // One per saved file that names a character, in folder then saved-file
  // order (a key read from two files is listed twice).
  std::vector<std::string> keys;
  // The keys read only from test journeys, once per such file.
  std::vector<std::string> test_only;
  bool operator==(const LocalCharacters&) const = default;
};
LocalCharacters local_characters(const std::vector<swl_sync::installs::GameFolder>& folders);

// What a saved file says of its character.
struct SavedRead {
  std::optional<swl_sync::sync::RosterKey> roster;  // absent when the file names none
  bool test = false;                                // a test client's journey
  bool operator==(const SavedRead&) const = default;
};
// Reads a saved file through the process-wide cache: a file whose size and
// modification time are unchanged is not read again. Absent when its
// metadata or its bytes can't be read (the cached entry then stays).
std::optional<SavedRead> read_of(const swl_sync::installs::SavedFile& file);

// One Game row per folder, in order.
std::vector<Game> shown(const std::vector<swl_sync::installs::GameFolder>& folders);

}  // namespace runner

}  // namespace stridewell_app
