// Where the tray-centre rule puts a window.

#include <gtest/gtest.h>

#include "stridewell_shell/positioner.hpp"

namespace {

using stridewell_shell::Rect;
using stridewell_shell::positioner::Point;
using stridewell_shell::positioner::tray_center_position;

TEST(TrayCenter, CentredAboveTheIconAndKeptInsideTheWorkArea) {
  const Rect monitor{0, 0, 1280, 1024};
  const Rect second{1280, 0, 1920, 1080};
  struct Case {
    const char* what;
    Rect tray;
    Rect area;
    Point expected;
  };
  // Clamping example: at the right edge, 1260+10-200 = 1070 would overflow, so x becomes 1280-400
  // = 880. In a bottom panel, 1009-640 = 369 would run past the area's end, so y becomes 994-640 =
  // 354.
  const Case cases[] = {
      {"bottom panel, room on both sides", {600, 1000, 24, 24}, monitor, {412, 360}},
      {"top panel: pushed down onto the monitor", {600, 0, 24, 24}, monitor, {412, 0}},
      {"icon at the right edge: pushed left", {1260, 1000, 20, 24}, monitor, {880, 360}},
      {"icon at the left edge: pushed right", {0, 1000, 20, 24}, monitor, {0, 360}},
      {"a point, as hosts send it", {640, 1024, 0, 0}, monitor, {440, 384}},
      {"second monitor: kept within it, not the first", {1290, 1050, 20, 30}, second, {1280, 410}},
      {"second monitor's top right corner", {3190, 0, 10, 10}, second, {2800, 0}},
      // A panel's strut takes its edge out of the area, and the host gives
      // a point inside the panel.
      {"point in a top panel: below the panel", {600, 15, 0, 0}, {0, 30, 1280, 994}, {400, 30}},
      {"point in a bottom panel: above the panel", {640, 1009, 0, 0}, {0, 0, 1280, 994}, {440, 354}},
      {"point in a left panel: beside it", {15, 1000, 0, 0}, {30, 0, 1250, 1024}, {30, 360}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The window is 400 by 640. Its x is the icon's centre minus 200 and its y is the icon's top
    // minus 640, each then clamped into the work area. For the first case that gives 600+12-200 =
    // 412 and 1000-640 = 360.
    EXPECT_EQ(tray_center_position(c.tray, {400, 640}, c.area), c.expected);
  }
}

TEST(TrayCenter, AWindowLargerThanTheAreaKeepsItsTopLeftInIt) {
  // Neither 900 nor 700 fits in 800 by 600, so the top-left corner goes to the area's origin.
  EXPECT_EQ(tray_center_position({100, 300, 20, 20}, {900, 700}, {0, 0, 800, 600}), (Point{0, 0}));
}

}  // namespace
