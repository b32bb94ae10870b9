// The program as its entry point builds it, run in this process with the
// real page, a display and a session bus of its own: the tests run on a
// thread beside the event loop and reach the program as the player does,
// through the page's commands (the test probe) and the tray (the fake tray).
// Its watcher thread runs a loop that publishes a status as fast as it can.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "game_tree.hpp"
#include "process.hpp"
#include "program.hpp"
#include "runner_fixture.hpp"
#include "stridewell_app/addons.hpp"
#include "stridewell_app/main.hpp"
#include "stridewell_app/shared_runner.hpp"
#include "stridewell_config/config.hpp"
#include "stridewell_config/page_assets.hpp"
#include "stridewell_shell/dialogs.hpp"
#include "stridewell_shell/main_thread.hpp"
#include "swl_sync/state.hpp"
#include "temp_dir.hpp"
#include "tray_host.hpp"

namespace fsys = std::filesystem;
using nlohmann::json;
using stridewell_app::Addons;
using stridewell_app::Notifier;
using stridewell_app::SharedRunner;
using stridewell_app::Status;
using stridewell_shell::App;
using stridewell_shell::dialogs::Choice;
using stridewell_shell::dialogs::Request;
using namespace std::chrono_literals;

namespace {

constexpr auto kLimit = 60s;

App* the_app = nullptr;
// Publications made by the watcher thread's loop.
std::atomic<long> watcher_publishes{0};

fsys::path home() { return std::getenv("HOME"); }

// Ends when a test releases it.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  bool open = false;
  bool entered = false;
  void enter_and_wait() {
    std::unique_lock lock(mutex);
    entered = true;
    changed.notify_all();
    changed.wait(lock, [this] { return open; });
  }
  void wait_entered() {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, kLimit, [this] { return entered; });
  }
  void release() {
    {
      const std::lock_guard lock(mutex);
      open = true;
    }
    changed.notify_all();
  }
};

TEST(EventLoop, ServesABurstOfPageCommandsAndTrayEventsWhileTheLocksAreTakenElsewhere) {
  App& app = *the_app;
  auto item = swl_tray_test::Item::only(kLimit);
  ASSERT_TRUE(item.has_value()) << item.error();
  app_test::Probe probe;
  ASSERT_TRUE(swl_test::eventually([] { return watcher_publishes.load() > 10; }, kLimit));

  // Taken by other threads for the whole burst: the Runner mutex (as a long
  // Runner action would), the Addons mutex (as a long install would), while
  // the watcher thread keeps publishing, each publication holding the
  // Notifier's gate while it waits for the event loop to change the tray.
  std::unique_lock runner_held(app.state<SharedRunner>().mutex);
  Gate addons_gate;
  std::thread addons_holder([&] {
    (void)stridewell_app::addons::with_addons(
        app.state<Addons>(), app.state<Notifier>(), swl_sync::state::data_dir(),
        [&](Addons&, stridewell_app::addons::Inner&) -> std::expected<void, std::string> {
          addons_gate.enter_and_wait();
          return {};
        });
  });
  addons_gate.wait_entered();
  // A task waits for the Addons mutex on a worker; its answer comes later.
  json addon_reply;
  std::thread addon_command([&] { addon_reply = app_test::Probe().command("set_addon_updates", {{"on", false}}); });

  const long publishes_before = watcher_publishes.load();
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    const json status = probe.command("status", json::object());
    ASSERT_TRUE(status.contains("ok")) << status.dump();
    EXPECT_EQ(status["ok"]["version"], "0.1.18");
    EXPECT_TRUE(probe.command("host_name", json::object()).contains("ok"));
    // Thread commands answer at once, though their action waits for the Runner.
    EXPECT_EQ(probe.command("set_paused", {{"paused", round % 2 == 0}}), json({{"ok", nullptr}}));
    EXPECT_EQ(probe.command("unlink", json::object()), json({{"ok", nullptr}}));
    EXPECT_EQ(probe.command("set_starts_at_login", {{"on", round % 2 == 0}}), json({{"ok", nullptr}}));
    EXPECT_TRUE(item->click("pause").has_value());
    EXPECT_TRUE(item->click("open").has_value());
    EXPECT_TRUE(item->activate(640, 0).has_value());
    EXPECT_TRUE(item->layout().has_value());
  }
  // The watcher's publications went on through the burst.
  EXPECT_TRUE(swl_test::eventually([&] { return watcher_publishes.load() > publishes_before + 10; }, kLimit));
  EXPECT_TRUE(addon_reply.is_null());

  runner_held.unlock();
  addons_gate.release();
  addons_holder.join();
  addon_command.join();
  EXPECT_EQ(addon_reply, json({{"ok", nullptr}}));
  // The queued actions ran: the last unlink left this PC unlinked.
  EXPECT_TRUE(swl_test::eventually([&] { return app.state<Notifier>().get().line == "Not linked"; }, kLimit));
}

