#include "stridewell_config/config.hpp"

namespace stridewell_config {

stridewell_shell::Grant grant() {
  // The shell's default page permissions of nine facilities, and the
  // start-at-login query. The page itself uses event.listen,
  // event.unlisten and autostart.is_enabled; every change it makes goes
  // through the program's own commands, which the grant does not gate.
  static constexpr std::string_view allowed[] = {
      // Events: 4
      "event.listen", "event.unlisten", "event.emit", "event.emit_to",
      // Windows: 27 queries, and the internal maximize toggle the page's
      // drag-region handling sends on a double click.
      "window.get_all_windows", "window.title", "window.theme", "window.scale_factor", "window.inner_position",
      "window.outer_position", "window.inner_size", "window.outer_size", "window.is_focused", "window.is_visible",
      "window.is_enabled", "window.is_decorated", "window.is_resizable", "window.is_maximizable",
      "window.is_minimizable", "window.is_closable", "window.is_always_on_top", "window.is_fullscreen",
      "window.is_maximized", "window.is_minimized", "window.current_monitor", "window.primary_monitor",
      "window.available_monitors", "window.monitor_from_point", "window.cursor_position", "window.activity_name",
      "window.scene_identifier", "window.internal_toggle_maximize",
      // Web views: 4
      "webview.get_all_webviews", "webview.position", "webview.size", "webview.internal_toggle_devtools",
      // App: 8
      "app.name", "app.version", "app.identifier", "app.bundle_type", "app.shell_version",
      "app.supports_multiple_windows", "app.register_listener", "app.remove_listener",
      // Images: 5
      "image.new", "image.from_bytes", "image.from_path", "image.rgba", "image.size",
      // Menus: 22
      "menu.new", "menu.create_default", "menu.append", "menu.prepend", "menu.insert", "menu.remove",
      "menu.remove_at", "menu.items", "menu.get", "menu.text", "menu.set_text", "menu.is_enabled",
      "menu.set_enabled", "menu.is_checked", "menu.set_checked", "menu.set_accelerator", "menu.set_icon",
      "menu.popup", "menu.set_as_app_menu", "menu.set_as_window_menu", "menu.set_as_windows_menu_for_nsapp",
      "menu.set_as_help_menu_for_nsapp",
      // Paths: 8
      "path.resolve_directory", "path.resolve", "path.normalize", "path.join", "path.dirname", "path.extname",
      "path.basename", "path.is_absolute",
      // Resources: 1
      "resources.close",
      // Tray: 12
      "tray.new", "tray.get_by_id", "tray.remove_by_id", "tray.set_icon", "tray.set_icon_as_template",
      "tray.set_icon_with_as_template", "tray.set_menu", "tray.set_tooltip", "tray.set_title", "tray.set_visible",
      "tray.set_temp_dir_path", "tray.set_show_menu_on_left_click",
      // Start at login: the query only, not its switches.
      "autostart.is_enabled",
  };
  stridewell_shell::Grant grant;
  for (const auto name : allowed) {
    stridewell_shell::GrantEntry entry;
    entry.command = std::string(name);
    entry.windows = {std::string(kMainWindow)};
    entry.local = true;
    grant.allowed.push_back(std::move(entry));
  }
  grant.check_app_commands = false;
  return grant;
}

}  // namespace stridewell_config
