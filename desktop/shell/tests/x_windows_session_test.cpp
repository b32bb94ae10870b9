// Another process's windows seen from outside (support/x_windows.hpp), on a
// display of its own.

#include "x_windows.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>

// Last: Xlib defines macros (Bool, Status, None) that clash with other names.
#include <X11/Xlib.h>

namespace {

// The id of a window that was on the display and is gone.
unsigned long a_gone_window() {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return 0;
  const ::Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 10, 10, 0, 0, 0);
  XDestroyWindow(display, window);
  XCloseDisplay(display);
  return window;
}

// Windows of the program under test come and go while a test looks at them.
TEST(XWindows, ARequestAboutAWindowThatIsGoneFailsAndTheTestProgramGoesOn) {
  const unsigned long gone = a_gone_window();
  ASSERT_NE(gone, 0u);
  EXPECT_FALSE(swl_x_test::request_close(gone));
  EXPECT_EQ(swl_x_test::window_shown(::getpid(), "no such window"), std::nullopt);
}

}  // namespace
