// The shell's own facilities that a page may call, under the grant: events,
// window and web-view queries, application and path queries, and the
// start-at-login query. The grant also lets through image, menu, resource
// and tray calls; the page uses none of them, so they have no handler and
// are answered "Command {} not found".

#include <cmath>
#include <cstdlib>
#include <functional>
#include <map>
#include <unistd.h>

#include "app_impl.hpp"
#include "path_queries.hpp"
#include "stridewell_shell/autostart.hpp"
#include "stridewell_shell/process.hpp"

#ifndef SWL_APP_VERSION
#error "SWL_APP_VERSION must be defined by the build"
#endif

namespace stridewell_shell {

namespace json = swl_sync::json;

namespace {

using Handler = std::function<Answer(PageWindow& caller, const json::Value& args)>;

// Wraps a JSON result as a successful answer; the handlers below that return a value go through
// it.
Answer ok(json::Value value) { return Json::of(value); }

// Builds the error text the argument checks share: invalid("path.join", "expected an object")
// gives "invalid args for `path.join`: expected an object".
std::unexpected<std::string> invalid(std::string_view name, const std::string& why) {
  return std::unexpected("invalid args for `" + std::string(name) + "`: " + why);
}

// Point and size objects with the keys the page reads; every caller passes values already
// multiplied into physical pixels.
json::Value xy(double x, double y) { return json::Value{{"x", x}, {"y", y}}; }
json::Value size_of(double width, double height) { return json::Value{{"width", width}, {"height", height}}; }

// ---- events ---------------------------------------------------------------

// Event names as the page's event helpers allow them.
bool valid_event_name(std::string_view name) {
  // An empty name is refused before the character scan.
  if (name.empty()) return false;
  for (const char c : name) {
    // Only ASCII letters, digits and - / : _ pass. "sync:done" is accepted, while "sync done"
    // fails at the space, and any non-ASCII byte fails too.
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                         c == '/' || c == ':' || c == '_';
    if (!allowed) return false;
  }
  return true;
}

// Reads the required text field "event" and validates it; both kinds of failure carry the
// facility's name, so the page sees which call was wrong.
std::expected<std::string, std::string> event_name(std::string_view facility, const json::Value& args) {
  auto name = json::req_text(args, "event");
  if (!name) return invalid(facility, name.error());
  if (!valid_event_name(*name)) return invalid(facility, "invalid event name `" + *name + "`");
  return *name;
}

// A missing "payload" is sent as the JSON text null; otherwise the value is serialized compactly,
// so listeners always receive JSON text.
std::string payload_of(const json::Value& args) {
  const auto it = args.find("payload");
  return it == args.end() ? std::string("null") : json::dump_compact(*it);
}

// Registers a listener on the calling window only. "handler" is a number the page uses to find its
// own callback, and it is stored as a double as given.
Answer listen(PageWindow& caller, const json::Value& args) {
  auto name = event_name("event.listen", args);
  if (!name) return std::unexpected(name.error());
  const auto handler = args.find("handler");
  if (handler == args.end() || !handler->is_number())
    return invalid("event.listen", "invalid type for `handler`: expected a number");
  // The counter lives on the app, not on the window, so ids are shared across all windows rather
  // than counted per window; post-increment makes the counter's current value the id that is
  // returned.
  const std::uint64_t id = caller.app->next_listener++;
  caller.listeners.emplace(id, Listener{*name, handler->get<double>()});
  return ok(id);
}

// Removes a listener only when the id exists on the calling window and its event name matches. An
// unknown id or a mismatched name is ignored and still answered null, so repeating an unlisten
// gives the same answer.
Answer unlisten(PageWindow& caller, const json::Value& args) {
  auto name = event_name("event.unlisten", args);
  if (!name) return std::unexpected(name.error());
  auto id = json::req_u64(args, "id");
  if (!id) return invalid("event.unlisten", id.error());
  const auto it = caller.listeners.find(*id);
  if (it != caller.listeners.end() && it->second.event == *name) caller.listeners.erase(it);
  return Json::null();
}

// Delivers without a target label, unlike emit_to below.
Answer emit(PageWindow& caller, const json::Value& args) {
  auto name = event_name("event.emit", args);
  if (!name) return std::unexpected(name.error());
  deliver_event(*caller.app, *name, payload_of(args));
  return Json::null();
}

// The target is either a bare label string or an object with a string "label", so "main" and
// {"label": "main"} name the same window; anything else, including a missing target, is refused.
Answer emit_to(PageWindow& caller, const json::Value& args) {
  auto name = event_name("event.emit_to", args);
  if (!name) return std::unexpected(name.error());
  const auto target = args.find("target");
  std::string label;
  if (target != args.end() && target->is_string()) {
    label = target->get<std::string>();
  } else if (target != args.end() && target->is_object() && target->contains("label") &&
             (*target)["label"].is_string()) {
    label = (*target)["label"].get<std::string>();
  } else {
    return invalid("event.emit_to", "invalid type for `target`: expected a window label");
  }
  deliver_event(*caller.app, *name, payload_of(args), label);
  return Json::null();
}

// ---- windows --------------------------------------------------------------

// The window a query is about: the one named by `label`, or the caller's.
std::expected<PageWindow*, std::string> target_window(PageWindow& caller, const json::Value& args) {
  auto label = json::opt_text(args, "label");
  // A "label" that is present but not text fails here, and its error is passed on without the
  // invalid-args prefix.
  if (!label) return std::unexpected(label.error());
  // Without a label the caller's own label is looked up, so a window queries itself by sending an
  // empty object.
  PageWindow* window = caller.app->find_window(label->value_or(caller.config.label));
  if (window == nullptr) return std::unexpected("window not found");
  return window;
}

using WindowQuery = std::function<json::Value(PageWindow&, GtkWindow*)>;

// Adapts a query on one window into a table handler: the target is resolved first, and the query
// receives the target's PageWindow, not the caller's, together with its GTK window.
Handler window_query(WindowQuery query) {
  return [query = std::move(query)](PageWindow& caller, const json::Value& args) -> Answer {
    auto window = target_window(caller, args);
    if (!window) return std::unexpected(window.error());
    return ok(query(**window, GTK_WINDOW((*window)->window)));
  };
}

// An integer factor such as 1 or 2; the queries below multiply logical GTK coordinates by it to
// answer in physical pixels.
int scale_of(GtkWindow* window) { return gtk_widget_get_scale_factor(GTK_WIDGET(window)); }

GdkWindowState state_of(GtkWindow* window) {
  // An unrealized window has no GdkWindow, and an empty state is reported for it, so the
  // always-on-top, fullscreen and minimized queries answer false.
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  return gdk != nullptr ? gdk_window_get_state(gdk) : static_cast<GdkWindowState>(0);
}

json::Value monitor_json(GdkMonitor* monitor) {
  // No monitor is answered as JSON null, which the monitor queries pass straight to the page.
  if (monitor == nullptr) return nullptr;
  // GDK gives monitor rectangles in logical pixels, and each is scaled by that monitor's own
  // factor: a 1920 × 1080 monitor at factor 2 is reported as 3840 × 2160.
  const int scale = gdk_monitor_get_scale_factor(monitor);
  GdkRectangle geometry{};
  GdkRectangle work{};
  gdk_monitor_get_geometry(monitor, &geometry);
  gdk_monitor_get_workarea(monitor, &work);
  // A monitor that reports no model gets a null name.
  const char* model = gdk_monitor_get_model(monitor);
  return json::Value{
      {"name", model != nullptr ? json::Value(model) : json::Value(nullptr)},
      {"position", xy(geometry.x * scale, geometry.y * scale)},
      {"size", size_of(geometry.width * scale, geometry.height * scale)},
      {"workArea",
       {{"position", xy(work.x * scale, work.y * scale)}, {"size", size_of(work.width * scale, work.height * scale)}}},
      {"scaleFactor", scale},
  };
}

GdkDisplay* display_of(GtkWindow* window) { return gtk_widget_get_display(GTK_WIDGET(window)); }

// Frame of the window in logical pixels; before it is first shown, its
// requested position and size.
GdkRectangle frame_of(GtkWindow* window) {
  GdkRectangle frame{};
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  if (gdk != nullptr) {
    // Once the window is realized, the extents include the frame the window manager draws around
    // it.
    gdk_window_get_frame_extents(gdk, &frame);
  } else {
    // When unrealized, GTK's requested position and size are used.
    gtk_window_get_position(window, &frame.x, &frame.y);
    gtk_window_get_size(window, &frame.width, &frame.height);
  }
  return frame;
}

// Top-left of the content area plus the window's size, in logical pixels; when realized, origin
// (100, 50) with a child allocated at (12, 12) gives (112, 62).
GdkRectangle inner_of(GtkWindow* window) {
  GdkRectangle inner{};
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  if (gdk != nullptr) {
    gdk_window_get_origin(gdk, &inner.x, &inner.y);
    // Client-side decorations (a shadow) lie inside the window: the content
    // starts where its child does.
    if (GtkWidget* child = gtk_bin_get_child(GTK_BIN(window))) {
      GtkAllocation allocation{};
      gtk_widget_get_allocation(child, &allocation);
      inner.x += allocation.x;
      inner.y += allocation.y;
    }
  } else {
    // When unrealized, the requested position is taken with no decoration offset.
    gtk_window_get_position(window, &inner.x, &inner.y);
  }
  // The size comes from GTK in both cases, so it excludes the frame.
  gtk_window_get_size(window, &inner.width, &inner.height);
  return inner;
}

// Answers "dark" when the application prefers a dark theme or the lowered theme name ends in
// "-dark" or ":dark"; "Adwaita-Dark" gives dark, and any other name gives light.
std::string theme_of(GtkWindow* window) {
  GtkSettings* settings = gtk_widget_get_settings(GTK_WIDGET(window));
  gboolean prefer_dark = FALSE;
  gchar* theme = nullptr;
  g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &theme, nullptr);
  // g_object_get hands back a copy of the theme name that the caller must free; the holder frees
  // it on return.
  GCharPtr owned(theme);
  std::string name = theme != nullptr ? theme : "";
  // ASCII-only lowering, adding 32 to each letter from A to Z.
  for (auto& c : name) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return prefer_dark || name.ends_with("-dark") || name.ends_with(":dark") ? "dark" : "light";
}

void add_window_queries(std::map<std::string, Handler, std::less<>>& table) {
  // Lists labels in the app's window order, leaving out entries whose GTK window is null.
  table["window.get_all_windows"] = [](PageWindow& caller, const json::Value&) -> Answer {
    json::Value labels = json::Value::array();
    for (const auto& window : caller.app->windows)
      if (window->window != nullptr) labels.push_back(window->config.label);
    return ok(labels);
  };
  table["window.title"] = window_query([](PageWindow&, GtkWindow* w) {
    const char* title = gtk_window_get_title(w);
    // A window with no title answers an empty string rather than null.
    return json::Value(title != nullptr ? title : "");
  });
  table["window.theme"] = window_query([](PageWindow&, GtkWindow* w) { return json::Value(theme_of(w)); });
  table["window.scale_factor"] = window_query([](PageWindow&, GtkWindow* w) { return json::Value(scale_of(w)); });
  table["window.inner_position"] = window_query([](PageWindow&, GtkWindow* w) {
    const auto r = inner_of(w);
    // Both coordinates use the target window's factor: logical (112, 62) at factor 2 gives (224,
    // 124).
    return xy(r.x * scale_of(w), r.y * scale_of(w));
  });
  table["window.outer_position"] = window_query([](PageWindow&, GtkWindow* w) {
    const auto r = frame_of(w);
    return xy(r.x * scale_of(w), r.y * scale_of(w));
  });
  table["window.inner_size"] = window_query([](PageWindow&, GtkWindow* w) {
    const auto r = inner_of(w);
    return size_of(r.width * scale_of(w), r.height * scale_of(w));
  });
  table["window.outer_size"] = window_query([](PageWindow&, GtkWindow* w) {
    const auto r = frame_of(w);
    return size_of(r.width * scale_of(w), r.height * scale_of(w));
  });
  table["window.is_focused"] =
      window_query([](PageWindow&, GtkWindow* w) { return json::Value(gtk_window_is_active(w) != FALSE); });
  table["window.is_visible"] =
      window_query([](PageWindow&, GtkWindow* w) { return json::Value(gtk_widget_get_visible(GTK_WIDGET(w)) != FALSE); });
  table["window.is_enabled"] = window_query(
      [](PageWindow&, GtkWindow* w) { return json::Value(gtk_widget_get_sensitive(GTK_WIDGET(w)) != FALSE); });
  // A window whose decorations only carry its shadow shows no title bar or frame.
  table["window.is_decorated"] = window_query(
      [](PageWindow& p, GtkWindow* w) { return json::Value(gtk_window_get_decorated(w) != FALSE && !p.client_shadow); });
  table["window.is_resizable"] =
      window_query([](PageWindow&, GtkWindow* w) { return json::Value(gtk_window_get_resizable(w) != FALSE); });
  // Maximizable and minimizable come from the window's configuration, not from GTK.
  table["window.is_maximizable"] =
      window_query([](PageWindow& p, GtkWindow*) { return json::Value(p.config.maximizable); });
  table["window.is_minimizable"] =
      window_query([](PageWindow& p, GtkWindow*) { return json::Value(p.config.minimizable); });
  table["window.is_closable"] =
      window_query([](PageWindow&, GtkWindow* w) { return json::Value(gtk_window_get_deletable(w) != FALSE); });
  table["window.is_always_on_top"] = window_query([](PageWindow&, GtkWindow* w) {
    return json::Value((state_of(w) & GDK_WINDOW_STATE_ABOVE) != 0);
  });
  table["window.is_fullscreen"] = window_query([](PageWindow&, GtkWindow* w) {
    return json::Value((state_of(w) & GDK_WINDOW_STATE_FULLSCREEN) != 0);
  });
  table["window.is_maximized"] =
      window_query([](PageWindow&, GtkWindow* w) { return json::Value(gtk_window_is_maximized(w) != FALSE); });
  table["window.is_minimized"] = window_query([](PageWindow&, GtkWindow* w) {
    return json::Value((state_of(w) & GDK_WINDOW_STATE_ICONIFIED) != 0);
  });
  table["window.current_monitor"] = window_query([](PageWindow&, GtkWindow* w) {
    // Finds the monitor holding the GdkWindow; if the window is unrealized or GDK names none, the
    // monitor under the frame's top-left corner is used instead.
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w));
    GdkDisplay* display = display_of(w);
    GdkMonitor* monitor = gdk != nullptr ? gdk_display_get_monitor_at_window(display, gdk) : nullptr;
    if (monitor == nullptr) {
      const auto r = frame_of(w);
      monitor = gdk_display_get_monitor_at_point(display, r.x, r.y);
    }
    return monitor_json(monitor);
  });
  table["window.primary_monitor"] = window_query([](PageWindow&, GtkWindow* w) {
    return monitor_json(gdk_display_get_primary_monitor(display_of(w)));
  });
  table["window.available_monitors"] = window_query([](PageWindow&, GtkWindow* w) {
    GdkDisplay* display = display_of(w);
    json::Value monitors = json::Value::array();
    // Monitors come in GDK's index order, and the list is empty when the display reports none.
    const int count = gdk_display_get_n_monitors(display);
    for (int i = 0; i < count; ++i) monitors.push_back(monitor_json(gdk_display_get_monitor(display, i)));
    return monitors;
  });
  table["window.monitor_from_point"] = [](PageWindow& caller, const json::Value& args) -> Answer {
    auto window = target_window(caller, args);
    if (!window) return std::unexpected(window.error());
    const auto x = args.find("x");
    const auto y = args.find("y");
    if (x == args.end() || y == args.end() || !x->is_number() || !y->is_number())
      return invalid("window.monitor_from_point", "`x` and `y` must be numbers");
    GtkWindow* w = GTK_WINDOW((*window)->window);
    const int scale = scale_of(w);
    GdkDisplay* display = display_of(w);
    // x and y arrive in physical pixels and are divided by the target window's factor for every
    // monitor, then floored: x = 3841 at factor 2 becomes 1920.
    const int lx = static_cast<int>(std::floor(x->get<double>() / scale));
    const int ly = static_cast<int>(std::floor(y->get<double>() / scale));
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
      GdkMonitor* monitor = gdk_display_get_monitor(display, i);
      GdkRectangle geometry{};
      gdk_monitor_get_geometry(monitor, &geometry);
      // Right and bottom edges are exclusive, so a point on a shared edge belongs to the monitor
      // that starts there; the first monitor holding the point is answered, and a point on none
      // gives null.
      if (lx >= geometry.x && lx < geometry.x + geometry.width && ly >= geometry.y && ly < geometry.y + geometry.height)
        return ok(monitor_json(monitor));
    }
    return ok(nullptr);
  };
  table["window.cursor_position"] = window_query([](PageWindow&, GtkWindow* w) {
    // With no seat or no pointer the position stays (0, 0).
    GdkSeat* seat = gdk_display_get_default_seat(display_of(w));
    GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
    int x = 0;
    int y = 0;
    if (pointer != nullptr) gdk_device_get_position(pointer, nullptr, &x, &y);
    return xy(x * scale_of(w), y * scale_of(w));
  });
  // Names of the window in the mobile systems' own window models.
  for (const auto* name : {"window.activity_name", "window.scene_identifier"}) {
    // Always refused, with an error naming the platform.
    table[name] = [](PageWindow&, const json::Value&) -> Answer {
      return std::unexpected(std::string("not available on Linux"));
    };
  }
  // Sent by the page's drag-region handling on a double click; it changes
  // nothing for a window that may not be maximized.
  table["window.internal_toggle_maximize"] = [](PageWindow& caller, const json::Value& args) -> Answer {
    auto window = target_window(caller, args);
    if (!window) return std::unexpected(window.error());
    const WindowConfig& config = (*window)->config;
    GtkWindow* w = GTK_WINDOW((*window)->window);
    // Both maximizable and resizable must be set; otherwise the call is answered null and the
    // window is left as it is.
    if (config.maximizable && config.resizable) {
      // Toggles against the current state: a maximized window is restored, and any other is
      // maximized.
      if (gtk_window_is_maximized(w)) gtk_window_unmaximize(w);
      else gtk_window_maximize(w);
    }
    return Json::null();
  };
}

