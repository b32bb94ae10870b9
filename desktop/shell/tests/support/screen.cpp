/*
 * Inspects and drives the running shell's windows from outside, over X. A shell window's label is
 * resolved to its X window id on GTK's main thread, and that id is then queried or acted on
 * through a separate connection of the test's own. WindowManager spawns Openbox or Metacity and
 * waits until it has claimed the screen, composites if asked, and maps a probe window. Its
 * destructor terminates the manager and reaps it. Panel and OtherWindow each open a connection of
 * their own, create a plain window on it, and close both on destruction.
 */
#include "screen.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "app_impl.hpp"
#include "process.hpp"
#include "x_windows.hpp"
#include "stridewell_shell/main_thread.hpp"

// Last: Xlib defines macros (Bool, Status, None) that clash with other names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>

extern char** environ;

namespace swl_screen_test {

namespace {

// A connection of the test's own, so that every question is a round trip to
// the server and sees what it has now.
Display* own_display() {
  // Opened once, on the first call, and kept for the whole process. A failed open caches nullptr
  // too, so every caller then returns early.
  static Display* display = XOpenDisplay(nullptr);
  return display;
}

// Returns nullopt when no window has that label or GTK has not realized it yet. GTK objects are
// only touched inside run_on_main, and the id is copied out.
std::optional<::Window> xid_of(stridewell_shell::App& app, std::string_view label) {
  std::optional<::Window> xid;
  stridewell_shell::run_on_main([&] {
    stridewell_shell::PageWindow* page = app.impl().find_window(label);
    if (page == nullptr) return;
    GdkWindow* gdk = gtk_widget_get_window(page->window);
    if (gdk == nullptr) return;
    // Flushing GTK's own connection sends any pending map or move to the server, so the test's
    // separate connection sees it.
    gdk_display_flush(gdk_window_get_display(gdk));
    xid = gdk_x11_window_get_xid(gdk);
  });
  return xid;
}

}  // namespace

std::optional<stridewell_shell::Rect> placed(stridewell_shell::App& app, std::string_view label) {
  const auto xid = xid_of(app, label);
  Display* display = own_display();
  if (!xid || display == nullptr) return std::nullopt;
  XWindowAttributes attributes{};
  // Geometry is only reported for a viewable window. An unmapped window, or one with an unmapped
  // parent, gives nullopt.
  if (XGetWindowAttributes(display, *xid, &attributes) == 0 || attributes.map_state != IsViewable)
    return std::nullopt;
  int x = 0;
  int y = 0;
  ::Window child = 0;
  // Translates the window's own origin into root coordinates. The x and y in the attributes are
  // relative to the parent, which is a frame under a reparenting window manager.
  XTranslateCoordinates(display, *xid, DefaultRootWindow(display), 0, 0, &x, &y, &child);
  return stridewell_shell::Rect{x, y, attributes.width, attributes.height};
}

bool has_focus(stridewell_shell::App& app, std::string_view label) {
  bool active = false;
  // gtk_window_is_active is read on the main thread; a missing window counts as not focused.
  stridewell_shell::run_on_main([&] {
    if (stridewell_shell::PageWindow* page = app.impl().find_window(label))
      active = gtk_window_is_active(GTK_WINDOW(page->window)) != FALSE;
  });
  return active;
}

namespace {

// Asks the window manager to activate `window`, as a pager (or the player
// clicking into it) does; without one, focuses it directly.
void activate(Display* display, ::Window window) {
  XEvent message{};
  message.xclient.type = ClientMessage;
  message.xclient.window = window;
  message.xclient.message_type = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
  message.xclient.format = 32;
  // Source indication 2 marks the request as coming from a pager, and l[1] carries the timestamp.
  message.xclient.data.l[0] = 2;
  message.xclient.data.l[1] = CurrentTime;
  XSendEvent(display, DefaultRootWindow(display), False, SubstructureRedirectMask | SubstructureNotifyMask, &message);
  // Covers the case where no window manager handles the message.
  XSetInputFocus(display, window, RevertToParent, CurrentTime);
  // Makes both requests reach the server before returning.
  XSync(display, False);
}

}  // namespace

void give_focus(stridewell_shell::App& app, std::string_view label) {
  const auto xid = xid_of(app, label);
  Display* display = own_display();
  if (!xid || display == nullptr) return;
  activate(display, *xid);
}

void ask_to_close(stridewell_shell::App& app, std::string_view label) {
  const auto xid = xid_of(app, label);
  // Does nothing when the label names no realized window.
  if (xid) swl_x_test::request_close(*xid);
}

stridewell_shell::Rect screen() {
  Display* display = own_display();
  // Without a display the result is an all-zero Rect.
  if (display == nullptr) return {};
  return stridewell_shell::Rect{0, 0, DisplayWidth(display, DefaultScreen(display)),
                                DisplayHeight(display, DefaultScreen(display))};
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  return swl_test::eventually(condition, limit);
}

// ---- the window manager ----------------------------------------------------------

namespace {

bool managed(Display* display) {
  const Atom check = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", False);
  Atom type = 0;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  // Counts as managed only when the root property holds exactly one window id. The data is freed
  // either way.
  const bool found = XGetWindowProperty(display, DefaultRootWindow(display), check, 0, 1, False, XA_WINDOW, &type,
                                        &format, &count, &after, &data) == Success &&
                     count == 1;
  if (data != nullptr) XFree(data);
  return found;
}

bool composited(Display* display) {
  // A compositor on screen 0 owns this selection.
  return XGetSelectionOwner(display, XInternAtom(display, "_NET_WM_CM_S0", False)) != None;
}

// Openbox names itself before it handles windows, and a window mapped while
// it starts up is never managed: it stays unmapped. So probe windows are
// shown, one after another, until one is mapped.
bool maps_windows(Display* display) {
  // Each attempt creates a fresh 10x10 probe and waits up to 300 ms for it to become viewable,
  // then destroys it. Attempts repeat within eventually's default 10 s limit.
  return eventually([&] {
    const ::Window probe = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 10, 10, 0, 0, 0);
    XMapWindow(display, probe);
    const bool mapped = eventually(
        [&] {
          XWindowAttributes attributes{};
          return XGetWindowAttributes(display, probe, &attributes) != 0 && attributes.map_state == IsViewable;
        },
        std::chrono::milliseconds(300));
    XDestroyWindow(display, probe);
    XSync(display, False);
    return mapped;
  });
}

}  // namespace

