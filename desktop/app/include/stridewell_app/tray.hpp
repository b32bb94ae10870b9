#pragma once
// The tray icon and its menu: a disabled first entry with the status line,
// then open, pause or resume syncing, check for updates or restart into a
// downloaded one, and quit. A left click on the icon toggles the popover.

#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "stridewell_app/status.hpp"
#include "stridewell_shell/app.hpp"
#include "stridewell_shell/tray.hpp"

namespace stridewell_app {

// The menu entries whose text or state changes after start-up, registered
// with the shell.
struct Tray {
  stridewell_shell::MenuItem line;
  stridewell_shell::MenuItem pause;
  stridewell_shell::MenuItem update;
  // Whether the pause entry reads "Resume syncing": written with its text and
  // read at a click, both on the event-loop thread, and shared by copies.
  std::shared_ptr<std::atomic<bool>> offers_resume = std::make_shared<std::atomic<bool>>(false);

  // Writes `status` into the three entries: the line (its "&" doubled, so it
  // reads as written), pause or resume (enabled only while linked), and the
  // update entry's text. From any thread; failures of the shell are ignored.
  void show(const Status& status) const;
};

// What the menu's entries run that other modules provide.
struct TrayActions {
  // Pauses syncing (true) or resumes it (false), on a thread of its own
  // (with_runner with Runner::set_paused); returns at once.
  std::function<void(stridewell_shell::App&, bool paused)> set_paused;
  // A whole self-update run on the calling thread (update::run): success
  // when no newer release was installed, else the error's text.
  std::function<std::expected<void, std::string>(stridewell_shell::App&)> run_update;
  // Restarts into the downloaded update (update::restart_now).
  std::function<void(stridewell_shell::App&)> restart_now;
};

namespace tray {

// The menu entry that a self-update run finding nothing leaves until the
// next status.
inline constexpr std::string_view kUpToDate = "Up to date";

// Creates the tray icon (id "main", the window icon, tooltip "Stridewell")
// with its six-entry menu and both event handlers; answers the entries that
// change. On the event-loop thread, during setup; an error ends start-up.
std::expected<Tray, std::string> build(stridewell_shell::App& app, TrayActions actions);

// The icon event handler: records where the icon is for the positioner, and
// a released left button toggles the popover.
void on_icon_event(stridewell_shell::App& app, const stridewell_shell::TrayIconEvent& event);

// The menu event handler, by the chosen entry's id; other ids do nothing.
// The pause entry does what it read when it was chosen: "Pause syncing"
// pauses and "Resume syncing" resumes, whatever actions still queued for the
// Runner change meanwhile, so choosing it twice does no harm.
void on_menu_event(stridewell_shell::App& app, std::string_view id, const TrayActions& actions);

// The run-event handler: an exit request without an exit code is refused,
// so the program lives on in the tray; the quit entry's exit with code 0
// passes.
void on_run_event(stridewell_shell::App& app, stridewell_shell::RunEvent& event);

}  // namespace tray

}  // namespace stridewell_app
