#include "stridewell_shell/positioner.hpp"

#include <algorithm>
#include <mutex>

#include "app_impl.hpp"
#include "stridewell_shell/main_thread.hpp"

// Last: Xlib defines macros (Bool, Status, None) that clash with other names.
#include <gdk/gdkx.h>

namespace stridewell_shell::positioner {

void record(App& app, const TrayIconEvent& event) {
  if (!event.rect) return;
  App::Impl& impl = app.impl();
  std::lock_guard lock(impl.positioner_mutex);
  impl.tray_rect = event.rect;
}

std::optional<Rect> tray_rect(App& app) {
  App::Impl& impl = app.impl();
  std::lock_guard lock(impl.positioner_mutex);
  return impl.tray_rect;
}

Point tray_center_position(const Rect& tray, const Window::Size& size, const Rect& area) {
  int x = tray.x + tray.width / 2 - size.width / 2;
  int y = tray.y - size.height;
  // Right and bottom first, so that a window larger than the area keeps its
  // top-left corner in it.
  x = std::max(std::min(x, area.x + area.width - size.width), area.x);
  y = std::max(std::min(y, area.y + area.height - size.height), area.y);
  return Point{x, y};
}

std::expected<void, std::string> move_to_tray_center(App& app, const Window& window) {
  const std::optional<Rect> tray = tray_rect(app);
  if (!tray) return std::unexpected(std::string("the tray icon's position is not known"));
  App::Impl* impl = &app.impl();
  std::expected<void, std::string> outcome = std::unexpected(std::string("the window is gone"));
  run_on_main([&] {
    PageWindow* page = impl->find_window(window.label());
    if (page == nullptr) return;
    GdkDisplay* display = gtk_widget_get_display(page->window);
    if (!GDK_IS_X11_DISPLAY(display)) {
      outcome = std::unexpected(std::string("this display does not let programs place windows"));
      return;
    }
    // Hosts give the icon's place in physical pixels; windows move in logical ones.
    const int scale = std::max(1, gtk_widget_get_scale_factor(page->window));
    const Rect logical{tray->x / scale, tray->y / scale, tray->width / scale, tray->height / scale};
    GdkMonitor* monitor = gdk_display_get_monitor_at_point(display, logical.x, logical.y);
    if (monitor == nullptr) {
      outcome = std::unexpected(std::string("no monitor holds the tray icon"));
      return;
    }
    // The work area, not the whole monitor: panels and docks reserve their
    // edges (struts), and the icon's point lies inside its panel, so a
    // window kept only on the monitor ends up under the panel.
    GdkRectangle area{};
    gdk_monitor_get_workarea(monitor, &area);
    const auto size = window.outer_size();
    if (!size) {
      outcome = std::unexpected(std::string("the window's size is not known"));
      return;
    }
    const Point place = tray_center_position(logical, *size, Rect{area.x, area.y, area.width, area.height});
    move_window(*page, place.x, place.y);
    outcome = {};
  });
  return outcome;
}

}  // namespace stridewell_shell::positioner
