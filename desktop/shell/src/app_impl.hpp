#pragma once
// The shell's inner state, shared by the application, the page bridge and the
// facilities. Everything here but `states` is touched on the event-loop
// thread only.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "stridewell_shell/app.hpp"

namespace stridewell_shell {

struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct GFree {
  void operator()(gpointer p) const { g_free(p); }
};
using GCharPtr = std::unique_ptr<char, GFree>;

// The origin every page of the asset table is served from.
inline constexpr std::string_view kLocalOrigin = "stridewell://localhost";
inline constexpr std::string_view kScheme = "stridewell";

struct Listener {
  std::string event;
  double handler = 0;  // the page's own number for its handler function
};

// One configured window and the page in it.
struct PageWindow {
  App::Impl* app = nullptr;
  WindowConfig config;
  // GTK owns toplevel windows; these are cleared when the window is destroyed.
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  // The page now shown, as of its last committed load.
  PageOrigin origin = PageOrigin::Remote;
  std::string origin_url;
  // Counts committed loads: an answer meant for an earlier page is dropped.
  std::uint64_t generation = 0;
  std::map<std::uint64_t, Listener> listeners;
  // Whether the first show has set up the shadow, and whether client-side
  // decorations without a title bar carry it (see prepare_shadow in app.cpp).
  bool shadow_prepared = false;
  bool client_shadow = false;
  // Where the window was moved while hidden, applied again once it is shown.
  std::optional<std::pair<int, int>> hidden_move;
};

// Sets up the window's shadow before it is first shown; later calls do nothing.
void prepare_shadow(PageWindow& page);

struct StatusItem;  // the tray icon on the session bus (tray.cpp)

struct App::Impl {
  App* self = nullptr;
  Context context;
  CommandTable commands;
  std::function<void(App&)> setup;
  std::function<void(App&, WindowEvent&)> window_event;
  std::function<void(App&)> second_launch;
  std::function<void(App&, RunEvent&)> run_event;

  GObjectPtr<GtkApplication> gtk_app;
  GObjectPtr<WebKitWebContext> web_context;  // the context of every page window
  bool primary = true;
  int activations = 0;
  std::atomic<int> exit_code{0};
  bool quitting = false;

  std::vector<std::unique_ptr<PageWindow>> windows;
  std::uint64_t next_listener = 1;

  mutable std::mutex states_mutex;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states;

  // The tray icon's rectangle in physical pixels, as the positioner last
  // recorded it from a tray icon event; guarded by `positioner_mutex`.
  std::mutex positioner_mutex;
  std::optional<Rect> tray_rect;

  // The process's tray icon once created; it lives until the process ends.
  StatusItem* status_item = nullptr;

  PageWindow* find_window(std::string_view label);
};

// Moves the window's frame to (x, y), now or, while it is hidden, when it
// is next shown. On the event-loop thread.
void move_window(PageWindow& page, int x, int y);

// Asks to end the event loop: the run-event handler sees the request first
// and may refuse it. On the event-loop thread.
void request_exit(App::Impl& app, std::optional<int> code);

// Test builds: serves the test probe (test_probe.cpp) when SWL_TEST_PROBE is
// set. Release builds: nothing. On the event-loop thread.
void install_test_probe(App::Impl& app);

// Test builds: hands `reply` (the text the page would be given) to the probe
// call `id` and answers true when the probe sent that call. Release builds:
// false. On the event-loop thread.
bool take_probe_reply(double id, const std::string& reply);

// Ends the event loop with `code`, asking nobody. On the event-loop thread.
void quit_loop(App::Impl& app, int code);

// The origin of a page address: "stridewell://localhost" for the embedded
// page, "scheme://host[:port]" otherwise; empty when it has none.
std::string origin_of(const char* uri);

// Handles one message of a page: checks it against the grant, runs the
// facility or command it names, and answers it exactly once.
void dispatch_message(PageWindow& window, std::string_view message_json);

// Answers call `id` of the page in `window`, unless the page has changed
// since `generation`.
void reply(PageWindow& window, std::uint64_t generation, double id, const Answer& answer);

// The script that calls the page's global `function` with `number` and
// `text` as literals: globalThis.__stridewellEvent(3.0, "{\"n\":1}");
// Text that is not UTF-8 arrives with U+FFFD in place of each bad byte.
std::string page_call_script(std::string_view function, double number, std::string_view text);

// Calls the page's global `function` with `number` and `text`, without
// waiting for it.
void call_page(PageWindow& window, std::string_view function, double number, std::string_view text);

// Delivers `payload` to each listener of `event` in every window; the target
// label, when given, narrows that to one window.
void deliver_event(App::Impl& app, std::string_view event, const std::string& payload,
                   std::optional<std::string_view> target = std::nullopt);

// The shell facility `name`, run on the event-loop thread; nullopt when no
// facility of that name exists.
std::optional<Answer> call_facility(PageWindow& caller, std::string_view name, const swl_sync::json::Value& args);

}  // namespace stridewell_shell
