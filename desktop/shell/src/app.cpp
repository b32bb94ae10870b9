#include "stridewell_shell/app.hpp"

#include <sys/prctl.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "app_impl.hpp"
#include "main_queue.hpp"
#include "workarounds.hpp"
#include "stridewell_shell/main_thread.hpp"

namespace stridewell_shell {
namespace {

struct GErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
struct GBytesUnref {
  void operator()(GBytes* bytes) const { g_bytes_unref(bytes); }
};

// ---- serving the page ----------------------------------------------------

void serve(WebKitURISchemeRequest* request, gpointer data) {
  auto& app = *static_cast<App::Impl*>(data);
  const std::string origin = origin_of(webkit_uri_scheme_request_get_uri(request));
  if (origin != kLocalOrigin || app.context.assets == nullptr) {
    const std::unique_ptr<GError, GErrorFree> error(
        g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such page"));
    webkit_uri_scheme_request_finish_error(request, error.get());
    return;
  }
  // WebKit hands over the path still percent-encoded; serve_asset decodes it.
  AssetResponse answer = serve_asset(*app.context.assets, webkit_uri_scheme_request_get_path(request),
                                     app.context.config.content_security_policy);
  auto* body = new std::string(std::move(answer.body));
  const std::unique_ptr<GBytes, GBytesUnref> bytes(g_bytes_new_with_free_func(
      body->data(), body->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, body));
  GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes.get()));
  const auto length = static_cast<gint64>(g_bytes_get_size(bytes.get()));
  GObjectPtr<WebKitURISchemeResponse> response(webkit_uri_scheme_response_new(stream.get(), length));
  webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(answer.status), nullptr);
  webkit_uri_scheme_response_set_content_type(response.get(), answer.content_type.c_str());
  // Setting the headers replaces the content type set above, so it goes into
  // the headers as well: a stylesheet that arrives without one has no rules.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", answer.content_type.c_str());
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", std::string(kLocalOrigin).c_str());
  if (!answer.policy.empty()) soup_message_headers_append(headers, "Content-Security-Policy", answer.policy.c_str());
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// ---- the web view's signals ----------------------------------------------

void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto& window = *static_cast<PageWindow*>(data);
  // WebKit turns the posted object into JSON in its own script context; the
  // text is then read with our strict reader.
  GCharPtr text(jsc_value_to_json(webkit_javascript_result_get_js_value(result), 0));
  if (!text) return;
  dispatch_message(window, text.get());
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      // The web view shows the embedded page and nothing else.
      if (origin_of(uri) != kLocalOrigin) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      return FALSE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      webkit_policy_decision_ignore(decision);
      return TRUE;
    default:
      return FALSE;
  }
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

bool is_editing_action(WebKitContextMenuAction action) {
  switch (action) {
    case WEBKIT_CONTEXT_MENU_ACTION_CUT:
    case WEBKIT_CONTEXT_MENU_ACTION_COPY:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT:
    case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
    case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
      return true;
    default:
      return false;
  }
}

// The web view's own menu offers Back, Forward, Stop and Reload, but the page
// has no history and a reload drops its state. What stays is editing, where
// the page lets text be typed (its inputs) or text is selected (such as the
// link line): the editing items alone, and no menu anywhere else.
gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult* hit, gpointer) {
  if (!webkit_hit_test_result_context_is_editable(hit) && !webkit_hit_test_result_context_is_selection(hit))
    return TRUE;
  std::vector<WebKitContextMenuItem*> others;
  for (GList* it = webkit_context_menu_get_items(menu); it != nullptr; it = it->next) {
    auto* item = WEBKIT_CONTEXT_MENU_ITEM(it->data);
    if (!is_editing_action(webkit_context_menu_item_get_stock_action(item))) others.push_back(item);
  }
  for (auto* item : others) webkit_context_menu_remove(menu, item);
  return webkit_context_menu_get_n_items(menu) == 0 ? TRUE : FALSE;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  if (event != WEBKIT_LOAD_COMMITTED) return;
  auto& window = *static_cast<PageWindow*>(data);
  window.origin_url = origin_of(webkit_web_view_get_uri(view));
  window.origin = window.origin_url == kLocalOrigin ? PageOrigin::Local : PageOrigin::Remote;
  // A new page: answers and listeners of the old one no longer apply.
  ++window.generation;
  window.listeners.clear();
}

