/*
 * Answers questions about the X display from outside the programs on it: a PNG of the whole
 * screen, and, for a top-level window found by its _NET_WM_PID and its title, whether it is
 * viewable, its WM_CLASS, a WM_DELETE_WINDOW close request, and how long it takes to map. Most
 * calls share one connection opened on first use, while time_to_map opens its own so that only it
 * reads the StructureNotify events it selects. Requests about another process's windows run inside
 * an ErrorTrap, so a window that vanishes mid-query gives nullopt or false instead of ending the
 * test program.
 */
#include "x_windows.hpp"

#include <poll.h>

#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <gdk-pixbuf/gdk-pixbuf.h>

// Last: Xlib defines macros (Bool, Status, None) that clash with other names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace swl_x_test {

namespace {

// Opened once, at the first call, and kept for the life of the process; when $DISPLAY can't be
// opened it stays null and every caller returns false or nullopt.
Display* own_display() {
  static Display* display = XOpenDisplay(nullptr);
  return display;
}

// Another process's window can go away between two requests about it, and
// Xlib's default handler ends the whole test program on the error that
// follows. While an ErrorTrap lives, errors are counted instead: a request
// about a window that is gone fails like one about no window.
int trapped_errors = 0;

// Xlib ignores the return value; the error is only counted, and the failed request gives its
// caller's usual failure result.
int count_error(Display*, XErrorEvent*) {
  ++trapped_errors;
  return 0;
}

class ErrorTrap {
 public:
  // XSync before the swap hands errors of earlier requests to the previous handler, so the count
  // covers only requests made under this trap.
  explicit ErrorTrap(Display* display) : display_(display), lock_(mutex()) {
    XSync(display_, False);
    trapped_errors = 0;
    previous_ = XSetErrorHandler(count_error);
  }
  ErrorTrap(const ErrorTrap&) = delete;
  ErrorTrap& operator=(const ErrorTrap&) = delete;
  // The errors of the requests sent so far are in once this returns.
  bool any() {
    XSync(display_, False);
    return trapped_errors != 0;
  }
  // XSync before restoring, so errors of requests sent under the trap still reach count_error
  // rather than the default handler.
  ~ErrorTrap() {
    XSync(display_, False);
    XSetErrorHandler(previous_);
  }

 private:
  // The handler is one for the whole process.
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  // Declared before previous_, so construction takes the lock before the handler is swapped, and
  // destruction releases it after the destructor body has restored the handler.
  Display* display_;
  std::lock_guard<std::mutex> lock_;
  XErrorHandler previous_ = nullptr;
};

std::optional<unsigned long> window_pid(Display* display, ::Window window) {
  // Atoms belong to the server, so the one interned on the first connection also serves the other
  // connection to the same $DISPLAY.
  static const Atom pid_atom = XInternAtom(display, "_NET_WM_PID", False);
  Atom type = 0;
  int format = 0;
  unsigned long count = 0;
  unsigned long left = 0;
  unsigned char* data = nullptr;
  // Asks for one 32-bit unit of the property as CARDINAL; a failed request, or one that hands back
  // no data, yields no pid.
  if (XGetWindowProperty(display, window, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &left, &data) !=
          Success ||
      data == nullptr)
    return std::nullopt;
  std::optional<unsigned long> pid;
  // With format 32 Xlib returns each item as a C long, so the value is read as unsigned long
  // rather than as 32 bits.
  if (count == 1 && format == 32) pid = *reinterpret_cast<unsigned long*>(data);
  XFree(data);
  return pid;
}

// The top-level window of `pid` titled `title`, searched from the root down
// two levels (a window manager puts a frame around it).
std::optional<::Window> window_of(Display* display, pid_t pid, std::string_view title) {
  const std::string wanted(title);
  // Held in a std::function so that the lambda can call itself.
  std::function<std::optional<::Window>(::Window, int)> search = [&](::Window parent,
                                                                      int depth) -> std::optional<::Window> {
    ::Window root = 0;
    ::Window up = 0;
    ::Window* children = nullptr;
    unsigned int count = 0;
    // XQueryTree returns 0 when the parent can't be queried, for example because it has gone; that
    // branch then has no match.
    if (XQueryTree(display, parent, &root, &up, &children, &count) == 0) return std::nullopt;
    std::optional<::Window> found;
    // Each child is checked itself, then its own children, and the loop stops at the first match.
    for (unsigned int i = 0; i < count && !found; ++i) {
      char* name = nullptr;
      if (window_pid(display, children[i]) == static_cast<unsigned long>(pid) &&
          XFetchName(display, children[i], &name) != 0 && name != nullptr) {
        if (wanted == name) found = children[i];
      }
      if (name != nullptr) XFree(name);
      if (!found && depth > 0) found = search(children[i], depth - 1);
    }
    if (children != nullptr) XFree(children);
    return found;
  };
  // Depth 1 covers the root's children and their children: the window manager's frame and the
  // client window inside it.
  return search(DefaultRootWindow(display), 1);
}

}  // namespace