WindowManager::WindowManager(Kind kind) {
  // Writable char arrays, because posix_spawnp takes argv as char* const*.
  char openbox[] = "openbox";
  char metacity[] = "metacity";
  char no_session[] = "--sm-disable";
  char composite[] = "--composite";
  char* openbox_argv[] = {openbox, no_session, nullptr};
  char* metacity_argv[] = {metacity, no_session, composite, nullptr};
  char* const* argv = kind == Kind::Openbox ? openbox_argv : metacity_argv;
  const char* program = argv[0];
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // All three standard streams go to /dev/null, so the window manager's output does not mix with
  // the test's.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const int rc = posix_spawnp(&pid_, program, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  // With pid_ at 0 the destructor kills nothing, and running_ stays false.
  if (rc != 0) {
    pid_ = 0;
    return;
  }
  Display* display = own_display();
  // Openbox only has to publish its check window. Metacity must also own the compositing
  // selection. Both must then map a probe, and a null display skips every check.
  running_ = display != nullptr &&
             eventually([&] { return managed(display) && (kind == Kind::Openbox || composited(display)); }) &&
             maps_windows(display);
}

WindowManager::~WindowManager() {
  if (pid_ == 0) return;
  kill(pid_, SIGTERM);
  int status = 0;
  // Reaping it means the manager is gone before a later test starts another one.
  waitpid(pid_, &status, 0);
}

// ---- a panel -------------------------------------------------------------------------------

