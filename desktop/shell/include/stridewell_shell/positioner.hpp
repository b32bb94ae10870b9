#pragma once
// The window positioner: remembers where the tray icon is, from the tray icon
// events the program hands it, and places a window next to it.

#include <expected>
#include <optional>
#include <string>

#include "stridewell_shell/app.hpp"
#include "stridewell_shell/tray.hpp"

namespace stridewell_shell::positioner {

// Records the icon's rectangle from `event`; an event without one (a host
// that sent (0, 0)) leaves the last recorded rectangle as it was. From any
// thread.
void record(App& app, const TrayIconEvent& event);

// The last recorded rectangle, in physical pixels.
std::optional<Rect> tray_rect(App& app);

// Moves `window` centred horizontally on the recorded tray rectangle with its
// bottom edge on the rectangle's top edge, then into the work area (the
// monitor less the edges that panels reserve) of the monitor that holds the
// icon. Fails while no rectangle is known, when a size or monitor query
// fails, and where the display cannot place windows (Wayland).
std::expected<void, std::string> move_to_tray_center(App& app, const Window& window);

// The tray-centre position of a window of `size` for the icon at `tray`,
// moved where needed to lie wholly within `area` (a window larger than the
// area keeps its left and top edges on the area's). The icon may lie outside
// the area, in the panel that reserves its edge:
//   tray {100, 0, 20, 20}, size {300, 200}, area {0, 0, 1280, 1024} → (0, 0)
//   tray {600, 15, 0, 0}, size {300, 200}, area {0, 30, 1280, 994} → (450, 30)
struct Point {
  int x = 0;
  int y = 0;
  bool operator==(const Point&) const = default;
};
Point tray_center_position(const Rect& tray, const Window::Size& size, const Rect& area);

}  // namespace stridewell_shell::positioner
