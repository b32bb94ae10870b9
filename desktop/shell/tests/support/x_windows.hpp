#pragma once
// The X display of $DISPLAY as a test sees it from outside any program: a
// picture of the screen, and a top-level window found by its owner's process
// and its title. Nothing here links the toolkit's widgets; a test of another
// process's windows uses only this.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace swl_x_test {

// Saves the whole screen as a PNG file, for a person to look at what is
// shown; false when it can't.
bool screenshot(const std::filesystem::path& png);

// Whether the top-level window of process `pid` titled `title` is on
// screen; nullopt while the process has no such window.
std::optional<bool> window_shown(pid_t pid, std::string_view title);

// That window's WM_CLASS: its instance name and its class; nullopt while the
// process has no such window or it carries none.
struct WindowClass {
  std::string name;
  std::string klass;
  bool operator==(const WindowClass&) const = default;
  friend std::ostream& operator<<(std::ostream& out, const WindowClass& c) {
    return out << '"' << c.name << "\", \"" << c.klass << '"';
  }
};
std::optional<WindowClass> window_class(pid_t pid, std::string_view title);

// Sends that window the window manager's close request (WM_DELETE_WINDOW);
// false when there is no such window or the request could not be sent.
bool request_close(pid_t pid, std::string_view title);

// Sends the close request to the window with X id `window`; false when
// there is no such window (any more).
bool request_close(unsigned long window);

// Runs `trigger` and answers how long that window then took to be mapped
// (its MapNotify), waiting up to `limit`; nullopt when there is no such
// window or it did not map in time. The window is hidden when it is called.
std::optional<std::chrono::microseconds> time_to_map(pid_t pid, std::string_view title,
                                                     const std::function<void()>& trigger,
                                                     std::chrono::milliseconds limit);

}  // namespace swl_x_test