namespace {

// The work area of the first desktop, as the window manager publishes it.
std::optional<stridewell_shell::Rect> published_work_area(Display* display) {
  const Atom workarea = XInternAtom(display, "_NET_WORKAREA", False);
  Atom type = 0;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  std::optional<stridewell_shell::Rect> area;
  // Reads four values from offset 0: x, y, width and height of the first desktop. A missing or
  // differently formatted property gives nullopt, which never equals a Rect.
  if (XGetWindowProperty(display, DefaultRootWindow(display), workarea, 0, 4, False, XA_CARDINAL, &type, &format,
                         &count, &after, &data) == Success &&
      data != nullptr && format == 32 && count == 4) {
    // Format-32 properties come as longs.
    const auto* v = reinterpret_cast<const long*>(data);
    area = stridewell_shell::Rect{static_cast<int>(v[0]), static_cast<int>(v[1]), static_cast<int>(v[2]),
                                  static_cast<int>(v[3])};
  }
  if (data != nullptr) XFree(data);
  return area;
}

}  // namespace

Panel::Panel(Edge edge, int thickness) {
  Display* display = XOpenDisplay(nullptr);
  display_ = display;
  if (display == nullptr) return;
  const stridewell_shell::Rect whole = screen();
  const bool top = edge == Edge::Top;
  // Example: Edge::Bottom with thickness 30 on a 1920x1080 screen gives rect {0,1050,1920,30} and
  // work area {0,0,1920,1050}.
  rect_ = {0, top ? 0 : whole.height - thickness, whole.width, thickness};
  work_area_ = {0, top ? thickness : 0, whole.width, whole.height - thickness};
  window_ = XCreateSimpleWindow(display, DefaultRootWindow(display), rect_.x, rect_.y,
                                static_cast<unsigned>(rect_.width), static_cast<unsigned>(rect_.height), 0, 0,
                                0x808080);
  const Atom dock = XInternAtom(display, "_NET_WM_WINDOW_TYPE_DOCK", False);
  XChangeProperty(display, window_, XInternAtom(display, "_NET_WM_WINDOW_TYPE", False), XA_ATOM, 32,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(&dock), 1);
  // left, right, top, bottom, then the first and last pixel each covers
  // along its edge (left and right start at 4, top at 8, bottom at 10).
  long strut[12] = {};
  // Index 3 is bottom and 11 is bottom_end_x, or 2 and 9 for the top edge. The start stays 0, so
  // the strut spans the full width.
  strut[top ? 2 : 3] = thickness;
  strut[top ? 9 : 11] = whole.width - 1;
  XChangeProperty(display, window_, XInternAtom(display, "_NET_WM_STRUT_PARTIAL", False), XA_CARDINAL, 32,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(strut), 12);
  // The older property takes only the first four values.
  XChangeProperty(display, window_, XInternAtom(display, "_NET_WM_STRUT", False), XA_CARDINAL, 32,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(strut), 4);
  XMapWindow(display, window_);
  XSync(display, False);
  // Stays false if the window manager does not honour the strut within 10 s.
  in_force_ = eventually([&] { return published_work_area(display) == work_area_; });
}

Panel::~Panel() {
  if (display_ == nullptr) return;
  auto* display = static_cast<Display*>(display_);
  XDestroyWindow(display, window_);
  // Until the window manager has given the edge back, a window placed next
  // would still keep clear of it.
  if (in_force_) eventually([&] { return published_work_area(display) == screen(); });
  XCloseDisplay(display);
}

// ---- another program's window -------------------------------------------------------

OtherWindow::OtherWindow() {
  Display* display = XOpenDisplay(nullptr);
  display_ = display;
  if (display == nullptr) return;
  window_ = XCreateSimpleWindow(display, DefaultRootWindow(display), 20, 20, 200, 150, 0, 0, 0);
  // Input is selected before mapping, so the MapNotify cannot arrive unseen.
  XSelectInput(display, window_, StructureNotifyMask);
  XMapRaised(display, window_);
  XEvent event{};
  do XNextEvent(display, &event);
  while (event.type != MapNotify);
  // Once mapped, the window asks for the focus as a click would.
  take_focus();
}

OtherWindow::~OtherWindow() {
  if (display_ == nullptr) return;
  auto* display = static_cast<Display*>(display_);
  XDestroyWindow(display, window_);
  XCloseDisplay(display);
}

void OtherWindow::take_focus() {
  auto* display = static_cast<Display*>(display_);
  if (display == nullptr) return;
  activate(display, window_);
}

}  // namespace swl_screen_test
