/*
 * Handles how the tray popover window shows and hides. show places it at the tray icon, or else at
 * the top right of the work area, then raises and focuses it. toggle hides a visible popover; a
 * hidden one is shown, unless focus loss hid it less than kToggleGrace ago. Losing focus hides it,
 * except while a link code is pending or the popover is held. Popover keeps that hidden-at time
 * under a mutex and reads time through an injectable clock.
 */
#include "stridewell_app/window.hpp"

#include "stridewell_app/runner.hpp"
#include "stridewell_config/config.hpp"
#include "stridewell_shell/positioner.hpp"

namespace stridewell_app {

Popover::Popover() : Popover(std::chrono::steady_clock::now) {}

Popover::Popover(Clock clock) : clock_(std::move(clock)) {}

void Popover::hidden_by_focus_loss() {
  const auto now = clock_();
  std::lock_guard lock(mutex_);
  hidden_at_ = now;
}

std::optional<std::chrono::nanoseconds> Popover::since_hidden() const {
  std::optional<std::chrono::steady_clock::time_point> hidden_at;
  {
    std::lock_guard lock(mutex_);
    hidden_at = hidden_at_;
  }
  // Nullopt until focus loss has hidden the popover at least once.
  if (!hidden_at) return std::nullopt;
  return clock_() - *hidden_at;
}

namespace window {

namespace {

std::optional<stridewell_shell::Window> popover(stridewell_shell::App& app) {
  return app.window(stridewell_config::kMainWindow);
}

// The top-right corner of the work area of the window's monitor, below a
// panel at the top; failures leave it where it is.
void place_top_right(const stridewell_shell::Window& window) {
  const auto area = window.work_area();
  const auto size = window.outer_size();
  if (!area || !size) return;
  window.move_to(area->x + area->width - size->width, area->y);
}

}  // namespace

void show(stridewell_shell::App& app) {
  const auto window = popover(app);
  if (!window) return;
  if (!stridewell_shell::positioner::move_to_tray_center(app, *window)) place_top_right(*window);
  window->show();
  window->unminimize();
  window->set_focus();
}

void toggle(stridewell_shell::App& app) {
  const auto window = popover(app);
  if (!window) return;
  const auto since_hidden = app.state<Popover>().since_hidden();
  if (window->is_visible()) {
    window->hide();
    return;
  }
  // A popover that focus loss hid within kToggleGrace stays hidden, so a click that lands right
  // after that blur doesn't reopen it.
  if (!since_hidden || *since_hidden > kToggleGrace) {
    show(app);
  } else {
    window->hide();
  }
}

void blurred(stridewell_shell::App& app, const stridewell_shell::Window& window) {
  if (app.state<Notifier>().get().link_code) return;
  Popover& popover = app.state<Popover>();
  if (popover.held()) return;
  popover.hidden_by_focus_loss();
  window.hide();
}

void on_window_event(stridewell_shell::App& app, stridewell_shell::WindowEvent& event) {
  switch (event.kind) {
    case stridewell_shell::WindowEvent::Kind::CloseRequested:
      // Closing only hides the window; prevent_close keeps it for the next show.
      event.prevent_close();
      if (const auto window = app.window(event.label)) window->hide();
      break;
    case stridewell_shell::WindowEvent::Kind::FocusChanged:
      if (event.focused) break;
      if (const auto window = app.window(event.label)) blurred(app, *window);
      break;
  }
}

}  // namespace window

}  // namespace stridewell_app