// ---- web views --------------------------------------------------------------

void add_webview_queries(std::map<std::string, Handler, std::less<>>& table) {
  // Each window with a view gives one entry, whose web-view label and window label are both the
  // window's label.
  table["webview.get_all_webviews"] = [](PageWindow& caller, const json::Value&) -> Answer {
    json::Value views = json::Value::array();
    for (const auto& window : caller.app->windows)
      if (window->view != nullptr)
        views.push_back({{"label", window->config.label}, {"windowLabel", window->config.label}});
    return ok(views);
  };
  table["webview.position"] = window_query([](PageWindow& p, GtkWindow* w) {
    GtkAllocation a{};
    // The allocation gives the view's place in its window in logical pixels, scaled to physical
    // like the window queries.
    gtk_widget_get_allocation(GTK_WIDGET(p.view), &a);
    return xy(a.x * scale_of(w), a.y * scale_of(w));
  });
  table["webview.size"] = window_query([](PageWindow& p, GtkWindow* w) {
    GtkAllocation a{};
    gtk_widget_get_allocation(GTK_WIDGET(p.view), &a);
    // Before the first allocation GTK reports 1 × 1; the window's size holds.
    if (a.width <= 1 && a.height <= 1) gtk_window_get_size(w, &a.width, &a.height);
    return size_of(a.width * scale_of(w), a.height * scale_of(w));
  });
  // Developer tools are off in this program: the toggle does nothing.
  table["webview.internal_toggle_devtools"] = [](PageWindow&, const json::Value&) -> Answer { return Json::null(); };
}

