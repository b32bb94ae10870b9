#pragma once
// The watch loop: watches the saved files of the game folders, paces the sync
// passes and tells in which game folders the game runs.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "swl_sync/api.hpp"
#include "swl_sync/inotify.hpp"
#include "swl_sync/installs.hpp"
#include "swl_sync/io_error.hpp"
#include "swl_sync/paths.hpp"
#include "swl_sync/procs.hpp"
#include "swl_sync/state.hpp"
#include "swl_sync/sync.hpp"

namespace swl_sync::watch {

// Every time of the loop is on the monotonic clock.
using Clock = std::chrono::steady_clock;
using Time = Clock::time_point;

using PathSet = std::set<std::filesystem::path, paths::PathLess>;

// The saved files waiting to be sent.
struct Schedule {
  // Saved file -> time of its last recorded change, until a good pass takes it.
  std::map<std::filesystem::path, Time, paths::PathLess> changed_at;
  // Saved file -> time it was last handed to a pass that succeeded.
  std::map<std::filesystem::path, Time, paths::PathLess> sent_at;

  void changed(const std::filesystem::path& path, Time at);
  void sent(const std::vector<std::filesystem::path>& sent_paths, Time at);
  // The paths quiet for at least 10 s, in path order. A path inside a folder
  // of `running` (where the game runs) waits besides until 900 s after its
  // last send. A change time later than `now` is not yet due.
  std::vector<std::filesystem::path> due(Time now, const PathSet& running) const;
};

// Rate limits of the loop's costly steps.
struct Pace {
  std::optional<Time> last_look;  // look at the running programs
  Time last_scan;                 // rescan of the folders and saved files

  // True (and recorded) when no look happened yet or the last is at least 5 s old.
  bool look(Time now);
  // True (and recorded) when forced or the last rescan is at least 300 s old.
  bool scan(Time now, bool force);
};

// The game folders seen running at the previous look.
struct Starts {
  PathSet running;

  // True when `now_running` holds a folder the previous look lacked; stores it either way.
  bool saw(PathSet now_running);
};

// What a rescan compares of one saved file.
struct Stamp {
  std::uint64_t size = 0;
  std::optional<std::chrono::system_clock::time_point> modified;
  bool operator==(const Stamp&) const = default;
};

// The stamp of one file: (0, absent) when its metadata can't be read.
Stamp stamp_of(const std::filesystem::path& path);

// An atomic boolean shared between the loop and the application; copies
// share one value. Stores and loads are sequentially consistent.
template <class Tag>
class SharedFlag {
 public:
  SharedFlag() : value_(std::make_shared<std::atomic<bool>>(false)) {}
  bool get() const { return value_->load(); }
  void set(bool on = true) const { value_->store(on); }
  // Reads and clears in one step.
  bool take() const { return value_->exchange(false); }

 private:
  std::shared_ptr<std::atomic<bool>> value_;
};

using StopFlag = SharedFlag<struct StopTag>;          // set by the application: end the loop
using SyncingFlag = SharedFlag<struct SyncingTag>;    // set by the loop while a pass runs
using UnlinkedFlag = SharedFlag<struct UnlinkedTag>;  // set by the loop when the server no longer knows this PC
using RescanFlag = SharedFlag<struct RescanTag>;      // set by the watcher: rescan at the next cycle

// The queue of changed saved-file paths from the watcher (many senders) to
// the loop (one receiver). Sending never waits for the receiver; once the
// receiver is gone, sent paths are dropped.
class PathQueue {
 public:
  void send(std::filesystem::path path);
  // Everything waiting, oldest first, without waiting for more.
  std::vector<std::filesystem::path> drain();
  // Called by the receiver as it goes: later sends are dropped.
  void close();

 private:
  std::mutex mutex_;
  bool closed_ = false;
  std::deque<std::filesystem::path> paths_;
};

class PathSender {
 public:
  explicit PathSender(std::shared_ptr<PathQueue> queue) : queue_(std::move(queue)) {}
  void send(std::filesystem::path path) const { queue_->send(std::move(path)); }

 private:
  std::shared_ptr<PathQueue> queue_;
};

class PathReceiver {
 public:
  explicit PathReceiver(std::shared_ptr<PathQueue> queue) : queue_(std::move(queue)) {}
  PathReceiver(PathReceiver&&) noexcept = default;
  PathReceiver& operator=(PathReceiver&&) noexcept = default;
  ~PathReceiver() {
    if (queue_) queue_->close();
  }
  std::vector<std::filesystem::path> drain() const { return queue_->drain(); }

