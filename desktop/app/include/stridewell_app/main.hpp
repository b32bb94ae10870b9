#pragma once
// The program's entry point and its clockwork: the shell application with
// its handlers, the setup step that creates every shared object in a fixed
// order, the `version` marker that tells the first run after an update, and
// the three background loops.
//
// Lock rule: from the first Runner start in the setup step on, the
// event-loop thread never waits for the Runner mutex, the Notifier's gate or
// the Addons mutex. A publish on another thread holds the gate (inside a
// Runner action also the Runner mutex) while it waits for the event-loop
// thread to change the tray menu, so an event-loop thread waiting for either
// would never be served.

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "stridewell_app/runner.hpp"
#include "stridewell_shell/app.hpp"

namespace stridewell_app {

// Runs the program: builds the shell application, runs its event loop on the
// calling thread and ends the process with the loop's exit code. Threads
// still running then are not joined: the process ends without running
// destructors they might still use.
[[noreturn]] void main();

namespace startup {

// How often the status is published again (its texts depend on the time).
inline constexpr std::chrono::seconds kTickPeriod{30};
// How often the self-update looks for a new release.
inline constexpr std::chrono::seconds kUpdatePeriod{21600};
// How often the addon release is looked for: while none is held, and after.
inline constexpr std::chrono::seconds kAddonRetryPeriod{300};
inline constexpr std::chrono::seconds kAddonPeriod{21600};

// A background loop's wait. The program's sleeps and answers true; a test's
// may answer false to end the loop.
using LoopSleep = std::function<bool(std::chrono::seconds)>;

// True when an argument is exactly "--hidden"; the program's own path, the
// first argument, counts as well.
bool hidden(const std::vector<std::string>& args);

// Reads the marker file `version` in `data_dir` and rewrites it with this
// version (creating the folder); true when it held another version, trimmed
// of white space. A missing, unreadable or non-UTF-8 file is no update, and
// a failed write is ignored.
bool read_and_mark_version(const std::filesystem::path& data_dir);

// The first `status_tick_loop`: each period, first sleeping, publishes the
// unchanged status so its time-dependent texts move on, starts the restart
// action without waiting for it, and runs the addon tick. Ends when the
// restart action can't be started (or the sleep answers false).
struct TickLoop {
  Notifier notifier;
  std::function<bool()> start_restart;  // with_runner with the restart action
  std::function<void()> addon_tick;
  LoopSleep sleep;
};
void status_tick_loop(const TickLoop& loop);

// `update_loop`: a self-update run, then the period, forever.
void update_loop(const std::function<void()>& run_update, const LoopSleep& sleep);

// `addon_loop`: the addon tick at once, then forever: look for a new release,
// tick again, and wait the short period while no release is held, the long
// one once it is.
struct AddonLoop {
  std::function<void()> tick;
  std::function<void()> check;
  std::function<bool()> holds_release;
  LoopSleep sleep;
};
void addon_loop(const AddonLoop& loop);

// What the program is made of that tests replace; `standard` gives the
// program's own.
struct Options {
  std::vector<std::string> args;     // the command line, the program's path first
  std::string sync_server;           // the compiled-in sync server
  GameFolderSource games;            // swl_sync::sync::games
  RunnerHooks runner_hooks;          // the real watch loop
  LoopSleep sleep;                   // real waits
  bool background_loops = true;      // start the three loops

  static Options standard(std::vector<std::string> args);
};

// The application builder with the setup step, the window-event handler,
// the second-launch handler and the command table registered, in that order.
stridewell_shell::Builder builder(Options options);

}  // namespace startup

}  // namespace stridewell_app