// ---- the application --------------------------------------------------------

void add_app_queries(std::map<std::string, Handler, std::less<>>& table) {
  // The name comes from the package; the version and identifier come from the configuration.
  table["app.name"] = [](PageWindow& c, const json::Value&) { return ok(c.app->context.package.name); };
  table["app.version"] = [](PageWindow& c, const json::Value&) { return ok(c.app->context.config.version); };
  table["app.identifier"] = [](PageWindow& c, const json::Value&) { return ok(c.app->context.config.identifier); };
  table["app.bundle_type"] = [](PageWindow&, const json::Value&) {
    // Answers "appimage" only when process::appimage() is true, and null in every other case.
    return ok(process::appimage() ? json::Value("appimage") : json::Value(nullptr));
  };
  // The build must define this macro; the #error above stops compilation otherwise.
  table["app.shell_version"] = [](PageWindow&, const json::Value&) { return ok(SWL_APP_VERSION); };
  // Always true.
  table["app.supports_multiple_windows"] = [](PageWindow&, const json::Value&) { return ok(true); };
}

// ---- paths ------------------------------------------------------------------

std::expected<std::vector<std::string>, std::string> path_list(std::string_view facility, const json::Value& args) {
  // "paths" must be a list. An empty list gives an empty vector, and the first entry that is not
  // text fails the whole call.
  const auto paths = args.find("paths");
  if (paths == args.end() || !paths->is_array()) return invalid(facility, "invalid type for `paths`: expected a list");
  std::vector<std::string> out;
  for (const auto& p : *paths) {
    auto text = json::as_text(p, "paths");
    if (!text) return invalid(facility, text.error());
    out.push_back(std::move(*text));
  }
  return out;
}

