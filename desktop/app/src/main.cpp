#include "stridewell_app/main.hpp"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include "stridewell_app/account.hpp"
#include "stridewell_app/addons.hpp"
#include "stridewell_app/appimage.hpp"
#include "stridewell_app/commands.hpp"
#include "stridewell_app/shared_runner.hpp"
#include "stridewell_app/status.hpp"
#include "stridewell_config/config.hpp"
#include "stridewell_app/tray.hpp"
#include "stridewell_app/update.hpp"
#include "stridewell_app/window.hpp"
#include "test_clock.hpp"
#include "stridewell_config/page_assets.hpp"
#include "stridewell_shell/autostart.hpp"
#include "stridewell_shell/main_thread.hpp"
#include "stridewell_shell/process.hpp"
#include "swl_sync/fs.hpp"
#include "swl_sync/state.hpp"
#include "swl_sync/sync.hpp"
#include "swl_sync/text.hpp"

namespace stridewell_app {

using stridewell_shell::App;

namespace {

// The context builder needs a deeper stack than a thread gets by default.
constexpr std::size_t kContextStack = 8 * 1024 * 1024;

[[noreturn]] void fatal(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::abort();
}

// Builds the application context on a thread of its own with an 8 MiB
// stack and waits for it.
stridewell_shell::Context build_context() {
  std::optional<stridewell_shell::Context> context;
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kContextStack);
  pthread_t thread;
  const auto body = [](void* out) -> void* {
    static_cast<std::optional<stridewell_shell::Context>*>(out)->emplace(
        stridewell_config::context(stridewell_config::page_assets()));
    return nullptr;
  };
  const int started = pthread_create(&thread, &attributes, body, &context);
  pthread_attr_destroy(&attributes);
  if (started != 0) fatal("unable to create thread with 8MiB stack");
  pthread_join(thread, nullptr);
  return std::move(*context);
}

bool real_sleep(std::chrono::seconds period) {
  std::this_thread::sleep_for(period);
  return true;
}

[[noreturn]] void failed_to_start(const std::string& why) {
  std::fprintf(stderr, "the app failed to start: %s\n", why.c_str());
  std::fflush(stderr);
  _exit(101);
}

TrayActions tray_actions() {
  return TrayActions{
      .set_paused =
          [](App& app, bool paused) {
            with_runner(app, [paused](Runner& runner) {
              runner.set_paused(paused);
              return std::expected<void, std::string>{};
            });
          },
      .run_update = [](App& app) { return update::run(app); },
      .restart_now = [](App& app) { update::restart_now(app); },
  };
}

void setup(App& app, const startup::Options& options) {
  const std::filesystem::path data_dir = swl_sync::state::data_dir();

  // A login entry written by an earlier run may start a file that an update
  // or a move replaced; inside an AppImage it must start the AppImage.
  if (stridewell_shell::autostart::is_enabled(stridewell_shell::autostart::current(stridewell_config::kProductName)))
    (void)appimage::fix_autostart(stridewell_config::kProductName);

  app.manage(std::make_shared<Popover>());

  // The menu's first entry reads "Starting…" until the first publish below.
  auto built = tray::build(app, tray_actions());
  if (!built) failed_to_start(built.error());
  const Tray tray = *built;
  app.manage(std::make_shared<Tray>(tray));

  // Runs on the thread that made the change: the tray first (its menu is
  // changed on the event-loop thread while that thread waits), then the page.
  Notifier notifier([&app, tray](const Status& s) {
    tray.show(s);
    app.emit("status", stridewell_shell::Json{status::json_text(s)});
  });

  Runner runner(options.sync_server, data_dir, options.games, notifier, options.runner_hooks);
  app.manage(std::make_shared<Busy>(Busy{runner.syncing()}));

  const bool updated = startup::read_and_mark_version(data_dir);
  notifier.update([&](Status& s) {
    s.version = std::string(stridewell_config::version());
    if (updated) s.update = update_state::Updated{std::string(stridewell_config::version()), notifier.now()};
  });

  // The first start, with its disk discovery, runs here on the event-loop
  // thread; from now on the watcher thread may publish, and this thread
  // takes no Runner, gate or Addons lock again.
  runner.start();
  app.manage(std::make_shared<Notifier>(notifier));

  // Checks every addon archive against the key that signs application
  // builds; without one every install fails, and the program still starts.
  auto addons = std::make_shared<Addons>(data_dir, stridewell_config::updater_pubkey(app.context().config.plugins));
  app.manage(addons);
  app.manage(std::make_shared<Account>(Account{options.sync_server, data_dir / "token"}));
  app.manage(std::make_shared<Links>());
  app.manage(std::make_shared<SharedRunner>(std::move(runner)));

  if (options.background_loops) {
    const Notifier tick_notifier = notifier;
    const startup::LoopSleep sleep = options.sleep;
    App* loop_app = &app;
    const std::function<void()> addon_tick = [addons, tick_notifier, data_dir] {
      addons->tick(addons::picked(data_dir), tick_notifier);
    };
    stridewell_shell::spawn_detached([=] {
      startup::status_tick_loop(startup::TickLoop{
          .notifier = tick_notifier,
          .start_restart = [loop_app] { return with_runner(*loop_app, commands::restart_stopped); },
          .addon_tick = addon_tick,
          .sleep = sleep,
      });
    });
    stridewell_shell::spawn_detached([=] { startup::update_loop([loop_app] { (void)update::run(*loop_app); }, sleep); });
    stridewell_shell::spawn_detached([=] {
      startup::addon_loop(startup::AddonLoop{
          .tick = addon_tick,
          .check = [addons] { (void)addons->check(); },
          .holds_release = [addons] { return addons->holds_release(); },
          .sleep = sleep,
      });
    });
  }

  if (!updated && !startup::hidden(options.args)) window::show(app);
}

}  // namespace

