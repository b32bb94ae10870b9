// The tests' view of the X display (support/x_windows.hpp) in a process of
// its own, as the end-to-end tests and benchmarks use it: no toolkit in the
// process, so Xlib's own error handling applies.

#include <gtest/gtest.h>
#include <unistd.h>

#include "x_windows.hpp"

namespace {

TEST(XWindows, ARequestAboutAWindowThatHasGoneAnswersAndTheProcessGoesOn) {
  // An id that names no window, as for one that went between being found
  // and being asked about: the server answers BadWindow.
  constexpr unsigned long kGone = 0x3ffffffe;
  EXPECT_TRUE(swl_x_test::request_close(kGone));
  EXPECT_FALSE(swl_x_test::window_shown(getpid(), "Stridewell").has_value());
}

}  // namespace
