#pragma once
// The X display as the tests see it from outside the program: where a window
// of the running shell sits, a window manager to run beside it, and another
// program's window that takes the focus away.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string_view>

#include "stridewell_shell/app.hpp"

namespace swl_screen_test {

// The window's place on the screen as the X server has it (root coordinates
// of its top-left corner, and its size); nullopt while it is not mapped.
std::optional<stridewell_shell::Rect> placed(stridewell_shell::App& app, std::string_view label);

// Whether the window has the keyboard focus, as the toolkit tells it.
bool has_focus(stridewell_shell::App& app, std::string_view label);

// Gives the window the focus, as the player clicking into it would.
void give_focus(stridewell_shell::App& app, std::string_view label);

// Asks the window to close, as a window manager's close button does.
void ask_to_close(stridewell_shell::App& app, std::string_view label);

// The size of the screen.
stridewell_shell::Rect screen();

// Polls `condition` every 10 ms until it holds or `limit` has passed.
bool eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds limit = std::chrono::seconds(10));

// A window manager on the test's display, from construction to destruction:
// Openbox, or Metacity with its compositor, which also takes a client's own
// frame extents (_GTK_FRAME_EXTENTS), so GTK can paint a window's shadow.
class WindowManager {
 public:
  enum class Kind { Openbox, CompositingMetacity };
  explicit WindowManager(Kind kind = Kind::Openbox);
  WindowManager(const WindowManager&) = delete;
  WindowManager& operator=(const WindowManager&) = delete;
  ~WindowManager();
  // True once it manages the screen (and, with a compositor, composites it).
  bool running() const { return running_; }

 private:
  pid_t pid_ = 0;
  bool running_ = false;
};

// A panel along one edge of the screen, as a desktop's panel is to the window
// manager: a dock window that reserves its edge (_NET_WM_STRUT_PARTIAL and
// _NET_WM_STRUT), from construction to destruction. Needs a window manager
// that honours struts; it then publishes the screen less the panel as the
// work area (_NET_WORKAREA).
class Panel {
 public:
  enum class Edge { Top, Bottom };
  Panel(Edge edge, int thickness);
  Panel(const Panel&) = delete;
  Panel& operator=(const Panel&) = delete;
  ~Panel();
  // True once the window manager publishes the work area without the panel.
  bool in_force() const { return in_force_; }
  // Where the panel lies.
  stridewell_shell::Rect rect() const { return rect_; }

 private:
  void* display_ = nullptr;
  unsigned long window_ = 0;
  stridewell_shell::Rect rect_;
  stridewell_shell::Rect work_area_;
  bool in_force_ = false;
};

// A window of another X client that is shown and asks for the focus, as a
// click into another program would.
class OtherWindow {
 public:
  OtherWindow();
  OtherWindow(const OtherWindow&) = delete;
  OtherWindow& operator=(const OtherWindow&) = delete;
  ~OtherWindow();
  // Takes the focus (again).
  void take_focus();

 private:
  void* display_ = nullptr;
  unsigned long window_ = 0;
};

}  // namespace swl_screen_test
