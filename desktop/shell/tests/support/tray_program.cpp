// A small program on the shell with a tray icon, for tests that need the
// shell in a process of its own: exits, restarts and hand-overs. It refuses
// an exit request without a code, as the real program does, and writes what
// happens to the file named by SWL_TRAY_PROGRAM_LOG, one "<pid> <event>" line
// each:
//   ready                     the tray icon exists
//   exit-request <code|none>  an exit request reached the run-event handler
//   second-launch             a later launch handed over to this process
//   restart-failed <why>      a restart could not start the new process
// Menu entries: "quit" exits with 0, "exit-7" with 7, "close" closes the
// window (the last one), "restart" restarts.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "app_impl.hpp"
#include "stridewell_config/config.hpp"
#include "process.hpp"
#include "stridewell_shell/process.hpp"
#include "stridewell_shell/tray.hpp"

namespace shell_fixture {
const stridewell_shell::AssetTable& page_assets();
}

namespace {

using stridewell_shell::App;
using stridewell_shell::MenuEntry;

void log(const std::string& event) {
  if (const char* path = std::getenv("SWL_TRAY_PROGRAM_LOG")) swl_test::EventLog(path).append(event);
}

void on_menu(App& app, std::string_view id) {
  if (id == "quit") app.exit(0);
  if (id == "exit-7") app.exit(7);
  if (id == "restart") {
    if (auto restarted = stridewell_shell::process::restart(app); !restarted)
      log("restart-failed " + restarted.error());
  }
  if (id == "close") {
    // As the window manager's close button would; GTK closes only a realised window.
    if (stridewell_shell::PageWindow* page = app.impl().find_window("main")) {
      gtk_widget_realize(page->window);
      gtk_window_close(GTK_WINDOW(page->window));
    }
  }
}

}  // namespace

int main() {
  stridewell_shell::Builder builder;
  builder
      .setup([](App& app) {
        auto created = stridewell_shell::create_tray(
            app, stridewell_shell::TrayConfig{
                     .id = "main",
                     .title = "Stridewell",
                     .tooltip = "Stridewell",
                     .icon = stridewell_config::window_icon(),
                     .menu = {MenuEntry::item("quit", "Quit"), MenuEntry::item("exit-7", "Exit with 7"),
                              MenuEntry::item("close", "Close the window"), MenuEntry::item("restart", "Restart")},
                     .on_icon_event = {},
                     .on_menu_event = on_menu,
                 });
        if (!created) {
          std::fprintf(stderr, "%s\n", created.error().c_str());
          std::exit(101);
        }
        log("ready");
      })
      .on_run_event([](App&, stridewell_shell::RunEvent& event) {
        log("exit-request " + (event.code ? std::to_string(*event.code) : std::string("none")));
        if (!event.code) event.prevent_exit();
      })
      .on_second_launch([](App&) { log("second-launch"); });
  auto app = std::move(builder).build(stridewell_config::context(shell_fixture::page_assets()));
  if (!app) {
    std::fprintf(stderr, "%s\n", app.error().c_str());
    return 101;
  }
  return (*app)->run();
}
