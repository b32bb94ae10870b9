// A GTK 3 window with a WebKitGTK view of a static page, and nothing else:
// the floor that the program benchmark holds the program's idle CPU and
// memory against. The view is set up as the shell sets up the popover's
// (software rendering, WebKit's memory check every 5 minutes, the toolkit
// and WebKit without GL and the script engine without its JIT), so the two
// differ by the page and the program's own work alone. Like the popover it
// is titled "Stridewell", shows at start and hides on the window manager's
// close request.
//
// With --bare it holds no web view at all: a plain window, the yardstick of
// how fast the popover maps. SIGUSR1 shows the window again, the stand-in
// for the tray click that shows the popover.

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <cstring>

namespace {

constexpr const char* kPage =
    "<!doctype html><html><head><meta charset='utf-8'><title>Stridewell</title></head>"
    "<body style='background:#07060a;color:#ece9f2;font:14px sans-serif'>"
    "<h1>Stridewell</h1><p>A page that never changes.</p></body></html>";

gboolean hide_on_close(GtkWidget* window, GdkEvent*, gpointer) {
  gtk_widget_hide(window);
  return TRUE;
}

gboolean show_again(gpointer window) {
  gtk_widget_show(GTK_WIDGET(window));
  return G_SOURCE_CONTINUE;
}

// The web view, set up as the shell sets up the popover's.
GtkWidget* static_page() {
  WebKitMemoryPressureSettings* memory = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_poll_interval(memory, 300);
  auto* context = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "memory-pressure-settings", memory, nullptr));
  webkit_memory_pressure_settings_free(memory);
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings, nullptr));
  g_object_unref(settings);
  webkit_web_view_load_html(view, kPage, "about:blank");
  return GTK_WIDGET(view);
}

}  // namespace

int main(int argc, char** argv) {
  // The shell's settings through the environment (desktop/shell/src/workarounds.cpp).
  g_setenv("GDK_GL", "disable", FALSE);
  g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);
  g_setenv("WEBKIT_WEB_RENDER_DEVICE_FILE", "/dev/null", FALSE);
  g_setenv("JSC_useJIT", "0", FALSE);
  gtk_init(&argc, &argv);
  const bool bare = argc > 1 && std::strcmp(argv[1], "--bare") == 0;

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Stridewell");
  gtk_window_set_default_size(GTK_WINDOW(window), 400, 640);
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window), TRUE);
  if (!bare) gtk_container_add(GTK_CONTAINER(window), static_page());
  g_signal_connect(window, "delete-event", G_CALLBACK(hide_on_close), nullptr);
  g_unix_signal_add(SIGUSR1, show_again, window);
  gtk_widget_show_all(window);

  // Runs until it is killed, as the program does in the tray; the process
  // end frees everything.
  gtk_main();
  return 0;
}
