#include "stridewell_app/tray.hpp"

#include <algorithm>

#include "stridewell_app/runner.hpp"
#include "stridewell_app/window.hpp"
#include "stridewell_config/config.hpp"
#include "stridewell_shell/main_thread.hpp"
#include "stridewell_shell/positioner.hpp"

namespace stridewell_app {

namespace {

// The menu marks a mnemonic with "&", so a literal one is written twice.
std::string doubled_ampersands(std::string_view text) {
  std::string out;
  out.reserve(text.size() + static_cast<std::size_t>(std::count(text.begin(), text.end(), '&')));
  for (const char c : text) {
    out += c;
    if (c == '&') out += '&';
  }
  return out;
}

}  // namespace

void Tray::show(const Status& status) const {
  const std::string line_text = doubled_ampersands(status.line);
  const std::string update_text = status::update_line(status.update);
  // One trip to the event-loop thread for all four changes; each change's own
  // trip then runs at once there.
  (void)stridewell_shell::run_on_main([&] {
    (void)line.set_text(line_text);
    if (pause.set_text(status.paused ? "Resume syncing" : "Pause syncing")) *offers_resume = status.paused;
    (void)pause.set_enabled(status.linked_to.has_value());
    (void)update.set_text(update_text);
  });
}

namespace tray {

std::expected<Tray, std::string> build(stridewell_shell::App& app, TrayActions actions) {
  using stridewell_shell::MenuEntry;
  const std::string product(stridewell_config::kProductName);
  auto items = stridewell_shell::create_tray(
      app, stridewell_shell::TrayConfig{
               .id = "main",
               .title = product,
               .tooltip = product,
               .icon = stridewell_config::window_icon(),
               .menu = {MenuEntry::item("line", "Starting\xE2\x80\xA6", false), MenuEntry::separator(),
                        MenuEntry::item("open", "Open Stridewell"), MenuEntry::item("pause", "Pause syncing"),
                        MenuEntry::item("update", "Check for updates"), MenuEntry::item("quit", "Quit Stridewell")},
               .on_icon_event = on_icon_event,
               .on_menu_event =
                   [actions = std::move(actions)](stridewell_shell::App& app, std::string_view id) {
                     on_menu_event(app, id, actions);
                   },
           });
  if (!items) return std::unexpected(items.error());
  auto find = [&](std::string_view id) -> const stridewell_shell::MenuItem& {
    return *std::find_if(items->begin(), items->end(), [&](const auto& item) { return item.id() == id; });
  };
  return Tray{find("line"), find("pause"), find("update")};
}

void on_icon_event(stridewell_shell::App& app, const stridewell_shell::TrayIconEvent& event) {
  using Event = stridewell_shell::TrayIconEvent;
  // First, so that the popover the click may show is placed at the icon.
  stridewell_shell::positioner::record(app, event);
  if (event.kind == Event::Kind::Click && event.button == Event::Button::Left &&
      event.button_state == Event::ButtonState::Up)
    window::toggle(app);
}

void on_menu_event(stridewell_shell::App& app, std::string_view id, const TrayActions& actions) {
  if (id == "open") {
    window::show(app);
  } else if (id == "quit") {
    app.exit(0);
  } else if (id == "pause") {
    // What the entry read at the click, not what the Status says once the
    // action gets the Runner: an earlier click's action may still be queued.
    const bool resume = app.state<Tray>().offers_resume->load();
    if (actions.set_paused) actions.set_paused(app, !resume);
  } else if (id == "update") {
    if (std::holds_alternative<update_state::Ready>(app.state<Notifier>().get().update)) {
      if (actions.restart_now) actions.restart_now(app);
      return;
    }
    // The run blocks for as long as it downloads and waits, so it gets a
    // thread of its own; the event loop goes on at once.
    stridewell_shell::spawn_detached([&app, run = actions.run_update] {
      if (!run) return;
      // A run that found nothing newer (or found another one under way)
      // says so until the next status rewrites the entry.
      if (run(app)) (void)app.state<Tray>().update.set_text(kUpToDate);
    });
  }
}

void on_run_event(stridewell_shell::App&, stridewell_shell::RunEvent& event) {
  if (event.kind == stridewell_shell::RunEvent::Kind::ExitRequested && !event.code) event.prevent_exit();
}

}  // namespace tray

}  // namespace stridewell_app