// ---- the window's signals ------------------------------------------------

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto& window = *static_cast<PageWindow*>(data);
  WindowEvent event;
  event.kind = WindowEvent::Kind::CloseRequested;
  event.label = window.config.label;
  if (window.app->window_event) window.app->window_event(*window.app->self, event);
  return event.close_prevented ? TRUE : FALSE;
}

void on_active_changed(GObject* object, GParamSpec*, gpointer data) {
  auto& window = *static_cast<PageWindow*>(data);
  WindowEvent event;
  event.kind = WindowEvent::Kind::FocusChanged;
  event.label = window.config.label;
  event.focused = gtk_window_is_active(GTK_WINDOW(object)) != FALSE;
  if (window.app->window_event) window.app->window_event(*window.app->self, event);
}

void on_destroy(GtkWidget*, gpointer data) {
  auto& window = *static_cast<PageWindow*>(data);
  window.window = nullptr;
  window.view = nullptr;
  window.listeners.clear();
  ++window.generation;
  App::Impl& app = *window.app;
  for (const auto& other : app.windows)
    if (other->window != nullptr) return;
  // The last window is gone: an exit request without a code, which the
  // program may refuse to live on in the tray.
  request_exit(app, std::nullopt);
}

void on_activate(GApplication*, gpointer data) {
  auto& app = *static_cast<App::Impl*>(data);
  // The first activation is this launch itself; each later one is another
  // launch of the program handing over to this one.
  if (app.activations++ == 0) return;
  if (app.second_launch) app.second_launch(*app.self);
}

GdkRGBA to_gdk(const Rgba& c) {
  return GdkRGBA{c.red / 255.0, c.green / 255.0, c.blue / 255.0, c.alpha / 255.0};
}

void create_window(App::Impl& app, PageWindow& page) {
  const WindowConfig& config = page.config;
  GtkWidget* widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(widget);
  gtk_application_add_window(app.gtk_app.get(), window);
  gtk_window_set_title(window, config.title.c_str());
  gtk_window_set_default_size(window, config.width, config.height);
  gtk_window_set_decorated(window, config.decorations);
  gtk_window_set_resizable(window, config.resizable);
  gtk_window_set_deletable(window, config.closable);
  gtk_window_set_skip_taskbar_hint(window, config.skip_taskbar);
  gtk_window_set_focus_on_map(window, config.focus);
  gtk_window_set_accept_focus(window, config.focusable);
  if (config.center) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  if (!config.resizable) {
    // A window that cannot be resized takes its content's natural size, which
    // for a web view is tiny: equal minimum and maximum pin the configured one.
    GdkGeometry geometry{};
    geometry.min_width = geometry.max_width = config.width;
    geometry.min_height = geometry.max_height = config.height;
    gtk_window_set_geometry_hints(window, nullptr, &geometry,
                                  static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
  }
  if (config.background) {
    const Rgba& c = *config.background;
    char css[96];
    std::snprintf(css, sizeof css, "window { background-color: rgba(%d, %d, %d, %.4f); }", c.red, c.green, c.blue,
                  c.alpha / 255.0);
    GObjectPtr<GtkCssProvider> provider(gtk_css_provider_new());
    gtk_css_provider_load_from_data(provider.get(), css, -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(widget), GTK_STYLE_PROVIDER(provider.get()),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  }

  GObjectPtr<WebKitUserContentManager> content(webkit_user_content_manager_new());
  g_signal_connect(content.get(), "script-message-received::stridewell", G_CALLBACK(on_script_message), &page);
  webkit_user_content_manager_register_script_message_handler(content.get(), "stridewell");

  GObjectPtr<WebKitSettings> settings(webkit_settings_new());
  // Software rendering is plenty for a small page and spares the web process
  // about 65 MB.
  webkit_settings_set_hardware_acceleration_policy(settings.get(), WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_enable_developer_extras(settings.get(), FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings.get(), FALSE);
  if (config.user_agent) webkit_settings_set_user_agent(settings.get(), config.user_agent->c_str());

  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", app.web_context.get(),
                                            "user-content-manager", content.get(), "settings", settings.get(),
                                            nullptr));
  if (config.background) {
    const GdkRGBA background = to_gdk(*config.background);
    webkit_web_view_set_background_color(view, &background);
  }
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), &page);
  g_signal_connect(view, "create", G_CALLBACK(on_create), &page);
  g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), &page);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), &page);
  gtk_container_add(GTK_CONTAINER(widget), GTK_WIDGET(view));
  gtk_widget_show(GTK_WIDGET(view));

  g_signal_connect(widget, "delete-event", G_CALLBACK(on_delete), &page);
  g_signal_connect(widget, "notify::is-active", G_CALLBACK(on_active_changed), &page);
  g_signal_connect(widget, "destroy", G_CALLBACK(on_destroy), &page);
  page.window = widget;
  page.view = view;

  const std::string start = std::string(kLocalOrigin) + "/" + config.url;
  webkit_web_view_load_uri(view, start.c_str());
  if (config.visible) {
    prepare_shadow(page);
    gtk_widget_show(widget);
  }
}

}  // namespace