namespace startup {

bool hidden(const std::vector<std::string>& args) {
  return std::find(args.begin(), args.end(), "--hidden") != args.end();
}

bool read_and_mark_version(const std::filesystem::path& data_dir) {
  const std::filesystem::path path = data_dir / "version";
  const std::string_view version = stridewell_config::version();
  bool updated = false;
  if (auto text = swl_sync::fs::read_file(path); text && swl_sync::text::utf8_valid(*text))
    updated = swl_sync::text::trim(*text) != version;
  // Failures are ignored: the next start then reads the old content again.
  (void)swl_sync::fs::create_dirs(data_dir);
  (void)swl_sync::fs::write_file(path, version);
  return updated;
}

void status_tick_loop(const TickLoop& loop) {
  for (;;) {
    if (!loop.sleep(kTickPeriod)) return;
    loop.notifier.update([](Status&) {});
    if (!loop.start_restart()) return;
    // Outside every Runner action: the Addons mutex is never held together
    // with the Runner mutex.
    loop.addon_tick();
  }
}

void update_loop(const std::function<void()>& run_update, const LoopSleep& sleep) {
  for (;;) {
    run_update();
    if (!sleep(kUpdatePeriod)) return;
  }
}

void addon_loop(const AddonLoop& loop) {
  loop.tick();
  for (;;) {
    loop.check();
    loop.tick();
    if (!loop.sleep(loop.holds_release() ? kAddonPeriod : kAddonRetryPeriod)) return;
  }
}

Options Options::standard(std::vector<std::string> args) {
  Options options;
  options.args = std::move(args);
  options.sync_server = std::string(stridewell_config::sync_server());
  options.games = swl_sync::sync::games;
  options.sleep = real_sleep;
#ifdef SWL_TESTING
  test_clock::shorten(options);
#endif
  return options;
}

stridewell_shell::Builder builder(Options options) {
  stridewell_shell::Builder b;
  b.setup([options = std::move(options)](App& app) { setup(app, options); });
  b.on_window_event(window::on_window_event);
  b.on_second_launch(window::show);
  b.on_run_event(tray::on_run_event);
  b.commands(commands::table());
  return b;
}

}  // namespace startup

void main() {
  auto args = stridewell_shell::process::command_line();
  startup::Options options = startup::Options::standard(args.value_or(std::vector<std::string>{}));
  stridewell_shell::Context context = build_context();
  auto app = startup::builder(std::move(options)).build(std::move(context));
  if (!app) failed_to_start(app.error());
  const int code = (*app)->run();
  // Detached threads may still be using the program's objects: end the
  // process here, without static destructors, once the output is out.
  std::fflush(nullptr);
  _exit(code);
}

}  // namespace stridewell_app