 private:
  std::shared_ptr<PathQueue> queue_;
};

std::pair<PathSender, PathReceiver> path_queue();

// The watcher's event handler: a `Stridewell.lua` path goes on the queue;
// a change to a `WTF` folder itself or outside any `WTF` folder (a game
// folder, an install), an error and lost events ask for a rescan; other
// changes inside `WTF` are ignored.
void on_event(const std::expected<inotify::Event, IoError>& event, const PathSender& sender, const RescanFlag& rescan);

// The watcher over the game folders: each `WTF` folder recursively, each
// game folder and its install without recursion.
struct Watching {
  std::optional<inotify::Watcher> watcher;  // absent when it can't be created
  std::vector<sync::Problem> problems;      // shown with every good pass
};
Watching watcher(const std::vector<installs::GameFolder>& folders, const PathSender& sender, const RescanFlag& rescan);

namespace detail {
// Adds one folder to the watcher; `Watcher::add` in the program, a failing
// stand-in in tests (a folder that cannot be watched is hard to make as root).
using AddWatch =
    std::function<std::expected<void, IoError>(inotify::Watcher&, const std::filesystem::path& dir, bool recursive)>;
Watching watcher(const std::vector<installs::GameFolder>& folders, const PathSender& sender, const RescanFlag& rescan,
                 const AddWatch& add);
}  // namespace detail

using Stamps = std::map<std::filesystem::path, Stamp, paths::PathLess>;

// The stamp of every saved file of every folder.
Stamps stamps(const std::vector<installs::GameFolder>& folders);

// Paths of the running programs: each process's executable, then each of its
// arguments that is valid UTF-8 and ends in ".exe" (ASCII case ignored),
// with backslashes turned into slashes ("C:\Games\Wow.exe" -> "C:/Games/Wow.exe").
// Refreshes `list` first.
std::vector<std::filesystem::path> running_programs(procs::ProcessList& list);

// True when a program runs from inside `folder`, or a Windows program sits
// directly in a folder named like `folder` under one named like its parent
// (letter case ignored): "C:/Program Files (x86)/World of Warcraft/_classic_/WowClassic.EXE"
// runs in "/games/world of warcraft/_CLASSIC_".
bool game_running(const std::filesystem::path& folder, const std::vector<std::filesystem::path>& programs);

// True when `program` ends in ".exe" (ASCII case ignored) and the folder
// holding it has `names` as its `folder_names`.
bool wine_runs(const std::vector<std::string>& names, const std::filesystem::path& program);

// The last two components of `path`, last first, decoded as UTF-8 (invalid
// bytes replaced) and lower-cased by the Unicode rules, whatever the process
// locale: "/g/World of Warcraft/_Classic_" gives {"_classic_", "world of warcraft"}.
std::vector<std::string> folder_names(const std::filesystem::path& path);

// ---- The loop ----------------------------------------------------------------

using Outcome = std::expected<sync::Report, api::ApiError>;
using FolderSource = std::function<std::vector<installs::GameFolder>()>;
using ReportCallback = std::function<void(const Outcome&)>;

// What the loop uses of the world. `run` below fills them with the monotonic
// clock, a real sleep, `sync::pass`, the process list and `watcher`; tests
// put a fake clock and a scripted pass in their place.
struct Hooks {
  std::function<Time()> now;
  std::function<void(Clock::duration)> sleep;
  std::function<Outcome(const std::vector<installs::GameFolder>&, const sync::DueTest&)> pass;
  std::function<std::vector<std::filesystem::path>()> programs;
  std::function<Watching(const std::vector<installs::GameFolder>&, const PathSender&, const RescanFlag&)> watcher;
};

// The hooks the program's loop runs on: the monotonic clock, a real sleep,
// `sync::pass` over `client`, `state` and the files, the programs of `list`,
// and `watcher`. The hooks refer to every argument, which must outlive them.
Hooks standard_hooks(const api::Client& client, state::State& state, const std::filesystem::path& state_path,
                     const std::filesystem::path& journeys, procs::ProcessList& list);

// Watches the saved files of the folders that `folders` returns and runs a
// sync pass when files are due, when the game has just started in a folder,
// and every 300 s; after a failed pass none for 60 s. `report` gets every
// pass's outcome on this thread. Returns when `stop` is found set (before the
// first cycle or after a cycle's one-second sleep), or right after reporting
// a pass that failed with NotLinked, which also sets `unlinked`. `syncing`
// is true while a pass runs. A pass that fails with Network once `stop` is
// set (a client made with `stop_when` on `stop` ends its transfers so) is
// not reported, and the run returns at once. The loop holds `state` for the
// whole run.
void run(const api::Client& client, state::State state, const std::filesystem::path& state_path,
         const std::filesystem::path& journeys, const FolderSource& folders, StopFlag stop, SyncingFlag syncing,
         UnlinkedFlag unlinked, const ReportCallback& report);

// The same loop over the given hooks.
void run(const Hooks& hooks, const FolderSource& folders, StopFlag stop, SyncingFlag syncing, UnlinkedFlag unlinked,
         const ReportCallback& report);

}  // namespace swl_sync::watch