// GTK 3 gives an undecorated window no shadow: the window manager draws none
// around a window it does not frame, and GTK draws one only as part of its
// client-side decorations. So a window without decorations that asks for a
// shadow gets client-side decorations whose title bar is never shown: GTK
// paints the theme's shadow into a transparent margin around the window and
// asks the window manager for no frame. GTK can do so on Wayland, and on X11
// only while a compositor runs and the window manager takes a client's frame
// extents (_GTK_FRAME_EXTENTS); elsewhere it would paint a solid border
// instead, so the window stays plainly undecorated and casts no shadow.
// Decided at the first show, while the window is not realized yet (GTK sets
// client-side decorations up only then); a compositor or window manager that
// changes later changes nothing.
void prepare_shadow(PageWindow& page) {
  if (page.shadow_prepared || page.window == nullptr) return;
  page.shadow_prepared = true;
  GtkWidget* widget = page.window;
  if (page.config.decorations || !page.config.shadow || gtk_widget_get_realized(widget)) return;
  GtkWindow* window = GTK_WINDOW(widget);
  GtkStyleContext* style = gtk_widget_get_style_context(widget);
  // GTK paints client-side decorations only for a decorated window; the
  // title bar is never shown, so nothing of them shows but the shadow.
  gtk_window_set_decorated(window, TRUE);
  gtk_window_set_titlebar(window, gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0));
  // GTK's own answer to whether it can paint a shadow here.
  if (gtk_style_context_has_class(style, GTK_STYLE_CLASS_CSD)) {
    page.client_shadow = true;
    return;
  }
  gtk_window_set_titlebar(window, nullptr);
  gtk_style_context_remove_class(style, "solid-csd");
  gtk_window_set_decorated(window, FALSE);
}

namespace {

// How often WebKit measures the web process's memory to decide whether to
// release caches. Each measurement reads all of /proc/self/smaps, about 20 ms
// of the web process's time with the page loaded; at WebKit's default of
// 30 s that was the largest part of a hidden popover's idle CPU. The page is
// small and its memory barely moves, so a look every 5 minutes is plenty.
constexpr double kMemoryCheckSeconds = 300;

GObjectPtr<WebKitWebContext> new_web_context() {
  WebKitMemoryPressureSettings* memory = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_poll_interval(memory, kMemoryCheckSeconds);
  GObjectPtr<WebKitWebContext> context(
      WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "memory-pressure-settings", memory, nullptr)));
  // The context keeps a copy.
  webkit_memory_pressure_settings_free(memory);
  return context;
}

