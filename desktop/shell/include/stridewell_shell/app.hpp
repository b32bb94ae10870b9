#pragma once
// The application shell: one GTK application holding the configured windows,
// each showing the embedded page in a web view. The program registers its
// commands and hooks on a Builder, builds the App from the context, and runs
// the event loop; it never calls GTK itself.
//
//   stridewell_shell::Builder builder;
//   builder.setup([](App& app) { app.manage(std::make_shared<Notifier>()); })
//       .commands(std::move(table));
//   auto app = std::move(builder).build(std::move(context));
//   if (!app) { std::fprintf(stderr, "%s\n", app.error().c_str()); return 101; }
//   return (*app)->run();

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>

#include "stridewell_shell/commands.hpp"
#include "stridewell_shell/context.hpp"

namespace stridewell_shell {

class App;

struct WindowEvent {
  enum class Kind {
    CloseRequested,  // the user or the window manager asks to close it
    FocusChanged,    // `focused` tells which way
  };
  Kind kind = Kind::CloseRequested;
  std::string label;
  bool focused = false;
  // Keeps the window after a close request; otherwise it is destroyed.
  void prevent_close() { close_prevented = true; }
  bool close_prevented = false;
};

// A rectangle on the desktop.
struct Rect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool operator==(const Rect&) const = default;
};

struct RunEvent {
  enum class Kind {
    // App::exit() was called (`code` holds its code), or the last window was
    // destroyed (`code` is absent).
    ExitRequested,
  };
  Kind kind = Kind::ExitRequested;
  std::optional<int> code;
  // Keeps the event loop running.
  void prevent_exit() { exit_prevented = true; }
  bool exit_prevented = false;
};

// A window found by its label. Usable from any thread: each call is carried
// out on the event-loop thread, and the caller waits for it. Once the window
// is gone every call does nothing and is_visible answers false.
class Window {
 public:
  const std::string& label() const { return label_; }
  bool is_visible() const;
  void show() const;
  void hide() const;
  void unminimize() const;
  void set_focus() const;
  // Moves the window's frame to (x, y) in the desktop's logical pixels.
  void move_to(int x, int y) const;
  struct Size {
    int width = 0;
    int height = 0;
  };
  // The frame's size in logical pixels.
  std::optional<Size> outer_size() const;
  // The geometry, in logical pixels, of the monitor that holds the window
  // (before it is first shown: the one at its requested position).
  std::optional<Rect> monitor() const;
  // That monitor's work area, in logical pixels: its geometry less the edges
  // that panels and docks reserve, as the window manager publishes it.
  std::optional<Rect> work_area() const;

 private:
  friend class App;
  Window(App& app, std::string label) : app_(&app), label_(std::move(label)) {}
  App* app_;
  std::string label_;
};

class Builder {
 public:
  // Runs once on the event-loop thread when the application starts, after the
  // windows are created and before any other event is handled.
  Builder& setup(std::function<void(App&)> step);
  // Close requests and focus changes of every window, on the event-loop thread.
  Builder& on_window_event(std::function<void(App&, WindowEvent&)> handler);
  // A second launch of the program hands over to this one and ends; this runs
  // here, on the event-loop thread, each time that happens.
  Builder& on_second_launch(std::function<void(App&)> hook);
  // Exit requests, on the event-loop thread, before the loop ends; the
  // handler may keep it running.
  Builder& on_run_event(std::function<void(App&, RunEvent&)> handler);
  Builder& commands(CommandTable table);

  // Opens the display and claims the configured identifier on the session
  // bus. The App lives until the process ends (threads the program starts may
  // use it to the last moment), so it is never destroyed.
  std::expected<App*, std::string> build(Context context) &&;

 private:
  std::function<void(App&)> setup_;
  std::function<void(App&, WindowEvent&)> window_event_;
  std::function<void(App&)> second_launch_;
  std::function<void(App&, RunEvent&)> run_event_;
  CommandTable commands_;
};

class App {
 public:
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Runs the event loop on the calling thread until exit() and answers its
  // code. When another instance already runs, hands over to it (it sees a
  // second launch) and answers 0 at once. The command line is not passed to
  // GLib: the program reads its own flags (such as `--hidden`).
  int run();

  // Asks to end the event loop with `code` (an exit request the run-event
  // handler sees first); run() then answers `code`. From any thread.
  void exit(int code);

  // True when this process is the running instance, false when run() would
  // hand over to another one.
  bool is_primary() const;

  // Shared objects, held by type until the process ends; from any thread.
  template <class T>
  void manage(std::shared_ptr<T> object) {
    manage_erased(typeid(T), std::move(object));
  }
  // The object of type T, or null when none was registered.
  template <class T>
  T* try_state() const {
    return static_cast<T*>(find_erased(typeid(T)));
  }
  // The object of type T; a missing one is a fault in the program and ends it.
  template <class T>
  T& state() const {
    return *static_cast<T*>(require_erased(typeid(T)));
  }

  // Sends `payload` to every listener of `event` in every window's page, in
  // the order of the calls. From any thread; never waits for the event loop.
  void emit(std::string_view event, Json payload);

  // The window with this label, if it exists.
  std::optional<Window> window(std::string_view label);

  const Context& context() const;

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  friend class Builder;
  explicit App(std::unique_ptr<Impl> impl);
  ~App();
  void manage_erased(std::type_index type, std::shared_ptr<void> object);
  void* find_erased(std::type_index type) const;
  void* require_erased(std::type_index type) const;

  std::unique_ptr<Impl> impl_;
};

}  // namespace stridewell_shell