TEST(PickFolder, AsksAtHomeAndAddsOnlyALocalFolder) {
  App& app = *the_app;
  app_test::Probe probe;
  const fsys::path empty = home() / "not a game";
  fsys::create_directories(empty);
  const std::string refused = "No WoW game folder with Stridewell in " + empty.string() +
                              ". Pick the World of Warcraft folder itself.";
  struct Case {
    std::string name;
    Choice answer;
    std::vector<std::string> problems;
  };
  const Case cases[] = {
      {"cancelled", Choice::cancelled(), {"Before"}},
      {"another place", Choice::address("https://example.com/Games"), {"Before"}},
      {"an address on another host", Choice::address("file://nas/Games"), {"Before"}},
      {"a folder", Choice::path(empty.string()), {refused}},
      {"the folder's address", Choice::address("file://" + home().string() + "/not%20a%20game"), {refused}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    app.state<Notifier>().update([](Status& s) { s.problems = {"Before"}; });
    std::mutex mutex;
    std::vector<Request> asked;
    const stridewell_shell::dialogs::ScriptedDialogs dialogs([&](const Request& request) {
      const std::lock_guard lock(mutex);
      asked.push_back(request);
      return c.answer;
    });
    ASSERT_EQ(probe.command("pick_folder", json::object()), json({{"ok", nullptr}}));
    ASSERT_TRUE(swl_test::eventually(
        [&] {
          const std::lock_guard lock(mutex);
          return !asked.empty();
        },
        kLimit));
    {
      const std::lock_guard lock(mutex);
      EXPECT_EQ(asked[0].kind, Request::Kind::Folder);
      EXPECT_EQ(asked[0].title, "Pick your World of Warcraft folder");
      EXPECT_EQ(asked[0].start_folder, home());
    }
    if (c.problems[0] == "Before") {
      // Nothing to wait for: give an action the time it would need to show.
      std::this_thread::sleep_for(500ms);
      EXPECT_EQ(app.state<Notifier>().get().problems, c.problems);
    } else {
      EXPECT_TRUE(swl_test::eventually([&] { return app.state<Notifier>().get().problems == c.problems; }, kLimit));
    }
  }
}

// This PC linked, with one game folder, so that start-up starts the watcher.
void link_fixture() {
  const fsys::path data = swl_sync::state::data_dir();
  swl_test::GameTree tree(home() / "World of Warcraft");
  tree.with_addon("_retail_");
  if (!app_test::save_link(app_test::linked_pc_state({tree.path()}), data, "token-1"))
    std::fprintf(stderr, "the fixture could not be written\n");
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();
  setenv("SWL_TEST_PROBE", "1", 1);
  link_fixture();
  swl_tray_test::Watcher watcher;
  if (auto started = watcher.start(); !started) {
    std::fprintf(stderr, "%s\n", started.error().c_str());
    return 1;
  }

  auto options = stridewell_app::startup::Options::standard({"stridewell", "--hidden"});
  // A watcher loop that reports a failed pass as fast as it can.
  options.runner_hooks.loop = [](const swl_sync::api::Client&, swl_sync::state::State, const fsys::path&,
                                 const fsys::path&, const swl_sync::watch::FolderSource&,
                                 stridewell_app::StopFlag stop, stridewell_app::SyncingFlag,
                                 stridewell_app::UnlinkedFlag, const swl_sync::watch::ReportCallback& report) {
    while (!stop.get()) {
      report(std::unexpected(swl_sync::api::ApiError::network("test")));
      watcher_publishes.fetch_add(1);
      std::this_thread::sleep_for(1ms);
    }
  };
  // The background loops run their first round only.
  options.sleep = [](std::chrono::seconds) {
    std::this_thread::sleep_for(std::chrono::hours(24));
    return false;
  };
  auto built = stridewell_app::startup::builder(std::move(options))
                   .build(stridewell_config::context(stridewell_config::page_assets()));
  if (!built) {
    std::fprintf(stderr, "%s\n", built.error().c_str());
    return 101;
  }
  the_app = *built;
  int status = 1;
  std::thread tests([&] {
    app_test::Probe probe;
    if (!probe.wait_ready(kLimit)) {
      std::fprintf(stderr, "the page never answered\n");
    } else {
      status = RUN_ALL_TESTS();
    }
    the_app->exit(status);
  });
  const int loop_status = the_app->run();
  tests.join();
  std::fflush(nullptr);
  // Detached threads of the program still run: end without destructors, as the program does.
  _exit(loop_status == 0 ? status : loop_status);
}