std::expected<std::string, std::string> standard_directory(const App::Impl& app, std::string_view name) {
  // A special folder may be unset on a system, and then the lookup is an error rather than an
  // empty path.
  const auto special = [](GUserDirectory which) -> std::expected<std::string, std::string> {
    const char* dir = g_get_user_special_dir(which);
    if (dir == nullptr) return std::unexpected(std::string("the system names no such folder"));
    return std::string(dir);
  };
  const std::string& id = app.context.config.identifier;
  // Each supported name maps to one GLib user directory; "data" and "localData" share one, as do
  // "appData" and "appLocalData".
  if (name == "home") return std::string(g_get_home_dir());
  if (name == "config") return std::string(g_get_user_config_dir());
  if (name == "data" || name == "localData") return std::string(g_get_user_data_dir());
  if (name == "cache") return std::string(g_get_user_cache_dir());
  if (name == "runtime") return std::string(g_get_user_runtime_dir());
  if (name == "temp") return std::string(g_get_tmp_dir());
  if (name == "desktop") return special(G_USER_DIRECTORY_DESKTOP);
  if (name == "document") return special(G_USER_DIRECTORY_DOCUMENTS);
  if (name == "download") return special(G_USER_DIRECTORY_DOWNLOAD);
  if (name == "picture") return special(G_USER_DIRECTORY_PICTURES);
  if (name == "audio") return special(G_USER_DIRECTORY_MUSIC);
  if (name == "video") return special(G_USER_DIRECTORY_VIDEOS);
  if (name == "public") return special(G_USER_DIRECTORY_PUBLIC_SHARE);
  if (name == "template") return special(G_USER_DIRECTORY_TEMPLATES);
  // App folders append the configured identifier to the base: identifier "id" under config dir
  // "/home/u/.config" gives "/home/u/.config/id".
  if (name == "appConfig") return std::string(g_get_user_config_dir()) + "/" + id;
  if (name == "appData" || name == "appLocalData") return std::string(g_get_user_data_dir()) + "/" + id;
  if (name == "appCache") return std::string(g_get_user_cache_dir()) + "/" + id;
  // An unknown name fails with an error that, like the special-folder error, reaches the page
  // without the invalid-args prefix.
  return std::unexpected("unknown directory `" + std::string(name) + "`");
}

