#pragma once
// The page's commands: the table the shell dispatches them from, the one way
// an action reaches the Runner away from the event-loop thread
// (`with_runner`), and the bodies that drive the Runner, the link of this PC
// and start at login.
//
// Nothing here waits for the Runner mutex on the event-loop thread: every
// Runner action runs on a short-lived thread of its own.

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "stridewell_app/runner.hpp"
#include "stridewell_app/shared_runner.hpp"
#include "stridewell_shell/app.hpp"
#include "stridewell_shell/commands.hpp"
#include "swl_sync/link.hpp"

namespace stridewell_app {

// The link attempts of this run of the program, registered with the shell:
// every `link` command starts a new attempt, and only the newest one may show
// its code, fail visibly or commit.
struct Links {
  std::atomic<std::uint64_t> counter{0};

  // Starts an attempt: its number, the counter right after its own increase
  // (the first attempt is 1).
  std::uint64_t begin() { return counter.fetch_add(1) + 1; }
  // True while no later attempt has begun.
  bool current(std::uint64_t attempt) const { return counter.load() == attempt; }
};

// One action on the Runner: success, or the text the player reads.
using RunnerAction = std::function<std::expected<void, std::string>(Runner&)>;

// Starts `action` on a detached thread of its own, which waits for the
// Runner mutex, runs it and, when it fails, makes its text the only problem
// of the Status. Never waits for the action. A thread that can't be started
// ends the program on the event-loop thread; elsewhere the action is dropped
// and false comes back, so the calling thread can end.
bool with_runner(stridewell_shell::App& app, RunnerAction action);

namespace commands {

// What with_runner's thread does, on the calling thread: locks the Runner
// mutex, runs the action, unlocks it, and only then publishes its failure
// (`problems` becomes that one text; nothing else changes).
void run_action(SharedRunner& runner, const Notifier& notifier, const RunnerAction& action);

// The restart action of the 30-second loop: starts the Runner again when no
// watcher thread runs (none was started, or it has ended) and the last pass
// did not find this PC unlinked; otherwise does nothing.
std::expected<void, std::string> restart_stopped(Runner& runner);

// The PC name offered for a host name: every trailing ".local" removed
// (exact bytes); "This PC" when there is none or nothing is left.
//   "deck.local.local" → "deck", ".local" → "This PC", "deck.LOCAL" → "deck.LOCAL"
std::string pc_name(std::optional<std::string_view> host);

// pc_name of this machine's host name.
std::string host_name();

// The name a link attempt registers: `name` without white space at both
// ends, cut to its first 40 characters (not bytes); host_name() when that
// leaves nothing.
std::string link_name(std::string_view name);

// What a link attempt uses of the program.
struct LinkHost {
  std::string base;  // the sync server's base address
  Notifier notifier;
  Links* links = nullptr;  // lives as long as the process
  // Opens the sign-in page in the player's browser; failures are ignored.
  std::function<void(const std::string& address)> open;
  swl_sync::link::Sleep sleep;
  // Runs the commit away from this thread (with_runner in the program).
  std::function<void(RunnerAction)> commit;
};

// One link attempt on the calling thread, from the device code to the
// commit: shows the code and opens the page while it is the newest attempt,
// publishes "Linking didn't finish: …" when it fails as the newest, and
// commits a success through `commit` with Runner::linked. An attempt that a
// later one replaced changes nothing.
void link_attempt(const LinkHost& host, std::string_view name);

// The `link` command's body, on the thread the command table started for it:
// link_attempt with the program's LinkHost.
void link(stridewell_shell::App& app, std::string_view name);

// The `pick_folder` command's body, on its own thread: the folder picker
// titled "Pick your World of Warcraft folder", opened at HOME, while the
// popover stays open; a chosen local folder goes to Runner::add_folder
// through with_runner. A cancel, or a place that is no local folder, does
// nothing.
void pick_folder(stridewell_shell::App& app);

// Turns start at login on or off for this user. After turning it on, the
// login entry is repaired for an AppImage (a failed repair is ignored). The
// error is the start-at-login component's own text.
std::expected<void, std::string> set_starts_at_login(bool on);

// The program's LinkHost: the compiled-in sync server, the registered
// Notifier and Links, the browser (through the AppImage's cleaned
// environment when inside one), a real sleep, and with_runner.
LinkHost link_host(stridewell_shell::App& app);

// The page's command table: 21 commands with their argument keys and how each
// runs (at once on the event-loop thread, as a task on the workers, or on a
// short-lived thread of its own answered null at once).
stridewell_shell::CommandTable table();

}  // namespace commands

}  // namespace stridewell_app
