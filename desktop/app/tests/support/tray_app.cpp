/*
 * Builds the shell application wired as the program wires it, with hooks from Options, and runs
 * gtest tests beside it. run_beside_app swaps the tray's actions for recorders that write to the
 * shared Actions under its mutex and notify, so tests can wait on them with wait_actions. The
 * Popover's clock reads an atomic that tests set with set_now. The event loop runs on the main
 * thread. The test thread starts only after the page's first ready or status command, and when the
 * tests end it makes the loop's run return with their status.
 */
#include "tray_app.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "stridewell_app/runner.hpp"
#include "stridewell_config/config.hpp"
#include "stridewell_shell/main_thread.hpp"

namespace shell_fixture {
const stridewell_shell::AssetTable& page_assets();
}

namespace app_test {

namespace {

using stridewell_shell::App;

// One once_flag is shared by the copies of ready in both commands, so whichever of "ready" or
// "status" arrives first fires on_page_ready, and only once. An unset hook is skipped.
stridewell_shell::CommandTable commands(std::function<void(App&)> on_page_ready) {
  auto once = std::make_shared<std::once_flag>();
  auto ready = [once, on_page_ready](App& app) {
    if (on_page_ready) std::call_once(*once, on_page_ready, app);
  };
  stridewell_shell::CommandTable table;
  table
      .now("ready", {},
           [ready](App& app, const stridewell_shell::Args&) -> stridewell_shell::Answer {
             ready(app);
             return stridewell_shell::Json::null();
           })
      .now("status", {}, [ready](App& app, const stridewell_shell::Args&) -> stridewell_shell::Answer {
        ready(app);
        // Answers the Notifier's current status as JSON text.
        return stridewell_shell::Json{stridewell_app::status::json_text(app.state<stridewell_app::Notifier>().get())};
      });
  return table;
}

}  // namespace

std::expected<App*, std::string> build(Options options) {
  stridewell_shell::Builder builder;
  builder
      .setup([options](App& app) {
        // Popover is managed before the tray is built, the Notifier after, because its callback
        // shows each status through that tray; after_setup runs last and so sees all three.
        app.manage(std::make_shared<stridewell_app::Popover>(options.clock));
        auto tray = stridewell_app::tray::build(app, options.actions);
        if (!tray) {
          std::fprintf(stderr, "%s\n", tray.error().c_str());
          // The setup step has no way to return an error, so a tray that can't be built ends the
          // process with 101.
          std::exit(101);
        }
        app.manage(std::make_shared<stridewell_app::Tray>(*tray));
        app.manage(std::make_shared<stridewell_app::Notifier>(
            [tray = *tray](const stridewell_app::Status& status) { tray.show(status); }));
        if (options.after_setup) options.after_setup(app);
      })
      .on_window_event([pass = options.pass_window_event, after = options.after_window_event](
                           App& app, stridewell_shell::WindowEvent& event) {
        // A rejected event reaches neither the program's handler nor after.
        if (pass && !pass(event)) return;
        stridewell_app::window::on_window_event(app, event);
        if (after) after(app, event);
      })
      .on_run_event(stridewell_app::tray::on_run_event)
      .on_second_launch([hook = options.on_second_launch](App& app) {
        // The hook runs before the popover is shown.
        if (hook) hook(app);
        stridewell_app::window::show(app);
      })
      .commands(commands(options.on_page_ready));
  // options.page is dereferenced, so it must be set; it defaults to null.
  return std::move(builder).build(stridewell_config::context(*options.page));
}

// ---- running the tests inside the application ---------------------------------------

namespace {

// Set after build and before the loop runs; app() dereferences it without a check.
App* the_app = nullptr;
// Written by tests through set_now and read by the clock on the loop thread. At 0 the clock reads
// the steady clock's epoch.
std::atomic<std::int64_t> now_ns{0};
std::atomic<bool> focus_changes_ignored{false};

struct Ready {
  std::mutex mutex;
  std::condition_variable changed;
  bool ready = false;
} page;

stridewell_app::TrayActions recording_actions() {
  stridewell_app::TrayActions recording;
  recording.set_paused = [](App&, bool paused) {
    {
      std::lock_guard lock(actions().mutex);
      actions().paused.push_back(paused);
    }
    actions().changed.notify_all();
  };
  recording.run_update = [](App&) {
    std::expected<void, std::string> result;
    {
      std::lock_guard lock(actions().mutex);
      ++actions().runs;
      // Sticky: true once any update run has happened on the main thread.
      actions().run_on_loop = actions().run_on_loop || stridewell_shell::is_main_thread();
      // Copied under the lock; a default-built result means success.
      result = actions().run_result;
    }
    actions().changed.notify_all();
    return result;
  };
  recording.restart_now = [](App&) {
    {
      std::lock_guard lock(actions().mutex);
      ++actions().restarts;
    }
    actions().changed.notify_all();
  };
  return recording;
}

}  // namespace

Actions& actions() {
  // A function-local static, created on first use, so recorders and tests share one instance.
  static Actions a;
  return a;
}

bool wait_actions(const std::function<bool(const Actions&)>& done, std::chrono::milliseconds limit) {
  auto& a = actions();
  std::unique_lock lock(a.mutex);
  // done is checked before waiting, so a condition that already holds answers at once.
  return a.changed.wait_for(lock, limit, [&] { return done(a); });
}

App& app() { return *the_app; }

void ignore_focus_changes() { focus_changes_ignored = true; }

void set_now(std::chrono::steady_clock::time_point now) {
  now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
}

int run_beside_app(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Listing tests needs no application, so it returns before one is built.
  if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();
  Options options;
  options.page = &shell_fixture::page_assets();
  options.clock = [] { return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(now_ns.load())); };
  options.actions = recording_actions();
  options.pass_window_event = [](const stridewell_shell::WindowEvent& event) {
    // When focus changes are ignored, only FocusChanged events are dropped; every other event
    // passes.
    return !focus_changes_ignored || event.kind != stridewell_shell::WindowEvent::Kind::FocusChanged;
  };
  options.after_window_event = [](App&, const stridewell_shell::WindowEvent& event) {
    // Counts only losses (focused false), and only of events the filter passed.
    if (event.kind != stridewell_shell::WindowEvent::Kind::FocusChanged || event.focused) return;
    {
      std::lock_guard lock(actions().mutex);
      ++actions().focus_losses;
    }
    actions().changed.notify_all();
  };
  options.on_page_ready = [](App&) {
    {
      std::lock_guard lock(page.mutex);
      page.ready = true;
    }
    page.changed.notify_all();
  };
  auto built = build(std::move(options));
  if (!built) {
    std::fprintf(stderr, "%s\n", built.error().c_str());
    return 101;
  }
  the_app = *built;
  int status = 1;
  std::thread tests([&] {
    std::unique_lock lock(page.mutex);
    // On a 60 s timeout, status stays 1 and no tests run.
    if (!page.changed.wait_for(lock, std::chrono::seconds(60), [] { return page.ready; })) {
      std::fprintf(stderr, "the page never started\n");
    } else {
      // Unlocked so that no test runs while holding the page's mutex.
      lock.unlock();
      status = RUN_ALL_TESTS();
    }
    // Called on both paths, so the loop's run returns whether or not the tests ran.
    the_app->exit(status);
  });
  const int loop_status = the_app->run();
  tests.join();
  // A non-zero status from the loop takes precedence over the tests' status.
  return loop_status == 0 ? status : loop_status;
}

}  // namespace app_test
