#pragma once
// The self-update run: asks the self-updater for a newer release, downloads
// it, shows `ready`, waits until the program is idle (or the player asks to
// restart now), stops syncing, installs the new build and restarts. One run
// at a time, process-wide.
//
// Lock order: a run takes the Notifier's locks for its publishes and the
// Runner mutex only after its idle wait, never the one inside the other.

#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "stridewell_app/runner.hpp"
#include "stridewell_app/shared_runner.hpp"
#include "stridewell_shell/app.hpp"
#include "stridewell_shell/commands.hpp"
#include "stridewell_shell/context.hpp"
#include "stridewell_shell/updater.hpp"

namespace stridewell_app::update {

// True while a run is between its first step and its end: only the run that
// set it goes past its first step.
extern std::atomic<bool> UPDATING;
// True once the player asked to restart into the downloaded update: ends a
// waiting run's idle wait at its next look.
extern std::atomic<bool> RESTART_NOW;

// How often a waiting run looks whether the program is idle.
inline constexpr std::chrono::seconds kIdleStep{5};

// Starts the program again as the one running instance. In the program a
// success does not return; an error says why nothing was restarted.
using Restart = std::function<std::expected<void, std::string>()>;

// What a run uses of the program. The program's comes from the application
// handle; tests build their own without a display.
struct Host {
  stridewell_shell::AppConfig config;  // the self-updater's settings and the running version
  Notifier notifier;
  Busy busy;
  SharedRunner* runner = nullptr;
  // Whether the popover is on screen.
  std::function<bool()> popover_visible;
  Restart restart;
  std::function<void(std::chrono::milliseconds)> sleep;
};

// The program's Host: the configuration of the context, the registered
// Notifier, Busy and SharedRunner (a missing one ends the program), the
// popover `main` (no such window, or one not shown, is not visible), a real
// sleep, and the shell's restart, after whose success the calling thread
// keeps the Runner mutex until the process ends.
Host host(stridewell_shell::App& app);

// Creates the self-updater from the configuration and asks it for a newer
// release: nullopt when there is none; either failure's text unchanged.
std::expected<std::optional<stridewell_shell::Release>, std::string> check(const stridewell_shell::AppConfig& config);

// One whole run on the calling thread: check, download, `ready`, idle wait,
// install under the Runner mutex, restart. Returns at once with success when
// another run is under way. Success without a restart means no newer release
// (`failed` turns into `none`); a check, download, install or restart failure
// returns its text, the last three also published as `failed`. After a
// failed install or restart syncing starts again.
std::expected<void, std::string> run(const Host& host);
std::expected<void, std::string> run(stridewell_shell::App& app);

// Sets RESTART_NOW and starts a run on a thread of its own: a waiting run
// installs within one idle step, and with none under way the new run
// installs without waiting.
void restart_now(Host host);
void restart_now(stridewell_shell::App& app);

// The page command `check_update` (a task; may block): the new version as
// text, starting a run for it, or null (turning `failed` into `none`), or
// the check's error text as the rejection.
stridewell_shell::Answer check_update(const Host& host);
stridewell_shell::Answer check_update(stridewell_shell::App& app);

// The page command `install_update` (answered at once): restart_now, null.
stridewell_shell::Answer install_update(stridewell_shell::App& app);

}  // namespace stridewell_app::update
