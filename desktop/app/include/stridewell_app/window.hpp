#pragma once
// The popover: the program's one window (label "main"), placed next to the
// tray icon when shown and hidden when it loses focus, unless a link code is
// on screen or one of its file dialogs is up.

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <type_traits>

#include "stridewell_shell/app.hpp"

namespace stridewell_app {

// The popover's hide bookkeeping, registered with the shell.
class Popover {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // On the monotonic clock; tests give a clock of their own.
  Popover();
  explicit Popover(Clock clock);

  // Records now as the time of the last hide by focus loss.
  void hidden_by_focus_loss();
  // The time since that hide; nullopt when it never happened.
  std::optional<std::chrono::nanoseconds> since_hidden() const;

  // Sets the hold flag (a file dialog of the popover is up) and answers its
  // previous value.
  bool set_held(bool held) { return held_.exchange(held); }
  bool held() const { return held_.load(); }

 private:
  Clock clock_;
  mutable std::mutex mutex_;
  std::optional<std::chrono::steady_clock::time_point> hidden_at_;
  std::atomic<bool> held_{false};
};

namespace window {

// A toggle this soon after a hide by focus loss belongs to the click that
// took the focus away, so it leaves the popover hidden.
inline constexpr std::chrono::milliseconds kToggleGrace{300};

// Places the popover at the tray icon (or, with no icon position known, at
// the top-right corner of its monitor), shows, unminimises and focuses it.
// Does nothing when there is no popover.
void show(stridewell_shell::App& app);

// Hides a visible popover; shows a hidden one, unless focus loss hid it
// kToggleGrace or less ago.
void toggle(stridewell_shell::App& app);

// The popover lost focus: hides it and records when, unless a link code is
// on screen or a file dialog is held.
void blurred(stridewell_shell::App& app, const stridewell_shell::Window& window);

// Runs a blocking dialog with the hold flag set, so that the popover stays
// while the dialog has the focus; answers the dialog's result. Never on the
// event-loop thread.
template <class Dialog>
std::invoke_result_t<Dialog&> holding(stridewell_shell::App& app, Dialog dialog) {
  Popover& popover = app.state<Popover>();
  popover.set_held(true);
  struct Release {
    Popover& popover;
    ~Release() { popover.set_held(false); }
  } release{popover};
  return dialog();
}

// The window-event handler: a close request hides the popover instead (the
// program lives on in the tray); a focus loss goes to `blurred`.
void on_window_event(stridewell_shell::App& app, stridewell_shell::WindowEvent& event);

}  // namespace window

}  // namespace stridewell_app