void add_path_queries(std::map<std::string, Handler, std::less<>>& table) {
  namespace pq = path_queries;
  // Builds handlers that need a required text "path"; the facility name is copied into the lambda,
  // so the handler owns it.
  const auto one_path = [](std::string_view facility, auto fn) -> Handler {
    return [facility = std::string(facility), fn](PageWindow&, const json::Value& args) -> Answer {
      auto path = json::req_text(args, "path");
      if (!path) return invalid(facility, path.error());
      return fn(*path, args);
    };
  };
  table["path.resolve_directory"] = [](PageWindow& caller, const json::Value& args) -> Answer {
    auto name = json::req_text(args, "directory");
    if (!name) return invalid("path.resolve_directory", name.error());
    auto sub = json::opt_text(args, "path");
    if (!sub) return invalid("path.resolve_directory", sub.error());
    auto dir = standard_directory(*caller.app, *name);
    if (!dir) return std::unexpected(dir.error());
    // With "path" given, the result is the directory joined with it; without it, the directory is
    // only normalized.
    return ok(sub->has_value() ? pq::join({*dir, **sub}) : pq::normalize(*dir));
  };
  table["path.resolve"] = [](PageWindow&, const json::Value& args) -> Answer {
    auto parts = path_list("path.resolve", args);
    if (!parts) return std::unexpected(parts.error());
    // Relative parts resolve against the process's working directory; the holder frees GLib's
    // string.
    GCharPtr cwd(g_get_current_dir());
    return ok(pq::resolve(*parts, cwd.get()));
  };
  table["path.join"] = [](PageWindow&, const json::Value& args) -> Answer {
    auto parts = path_list("path.join", args);
    if (!parts) return std::unexpected(parts.error());
    return ok(pq::join(*parts));
  };
  table["path.normalize"] =
      one_path("path.normalize", [](const std::string& p, const json::Value&) { return ok(pq::normalize(p)); });
  table["path.dirname"] =
      one_path("path.dirname", [](const std::string& p, const json::Value&) { return ok(pq::dirname(p)); });
  table["path.extname"] = one_path("path.extname", [](const std::string& p, const json::Value&) -> Answer {
    auto ext = pq::extname(p);
    if (!ext) return std::unexpected(ext.error());
    return ok(*ext);
  });
  table["path.basename"] = one_path("path.basename", [](const std::string& p, const json::Value& args) -> Answer {
    // "ext" is optional, but a value that is present and not text is refused.
    auto ext = json::opt_text(args, "ext");
    if (!ext) return invalid("path.basename", ext.error());
    return ok(pq::basename(p, *ext));
  });
  table["path.is_absolute"] =
      one_path("path.is_absolute", [](const std::string& p, const json::Value&) { return ok(pq::is_absolute(p)); });
}

