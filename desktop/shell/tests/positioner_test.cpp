// Where the tray-centre rule puts a window.

#include <gtest/gtest.h>

#include "stridewell_shell/positioner.hpp"

namespace {

using stridewell_shell::Rect;
using stridewell_shell::positioner::Point;
using stridewell_shell::positioner::tray_center_position;

TEST(TrayCenter, CentredAboveTheIconAndKeptInsideItsMonitor) {
  const Rect monitor{0, 0, 1280, 1024};
  const Rect second{1280, 0, 1920, 1080};
  struct Case {
    const char* what;
    Rect tray;
    Rect monitor;
    Point expected;
  };
  const Case cases[] = {
      {"bottom panel, room on both sides", {600, 1000, 24, 24}, monitor, {412, 360}},
      {"top panel: pushed down onto the monitor", {600, 0, 24, 24}, monitor, {412, 0}},
      {"icon at the right edge: pushed left", {1260, 1000, 20, 24}, monitor, {880, 360}},
      {"icon at the left edge: pushed right", {0, 1000, 20, 24}, monitor, {0, 360}},
      {"a point, as hosts send it", {640, 1024, 0, 0}, monitor, {440, 384}},
      {"second monitor: kept within it, not the first", {1290, 1050, 20, 30}, second, {1280, 410}},
      {"second monitor's top right corner", {3190, 0, 10, 10}, second, {2800, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(tray_center_position(c.tray, {400, 640}, c.monitor), c.expected);
  }
}

TEST(TrayCenter, AWindowLargerThanTheMonitorKeepsItsTopLeftOnIt) {
  EXPECT_EQ(tray_center_position({100, 300, 20, 20}, {900, 700}, {0, 0, 800, 600}), (Point{0, 0}));
}

}  // namespace