void set_default_icon(const Icon& icon) {
  if (icon.width <= 0 || icon.height <= 0 ||
      icon.rgba.size() != static_cast<size_t>(icon.width) * static_cast<size_t>(icon.height) * 4)
    return;
  // The pixels are compiled in and outlive the picture, so GdkPixbuf borrows them.
  GObjectPtr<GdkPixbuf> picture(gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, icon.width,
                                                         icon.height, icon.width * 4, nullptr, nullptr));
  gtk_window_set_default_icon(picture.get());
}

// Names the program after the product, whatever file it was started as (an
// AppImage starts it through a link named AppRun): the lower-case name
// ("stridewell") as GLib's program name and the process's name, the product
// name ("Stridewell") as the program class. Docks and task switchers match a
// window to its desktop entry by the WM_CLASS that GTK makes of the two
// (StartupWMClass), and process lists show the main thread's name, which the
// threads started after it inherit. Before gtk_init, which otherwise takes
// the name from the command line.
void name_program(const std::string& product_name) {
  if (product_name.empty()) return;
  std::string name = product_name;
  for (char& c : name) c = g_ascii_tolower(c);
  g_set_prgname(name.c_str());
  gdk_set_program_class(product_name.c_str());
  // The kernel keeps the first 15 bytes.
  prctl(PR_SET_NAME, name.c_str());
}

}  // namespace

// ---- Builder --------------------------------------------------------------

Builder& Builder::setup(std::function<void(App&)> step) {
  setup_ = std::move(step);
  return *this;
}

Builder& Builder::on_window_event(std::function<void(App&, WindowEvent&)> handler) {
  window_event_ = std::move(handler);
  return *this;
}

Builder& Builder::on_second_launch(std::function<void(App&)> hook) {
  second_launch_ = std::move(hook);
  return *this;
}

Builder& Builder::on_run_event(std::function<void(App&, RunEvent&)> handler) {
  run_event_ = std::move(handler);
  return *this;
}

Builder& Builder::commands(CommandTable table) {
  commands_ = std::move(table);
  return *this;
}

std::expected<App*, std::string> Builder::build(Context context) && {
  if (!commands_.error().empty()) return std::unexpected(commands_.error());
  if (context.assets == nullptr) return std::unexpected("the context holds no asset table");
  const std::string id = context.config.identifier;
  if (!g_application_id_is_valid(id.c_str())) return std::unexpected("invalid application identifier: " + id);
  name_program(context.config.product_name);
  workarounds::before_toolkit();
  const bool opened = gtk_init_check(nullptr, nullptr) != FALSE;
  if (!opened) return std::unexpected("cannot open the display");

  auto impl = std::make_unique<App::Impl>();
  impl->context = std::move(context);
  impl->commands = std::move(commands_);
  impl->setup = std::move(setup_);
  impl->window_event = std::move(window_event_);
  impl->second_launch = std::move(second_launch_);
  impl->run_event = std::move(run_event_);
  impl->gtk_app.reset(gtk_application_new(id.c_str(), G_APPLICATION_DEFAULT_FLAGS));
  g_signal_connect(impl->gtk_app.get(), "activate", G_CALLBACK(on_activate), impl.get());

  // Claiming the name on the session bus tells whether another instance runs.
  GError* error = nullptr;
  if (!g_application_register(G_APPLICATION(impl->gtk_app.get()), nullptr, &error)) {
    std::string message = error != nullptr ? error->message : "unknown error";
    g_clear_error(&error);
    return std::unexpected("cannot register the application: " + message);
  }
  impl->primary = g_application_get_is_remote(G_APPLICATION(impl->gtk_app.get())) == FALSE;

  auto* app = new App(std::move(impl));
  app->impl_->self = app;
  return app;
}

// ---- App ------------------------------------------------------------------