const std::map<std::string, Handler, std::less<>>& facilities() {
  // Built once, on the first call, and never freed, so the table stays valid for calls until the
  // process ends; C++ runs this initializer only once, even when first calls are concurrent.
  static const auto* table = [] {
    auto* t = new std::map<std::string, Handler, std::less<>>;
    (*t)["event.listen"] = listen;
    (*t)["event.unlisten"] = unlisten;
    (*t)["event.emit"] = emit;
    (*t)["event.emit_to"] = emit_to;
    add_window_queries(*t);
    add_webview_queries(*t);
    add_app_queries(*t);
    add_path_queries(*t);
    (*t)["autostart.is_enabled"] = [](PageWindow& caller, const json::Value&) -> Answer {
      // Reads the start-at-login state of the entry named after the package.
      return ok(autostart::is_enabled(autostart::current(caller.app->context.package.name)));
    };
    return t;
  }();
  return *table;
}

}  // namespace

std::optional<Answer> call_facility(PageWindow& caller, std::string_view name, const json::Value& args) {
  // std::less<> lets the string_view name be looked up without building a string.
  const auto& table = facilities();
  const auto it = table.find(name);
  // A name with no handler gives no answer at all, so the caller can treat it as not found. This
  // check comes before the argument check, so an unknown name never reports bad arguments.
  if (it == table.end()) return std::nullopt;
  // Arguments must be a JSON object; anything else, null included, is refused as "invalid args for
  // `name`: expected an object".
  if (!args.is_object()) return invalid(name, "expected an object");
  return it->second(caller, args);
}

}  // namespace stridewell_shell
