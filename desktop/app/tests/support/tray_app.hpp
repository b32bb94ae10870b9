#pragma once
// The shell application wired as the program wires the tray and the popover,
// for the tests and the tray program: the setup step registers `Popover`,
// builds the tray and registers `Tray`, and registers a `Notifier` whose
// callback shows every status in the tray; window events go to
// window::on_window_event, run events to tray::on_run_event, and a second
// launch shows the popover.

#include <chrono>
#include <condition_variable>
#include <expected>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "stridewell_app/tray.hpp"
#include "stridewell_app/window.hpp"
#include "stridewell_shell/app.hpp"
#include "stridewell_shell/assets.hpp"

namespace app_test {

struct Options {
  const stridewell_shell::AssetTable* page = nullptr;
  stridewell_app::Popover::Clock clock = std::chrono::steady_clock::now;
  stridewell_app::TrayActions actions;
  // Once, on the page's first command ("ready" of the harness page, "status" of the real one).
  std::function<void(stridewell_shell::App&)> on_page_ready;
  // Besides showing the popover.
  std::function<void(stridewell_shell::App&)> on_second_launch;
  // At the end of the setup step.
  std::function<void(stridewell_shell::App&)> after_setup;
  // Whether a window event reaches the program's handler (all do when unset).
  std::function<bool(const stridewell_shell::WindowEvent&)> pass_window_event;
  // After the program's handler has seen a window event.
  std::function<void(stridewell_shell::App&, const stridewell_shell::WindowEvent&)> after_window_event;
};

std::expected<stridewell_shell::App*, std::string> build(Options options);

// ---- running the tests inside the application ---------------------------------------

// What the tray's actions were asked to do, guarded by `mutex`.
struct Actions {
  std::mutex mutex;
  std::condition_variable changed;
  // What each pause or resume asked for, in order: true to pause.
  std::vector<bool> paused;
  int runs = 0;
  int restarts = 0;
  bool run_on_loop = false;
  // What the next update runs answer.
  std::expected<void, std::string> run_result;
  // Focus losses the window-event handler has seen.
  int focus_losses = 0;
};
Actions& actions();
// Waits up to `limit` until `done` holds of the actions, asked under their
// mutex whenever they change.
bool wait_actions(const std::function<bool(const Actions&)>& done,
                  std::chrono::milliseconds limit = std::chrono::seconds(10));

// The application of the test program, built with the harness page, the
// recording actions and a Popover on the test clock.
stridewell_shell::App& app();
// Sets the test clock of the Popover.
void set_now(std::chrono::steady_clock::time_point now);
// Keeps focus changes from the program, for tests that make their focus-loss
// hides themselves: without a window manager each hide of the focused
// popover, and under one its first showing, would bring in real ones.
void ignore_focus_changes();

// main() of a test program whose tests run beside the application: builds
// it, runs the event loop on this thread and the tests on another once the
// page has started, and answers the tests' status.
int run_beside_app(int argc, char** argv);

}  // namespace app_test