App::App(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
App::~App() = default;

PageWindow* App::Impl::find_window(std::string_view label) {
  for (auto& window : windows)
    if (window->config.label == label && window->window != nullptr) return window.get();
  return nullptr;
}

int App::run() {
  Impl& app = *impl_;
  GMainContext* loop_context = g_main_context_default();
  // Owning the context from here on makes this the event-loop thread for the
  // setup step too, so the main-thread helpers run its calls directly.
  g_main_context_acquire(loop_context);
  main_queue::open();
  char program[] = "stridewell";
  char* argv[] = {program, nullptr};
  int status = 0;
  if (!app.primary) {
    // Hands over to the running instance, which sees a second launch.
    status = g_application_run(G_APPLICATION(app.gtk_app.get()), 1, argv);
  } else {
    set_default_icon(app.context.default_window_icon);
    app.web_context = new_web_context();
    // The page needs no memory or disk cache: every file comes from memory.
    webkit_web_context_set_cache_model(app.web_context.get(), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    webkit_web_context_register_uri_scheme(app.web_context.get(), std::string(kScheme).c_str(), serve, &app, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(app.web_context.get());
    webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kScheme).c_str());
    // Module scripts are fetched in CORS mode.
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(kScheme).c_str());
    for (const auto& config : app.context.config.windows) {
      if (!config.create) continue;
      auto page = std::make_unique<PageWindow>();
      page->app = &app;
      page->config = config;
      create_window(app, *page);
      app.windows.push_back(std::move(page));
    }
    install_test_probe(app);
    if (app.setup) app.setup(*this);
    // The program lives on without a visible window, until exit().
    g_application_hold(G_APPLICATION(app.gtk_app.get()));
    const int loop_status = g_application_run(G_APPLICATION(app.gtk_app.get()), 1, argv);
    status = loop_status != 0 ? loop_status : app.exit_code.load();
  }
  main_queue::close();
  g_main_context_release(loop_context);
  return status;
}

void request_exit(App::Impl& app, std::optional<int> code) {
  if (app.quitting) return;
  RunEvent event;
  event.kind = RunEvent::Kind::ExitRequested;
  event.code = code;
  if (app.run_event) app.run_event(*app.self, event);
  if (event.exit_prevented) return;
  quit_loop(app, code.value_or(0));
}

void quit_loop(App::Impl& app, int code) {
  if (app.quitting) return;
  app.quitting = true;
  app.exit_code = code;
  g_application_quit(G_APPLICATION(app.gtk_app.get()));
}

void App::exit(int code) {
  Impl* app = impl_.get();
  post_to_main([app, code] { request_exit(*app, code); });
}

bool App::is_primary() const { return impl_->primary; }

const Context& App::context() const { return impl_->context; }

void App::manage_erased(std::type_index type, std::shared_ptr<void> object) {
  std::lock_guard lock(impl_->states_mutex);
  impl_->states.insert_or_assign(type, std::move(object));
}

void* App::find_erased(std::type_index type) const {
  std::lock_guard lock(impl_->states_mutex);
  const auto it = impl_->states.find(type);
  return it == impl_->states.end() ? nullptr : it->second.get();
}

void* App::require_erased(std::type_index type) const {
  void* object = find_erased(type);
  if (object == nullptr) {
    std::fprintf(stderr, "state() asked for a type that was never managed: %s\n", type.name());
    std::abort();
  }
  return object;
}

void App::emit(std::string_view event, Json payload) {
  Impl* app = impl_.get();
  post_to_main([app, event = std::string(event), payload = std::move(payload)] {
    deliver_event(*app, event, payload.text);
  });
}

std::optional<Window> App::window(std::string_view label) {
  Impl* app = impl_.get();
  const auto found = call_on_main([app, label] { return app->find_window(label) != nullptr; });
  if (!found || !*found) return std::nullopt;
  return Window(*this, std::string(label));
}

// ---- Window ---------------------------------------------------------------

