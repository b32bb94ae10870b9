// The tray and the popover in a process of their own, wired as the program
// wires them, for tests of exits, restarts and hand-overs and for the
// start-up benchmark. It writes what happens to the file named by
// SWL_TRAY_PROGRAM_LOG, one "<pid> <event>" line each: "ready" (the setup
// step has run), "page" (the page's first command), "second-launch",
// "set-paused true|false", "update-run", "restart-failed <why>". With
// SWL_TRAY_PROGRAM_READY=<version> the status holds a downloaded update from
// the start. The update entry's restart restarts the program.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "stridewell_app/runner.hpp"
#include "process.hpp"
#include "stridewell_shell/process.hpp"
#include "tray_app.hpp"

#ifdef SWL_REAL_PAGE
#include "stridewell_config/page_assets.hpp"
const stridewell_shell::AssetTable& program_page() { return stridewell_config::page_assets(); }
#else
namespace shell_fixture {
const stridewell_shell::AssetTable& page_assets();
}
const stridewell_shell::AssetTable& program_page() { return shell_fixture::page_assets(); }
#endif

namespace {

void log(const std::string& event) {
  if (const char* path = std::getenv("SWL_TRAY_PROGRAM_LOG")) swl_test::EventLog(path).append(event);
}

}  // namespace

int main() {
  app_test::Options options;
  options.page = &program_page();
  options.actions.set_paused = [](stridewell_shell::App&, bool paused) {
    log(paused ? "set-paused true" : "set-paused false");
  };
  options.actions.run_update = [](stridewell_shell::App&) -> std::expected<void, std::string> {
    log("update-run");
    return {};
  };
  options.actions.restart_now = [](stridewell_shell::App& app) {
    if (auto restarted = stridewell_shell::process::restart(app); !restarted) log("restart-failed " + restarted.error());
  };
  options.on_page_ready = [](stridewell_shell::App&) { log("page"); };
  options.on_second_launch = [](stridewell_shell::App&) { log("second-launch"); };
  options.after_setup = [](stridewell_shell::App& app) {
    if (const char* ready = std::getenv("SWL_TRAY_PROGRAM_READY"))
      app.state<stridewell_app::Notifier>().update(
          [version = std::string(ready)](stridewell_app::Status& status) {
            status.update = stridewell_app::update_state::Ready{version};
          });
    log("ready");
  };
  auto app = app_test::build(std::move(options));
  if (!app) {
    std::fprintf(stderr, "%s\n", app.error().c_str());
    return 101;
  }
  return (*app)->run();
}