bool screenshot(const std::filesystem::path& png) {
  Display* display = own_display();
  if (display == nullptr) return false;
  ErrorTrap trap(display);
  const ::Window root = DefaultRootWindow(display);
  XWindowAttributes attributes{};
  if (XGetWindowAttributes(display, root, &attributes) == 0) return false;
  XImage* image = XGetImage(display, root, 0, 0, static_cast<unsigned>(attributes.width),
                            static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
  if (image == nullptr) return false;
  const int width = attributes.width;
  const int height = attributes.height;
  // RGB without alpha, 8 bits per channel; a row may be longer than width * 3 bytes, so each row
  // is addressed by the stride.
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, width, height);
  if (pixbuf != nullptr) {
    guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        const unsigned long pixel = XGetPixel(image, x, y);
        guchar* out = pixels + y * stride + x * 3;
        // Each channel is masked, then shifted down by its mask's trailing zero bits: with
        // red_mask 0xff0000 (16 zeros) and pixel 0x336699, red is 0x33.
        out[0] = static_cast<guchar>((pixel & image->red_mask) >> __builtin_ctzl(image->red_mask));
        out[1] = static_cast<guchar>((pixel & image->green_mask) >> __builtin_ctzl(image->green_mask));
        out[2] = static_cast<guchar>((pixel & image->blue_mask) >> __builtin_ctzl(image->blue_mask));
      }
    }
  }
  // Freed before the pixbuf check, so the image is released on both paths.
  XDestroyImage(image);
  if (pixbuf == nullptr) return false;
  const bool saved = gdk_pixbuf_save(pixbuf, png.c_str(), "png", nullptr, nullptr) != FALSE;
  g_object_unref(pixbuf);
  return saved;
}

std::optional<bool> window_shown(pid_t pid, std::string_view title) {
  Display* display = own_display();
  if (display == nullptr) return std::nullopt;
  ErrorTrap trap(display);
  const auto window = window_of(display, pid, title);
  if (!window) return std::nullopt;
  XWindowAttributes attributes{};
  if (XGetWindowAttributes(display, *window, &attributes) == 0) return std::nullopt;
  // IsViewable means mapped with every ancestor mapped; unmapped or unviewable windows give false.
  return attributes.map_state == IsViewable;
}

std::optional<WindowClass> window_class(pid_t pid, std::string_view title) {
  Display* display = own_display();
  if (display == nullptr) return std::nullopt;
  XSync(display, False);
  const auto window = window_of(display, pid, title);
  if (!window) return std::nullopt;
  XClassHint hint{};
  if (XGetClassHint(display, *window, &hint) == 0) return std::nullopt;
  // A missing string becomes empty, and each string is freed on its own.
  WindowClass found{hint.res_name != nullptr ? hint.res_name : "", hint.res_class != nullptr ? hint.res_class : ""};
  if (hint.res_name != nullptr) XFree(hint.res_name);
  if (hint.res_class != nullptr) XFree(hint.res_class);
  return found;
}

bool request_close(pid_t pid, std::string_view title) {
  Display* display = own_display();
  if (display == nullptr) return false;
  std::optional<::Window> window;
  {
    ErrorTrap trap(display);
    window = window_of(display, pid, title);
  }
  return window && request_close(*window);
}

bool request_close(unsigned long window) {
  Display* display = own_display();
  if (display == nullptr) return false;
  ErrorTrap trap(display);
  XEvent event{};
  // The ICCCM close request a window manager sends: WM_PROTOCOLS carrying WM_DELETE_WINDOW and a
  // timestamp; with no event mask, X delivers it to the client that created the window.
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  const bool sent = XSendEvent(display, window, False, NoEventMask, &event) != 0;
  // XSendEvent's nonzero return does not show that the window exists; any() syncs, so a BadWindow
  // for a vanished window is counted before the answer.
  return sent && !trap.any();
}

std::optional<std::chrono::microseconds> time_to_map(pid_t pid, std::string_view title,
                                                     const std::function<void()>& trigger,
                                                     std::chrono::milliseconds limit) {
  // A connection of its own, so the events it selects reach only it.
  const std::unique_ptr<Display, int (*)(Display*)> display(XOpenDisplay(nullptr), XCloseDisplay);
  if (!display) return std::nullopt;
  std::optional<::Window> window;
  {
    ErrorTrap trap(display.get());
    window = window_of(display.get(), pid, title);
    // Selected before trigger runs, so a MapNotify can't arrive unseen; any() catches a window
    // that vanished between the search and the selection.
    if (window) XSelectInput(display.get(), *window, StructureNotifyMask);
    if (trap.any()) return std::nullopt;
  }
  if (!window) return std::nullopt;
  // The clock starts before trigger, so the measured time includes running it.
  const auto from = std::chrono::steady_clock::now();
  const auto until = from + limit;
  trigger();
  while (true) {
    // Queued events are drained first; any event other than this window's MapNotify is dropped.
    while (XPending(display.get()) > 0) {
      XEvent event{};
      XNextEvent(display.get(), &event);
      if (event.type == MapNotify && event.xmap.window == *window)
        return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - from);
    }
    // The remaining time is floored to whole milliseconds; with under 1 ms left the wait ends with
    // nullopt.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd connection{ConnectionNumber(display.get()), POLLIN, 0};
    // Waits until the connection's socket has data or the time runs out; the result is ignored
    // because the loop checks XPending and the clock again.
    poll(&connection, 1, static_cast<int>(left.count()));
  }
}

}  // namespace swl_x_test