namespace {

// Runs `fn` with the window on the event-loop thread, if it exists.
template <class F>
void with_page(App& app, const std::string& label, F fn) {
  App::Impl* impl = &app.impl();
  run_on_main([impl, &label, &fn] {
    if (PageWindow* page = impl->find_window(label)) fn(*page);
  });
}

// The same with the window's widget.
template <class F>
void with_widget(App& app, const std::string& label, F fn) {
  with_page(app, label, [&fn](PageWindow& page) { fn(GTK_WINDOW(page.window)); });
}

GdkMonitor* monitor_of(GtkWindow* window) {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  GdkMonitor* monitor = nullptr;
  if (gdk != nullptr && gtk_widget_get_mapped(GTK_WIDGET(window))) {
    monitor = gdk_display_get_monitor_at_window(display, gdk);
  } else {
    int x = 0;
    int y = 0;
    gtk_window_get_position(window, &x, &y);
    monitor = gdk_display_get_monitor_at_point(display, x, y);
  }
  if (monitor == nullptr) monitor = gdk_display_get_primary_monitor(display);
  if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  return monitor;
}

}  // namespace

bool Window::is_visible() const {
  bool visible = false;
  with_widget(*app_, label_, [&](GtkWindow* w) { visible = gtk_widget_get_visible(GTK_WIDGET(w)) != FALSE; });
  return visible;
}

void move_window(PageWindow& page, int x, int y) {
  GtkWindow* window = GTK_WINDOW(page.window);
  gtk_window_move(window, x, y);
  // GTK keeps a move of a hidden window for its next showing, but a window
  // that was shown before sometimes comes back where it last was instead;
  // so the move is made again once it is shown.
  if (!gtk_widget_get_mapped(page.window)) page.hidden_move = std::make_pair(x, y);
}

void Window::show() const {
  with_page(*app_, label_, [](PageWindow& page) {
    prepare_shadow(page);
    gtk_widget_show(page.window);
    if (const auto move = std::exchange(page.hidden_move, std::nullopt))
      gtk_window_move(GTK_WINDOW(page.window), move->first, move->second);
  });
}

void Window::hide() const {
  with_widget(*app_, label_, [](GtkWindow* w) { gtk_widget_hide(GTK_WIDGET(w)); });
}

void Window::unminimize() const {
  with_widget(*app_, label_, [](GtkWindow* w) { gtk_window_deiconify(w); });
}

void Window::set_focus() const {
  with_page(*app_, label_, [](PageWindow& page) {
    prepare_shadow(page);  // presenting shows a hidden window
    gtk_window_present(GTK_WINDOW(page.window));
  });
}

void Window::move_to(int x, int y) const {
  with_page(*app_, label_, [x, y](PageWindow& page) { move_window(page, x, y); });
}

std::optional<Window::Size> Window::outer_size() const {
  std::optional<Size> size;
  with_widget(*app_, label_, [&](GtkWindow* w) {
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w));
    if (gdk != nullptr && gtk_widget_get_visible(GTK_WIDGET(w))) {
      GdkRectangle frame{};
      gdk_window_get_frame_extents(gdk, &frame);
      size = Size{frame.width, frame.height};
    } else {
      int width = 0;
      int height = 0;
      gtk_window_get_size(w, &width, &height);
      size = Size{width, height};
    }
  });
  return size;
}

namespace {

// One rectangle of the monitor that holds the window, as `get` reads it.
std::optional<Rect> monitor_rect(App& app, const std::string& label, void (*get)(GdkMonitor*, GdkRectangle*)) {
  std::optional<Rect> rect;
  with_widget(app, label, [&](GtkWindow* w) {
    if (GdkMonitor* monitor = monitor_of(w)) {
      GdkRectangle r{};
      get(monitor, &r);
      rect = Rect{r.x, r.y, r.width, r.height};
    }
  });
  return rect;
}

}  // namespace

std::optional<Rect> Window::monitor() const {
  return monitor_rect(*app_, label_, gdk_monitor_get_geometry);
}

std::optional<Rect> Window::work_area() const {
  return monitor_rect(*app_, label_, gdk_monitor_get_workarea);
}

}  // namespace stridewell_shell
