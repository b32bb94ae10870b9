// The real program, started as a player starts it, in a display, a session
// bus and a home folder of the test's own, against the fake sync server in a
// process of its own and the fake tray; reached only from outside: the tray
// menu, the X display, the page's commands through the test probe.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "e2e_fixture.hpp"
#include "game_tree.hpp"
#include "program.hpp"
#include "process.hpp"
#include "runner_fixture.hpp"
#include "swl_sync/state.hpp"
#include "temp_dir.hpp"
#include "tray_host.hpp"

namespace fsys = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using swl_test::eventually;
using app_test::popover_shown;
using app_test::Program;
using app_test::tray_line;

namespace {

using app_test::kLimit;

// A home with a game install of one retail folder and one character, the
// fake sync server, and the fake tray's watcher.
class ProgramTest : public app_test::ProgramFixture {
 protected:
  ProgramTest() : tree_(home_ / "World of Warcraft") {
    tree_.with_addon("_retail_", "1.2.0");
    tree_.saved_file("_retail_", "ACC", "Realm", "Ana", app_test::saved_text("Ana-Realm"));
    fsys::create_directories(data_);
  }

  // This PC linked to the server's account as "pc-1".
  void link() { app_test::link_pc(server_, data_, tree_.path()); }

  std::vector<std::string> env() const {
    return {"SWL_TEST_PROBE=1"};
  }

  swl_test::GameTree tree_;
};

TEST_F(ProgramTest, StartsSyncsAnswersThePageHidesOnCloseLivesOnAndQuitsWithZeroFromTheTray) {
  link();
  Program program({SWL_PROGRAM}, env());
  auto item = started(program);
  ASSERT_TRUE(item.has_value());
  EXPECT_EQ(item->pid(), static_cast<std::uint32_t>(program.pid()));
  EXPECT_EQ(probe_.owner(), program.pid());
  EXPECT_TRUE(probe_.served());

  // The first pass uploads the character and the tray line says so.
  ASSERT_TRUE(eventually([&] { return tray_line(*item) == "Synced just now"; }, kLimit)) << tray_line(*item);
  const json status = probe_.command("status", json::object());
  ASSERT_TRUE(status.contains("ok")) << status.dump();
  EXPECT_EQ(status["ok"]["linkedTo"], "Player#1234");
  EXPECT_EQ(status["ok"]["version"], "0.1.18");
  EXPECT_EQ(status["ok"]["line"], "Synced just now");
  EXPECT_EQ(status["ok"]["characters"][0]["key"], "Ana-Realm");
  EXPECT_EQ(server_.call({{"cmd", "characters"}})["characters"].size(), 1u);
  // The page drew that status.
  EXPECT_TRUE(probe_.wait_for_text("Ana", kLimit)) << probe_.text();

  // Shown at start; a close request only hides it.
  ASSERT_TRUE(eventually([&] { return popover_shown(program.pid()) == true; }, kLimit));
  ASSERT_TRUE(app_test::request_close(program.pid()));
  EXPECT_TRUE(eventually([&] { return popover_shown(program.pid()) == false; }, kLimit));
  EXPECT_TRUE(program.running());

  // The window gone for good is an exit request without a code: refused.
  ASSERT_TRUE(probe_.destroy("main"));
  EXPECT_TRUE(eventually([&] { return !popover_shown(program.pid()).has_value(); }, kLimit));
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(program.running());
  EXPECT_EQ(tray_line(*item), "Synced just now");

  // The tray's quit item ends it with 0, its threads still running.
  app_test::quit(program, *item);
}

TEST_F(ProgramTest, ASecondLaunchShowsTheRunningProgramsPopoverAndEndsWithZero) {
  Program first({SWL_PROGRAM, "--hidden"}, env());
  auto item = started(first);
  ASSERT_TRUE(item.has_value());
  EXPECT_EQ(tray_line(*item), "Not linked");
  EXPECT_NE(popover_shown(first.pid()), true);  // a window never shown is not even on the display

  Program second({SWL_PROGRAM, "--hidden"}, env());
  EXPECT_EQ(second.wait_exit(kLimit), 0);
  EXPECT_TRUE(eventually([&] { return popover_shown(first.pid()) == true; }, kLimit));
  EXPECT_EQ(watcher_.items().size(), 1u);
  EXPECT_TRUE(first.running());

  app_test::quit(first, *item);
}

TEST_F(ProgramTest, WhileThePopoverIsHiddenThePageLeavesANewStatusUndrawnUntilShown) {
  link();
  Program program({SWL_PROGRAM, "--hidden"}, env());
  auto item = started(program);
  ASSERT_TRUE(item.has_value());
  ASSERT_TRUE(eventually([&] { return tray_line(*item) == "Synced just now"; }, kLimit)) << tray_line(*item);
  // The addon switch of the account tab, once the page has done what it was
  // handed so far (a drawing is a task of its own after the event).
  const auto addon_switch = [&] {
    return probe_.page(
        "for (let i = 0; i < 3; ++i)\n"
        "  await new Promise((done) => { const c = new MessageChannel(); c.port1.onmessage = done; "
        "c.port2.postMessage(null); });\n"
        "return document.getElementById('swl-addon-updates')?.getAttribute('aria-checked') ?? 'none';");
  };
  // The page drew its first Status though the popover never showed, and a
  // tab change draws at once.
  ASSERT_TRUE(eventually([&] { return probe_.click("Account"); }, kLimit));
  ASSERT_EQ(addon_switch(), json("true"));

  // The command answers once its Status went out, so the page has it before
  // the next script; hidden, it leaves it undrawn.
  ASSERT_EQ(probe_.command("set_addon_updates", {{"on", false}}), json({{"ok", nullptr}}));
  EXPECT_EQ(probe_.page("return document.visibilityState;"), json("hidden"));
  EXPECT_EQ(addon_switch(), json("true"));

  // Shown from the tray, it draws it.
  ASSERT_TRUE(item->click("open").has_value());
  ASSERT_TRUE(eventually([&] { return popover_shown(program.pid()) == true; }, kLimit));
  EXPECT_TRUE(eventually([&] { return addon_switch() == json("false"); }, kLimit)) << addon_switch();

  app_test::quit(program, *item);
}

TEST_F(ProgramTest, TheFirstRunAfterAnUpdateSaysSoAndKeepsThePopoverHidden) {
  swl_test::write(data_ / "version", "0.1.17");
  Program program({SWL_PROGRAM}, env());
  auto item = started(program);
  ASSERT_TRUE(item.has_value());
  const json status = probe_.command("status", json::object());
  ASSERT_TRUE(status.contains("ok")) << status.dump();
  EXPECT_EQ(status["ok"]["update"]["state"], "updated");
  EXPECT_EQ(status["ok"]["update"]["version"], "0.1.18");
  EXPECT_EQ(swl_test::read(data_ / "version"), "0.1.18");
  std::this_thread::sleep_for(1s);
  EXPECT_NE(popover_shown(program.pid()), true);

  app_test::quit(program, *item);
}

}  // namespace
