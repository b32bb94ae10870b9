// The tray as the player's desktop sees it: the menu and icon on the session
// bus (through the fake tray), the status written into the menu, and what
// each menu entry and icon click does. The tests run beside the application,
// each in a process of its own.

#include "stridewell_app/tray.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "screen.hpp"
#include "stridewell_app/runner.hpp"
#include "stridewell_config/config.hpp"
#include "stridewell_shell/main_thread.hpp"
#include "tray_app.hpp"
#include "tray_host.hpp"

namespace {

using namespace std::chrono_literals;
using stridewell_app::Status;
using stridewell_app::Tray;
using swl_tray_test::Item;
namespace update_state = stridewell_app::update_state;

// The fake tray's watcher, started before the first look at the item; the
// program's item registers when it appears.
swl_tray_test::Watcher& watcher() {
  static swl_tray_test::Watcher w;
  return w;
}

Item the_item() {
  static const bool started = watcher().start().has_value();
  EXPECT_TRUE(started);
  auto item = Item::only(10s);
  if (!item) throw std::runtime_error(item.error());
  return *item;
}

stridewell_shell::App& app() { return app_test::app(); }

bool popover_visible() {
  auto window = app().window(stridewell_config::kMainWindow);
  return window && window->is_visible();
}

// ---- the icon and its menu as built ---------------------------------------------------

TEST(Build, TheIconCarriesTheWindowIconAndTheSixEntriesOfTheMenu) {
  const Item tray = the_item();
  EXPECT_EQ(tray.text("Id"), "main");
  EXPECT_EQ(tray.text("Title"), "Stridewell");
  EXPECT_EQ(tray.tooltip_title(), "Stridewell");
  EXPECT_EQ(tray.flag("ItemIsMenu"), false);
  auto pictures = tray.pixmaps("IconPixmap");
  ASSERT_TRUE(pictures.has_value()) << pictures.error();
  ASSERT_EQ(pictures->size(), 1u);
  EXPECT_EQ(pictures->front().width, 32);
  EXPECT_EQ(pictures->front().height, 32);
  // The first pixel, RGBA in the program, ARGB on the bus.
  const auto icon = stridewell_config::window_icon();
  ASSERT_EQ(pictures->front().argb.size(), icon.rgba.size());
  EXPECT_EQ(static_cast<unsigned char>(pictures->front().argb[0]), icon.rgba[3]);
  EXPECT_EQ(static_cast<unsigned char>(pictures->front().argb[1]), icon.rgba[0]);

  auto layout = tray.layout();
  ASSERT_TRUE(layout.has_value()) << layout.error();
  // No entry has an accelerator: the protocol's "shortcut" is never sent,
  // and the texts carry no mnemonic mark.
  EXPECT_EQ(swl_tray_test::printed(*layout),
            "1\tline\tStarting\xE2\x80\xA6\tdisabled\tstandard\n"
            "2\t\t\tenabled\tseparator\n"
            "3\topen\tOpen Stridewell\tenabled\tstandard\n"
            "4\tpause\tPause syncing\tenabled\tstandard\n"
            "5\tupdate\tCheck for updates\tenabled\tstandard\n"
            "6\tquit\tQuit Stridewell\tenabled\tstandard\n");
  for (const auto& entry : *layout) EXPECT_EQ(entry.label, entry.shown) << entry.number;
}

// ---- Tray::show -----------------------------------------------------------------------------

struct Shown {
  const char* line;
  const char* pause;
  bool pause_enabled;
  const char* update;
};

void expect_menu(const Item& tray, const Shown& shown) {
  EXPECT_TRUE(tray.wait_for_entry("line", shown.line, false, 10s)) << shown.line;
  EXPECT_TRUE(tray.wait_for_entry("pause", shown.pause, shown.pause_enabled, 10s)) << shown.pause;
  EXPECT_TRUE(tray.wait_for_entry("update", shown.update, true, 10s)) << shown.update;
}

TEST(Show, TheStatusReachesTheMenuReadingExactlyAsWritten) {
  const Item tray = the_item();
  struct Case {
    const char* what;
    Status status;
    Shown shown;
  };
  auto status = [](const char* line, bool linked, bool paused, stridewell_app::UpdateState update) {
    Status s;
    s.line = line;
    if (linked) s.linked_to = "Tom#1234";
    s.paused = paused;
    s.update = std::move(update);
    return s;
  };
  const Case cases[] = {
      {"an ampersand and an underscore", status("Tom & Jerry_x", true, false, update_state::None{}),
       {"Tom & Jerry_x", "Pause syncing", true, "Check for updates"}},
      {"two ampersands in a row", status("a && b", true, false, update_state::None{}),
       {"a && b", "Pause syncing", true, "Check for updates"}},
      {"paused", status("Syncing paused", true, true, update_state::Ready{"0.2.0"}),
       {"Syncing paused", "Resume syncing", true, "Restart to update to 0.2.0"}},
      {"not linked: pause disabled whatever its text", status("Not linked", false, true, update_state::Updated{"0.1.18", 5}),
       {"Not linked", "Resume syncing", false, "Updated to 0.1.18"}},
      {"not linked and running", status("Not linked", false, false, update_state::Failed{"the disk is full"}),
       {"Not linked", "Pause syncing", false, "Couldn't update: the disk is full"}},
      {"linked again", status("Synced just now", true, false, update_state::None{}),
       {"Synced just now", "Pause syncing", true, "Check for updates"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // From a thread that is not the event loop's, as most publishes are.
    std::thread([&] { app().state<Tray>().show(c.status); }).join();
    expect_menu(tray, c.shown);
  }
}

TEST(Show, EveryPublishOfTheNotifierReachesTheMenu) {
  const Item tray = the_item();
  std::thread([] {
    app().state<stridewell_app::Notifier>().update([](Status& s) {
      s.linked_to = "Tom#1234";
      s.paused = true;
    });
  }).join();
  expect_menu(tray, {"Syncing paused", "Resume syncing", true, "Check for updates"});
}

// ---- the menu's entries ------------------------------------------------------------------

TEST(Menu, OpenShowsThePopover) {
  const Item tray = the_item();
  ASSERT_FALSE(popover_visible());
  ASSERT_TRUE(tray.click("open").has_value());
  EXPECT_TRUE(swl_screen_test::eventually(popover_visible));
}

TEST(Menu, PauseAsksForWhatItsEntryReadsWhenChosen) {
  const Item tray = the_item();
  auto shown = [](bool paused) {
    Status s;
    s.linked_to = "Tom#1234";
    s.paused = paused;
    return s;
  };
  auto asked = [](std::size_t n) {
    EXPECT_TRUE(app_test::wait_actions([n](const app_test::Actions& a) { return a.paused.size() == n; }));
    std::lock_guard lock(app_test::actions().mutex);
    return app_test::actions().paused;
  };
  app().state<Tray>().show(shown(false));
  ASSERT_TRUE(tray.wait_for_entry("pause", "Pause syncing", true, 10s));
  ASSERT_TRUE(tray.click("pause").has_value());
  EXPECT_EQ(asked(1), std::vector<bool>{true});

  // The entry reads "Resume syncing" while the Notifier's status still says
  // syncing runs, as when the pause's action is still under way: both
  // choices resume.
  ASSERT_FALSE(app().state<stridewell_app::Notifier>().get().paused);
  app().state<Tray>().show(shown(true));
  ASSERT_TRUE(tray.wait_for_entry("pause", "Resume syncing", true, 10s));
  ASSERT_TRUE(tray.click("pause").has_value());
  ASSERT_TRUE(tray.click("pause").has_value());
  EXPECT_EQ(asked(3), (std::vector<bool>{true, false, false}));
}

TEST(Menu, UpdateRunsACheckOffTheEventLoopAndSaysUpToDateWhenItFindsNothing) {
  const Item tray = the_item();
  ASSERT_TRUE(tray.click("update").has_value());
  EXPECT_TRUE(tray.wait_for_entry("update", "Up to date", true, 10s));
  std::lock_guard lock(app_test::actions().mutex);
  EXPECT_EQ(app_test::actions().runs, 1);
  EXPECT_EQ(app_test::actions().restarts, 0);
  EXPECT_FALSE(app_test::actions().run_on_loop);
}

TEST(Menu, AFailedUpdateRunLeavesTheEntryToTheStatus) {
  const Item tray = the_item();
  {
    std::lock_guard lock(app_test::actions().mutex);
    app_test::actions().run_result = std::unexpected(std::string("couldn't reach the server: timed out"));
  }
  ASSERT_TRUE(tray.click("update").has_value());
  ASSERT_TRUE(app_test::wait_actions([](const app_test::Actions& a) { return a.runs == 1; }));
  // A marker click after it: once handled, the run's thread has long ended.
  ASSERT_TRUE(tray.click("pause").has_value());
  ASSERT_TRUE(app_test::wait_actions([](const app_test::Actions& a) { return a.paused.size() == 1; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(tray.wait_for_entry("update", "Check for updates", true, 0ms));
}

TEST(Menu, UpdateWithADownloadedBuildRestartsIntoItWithoutACheck) {
  const Item tray = the_item();
  app().state<stridewell_app::Notifier>().update(
      [](Status& s) { s.update = update_state::Ready{"0.2.0"}; });
  ASSERT_TRUE(tray.wait_for_entry("update", "Restart to update to 0.2.0", true, 10s));
  ASSERT_TRUE(tray.click("update").has_value());
  ASSERT_TRUE(app_test::wait_actions([](const app_test::Actions& a) { return a.restarts == 1; }));
  std::lock_guard lock(app_test::actions().mutex);
  EXPECT_EQ(app_test::actions().runs, 0);
}

TEST(Menu, AnUnknownIdDoesNothing) {
  stridewell_shell::run_on_main([] {
    stridewell_app::tray::on_menu_event(app(), "Open", {});
    stridewell_app::tray::on_menu_event(app(), "", {});
  });
  EXPECT_FALSE(popover_visible());
}

// ---- clicks on the icon --------------------------------------------------------------------

TEST(Icon, ALeftClickTogglesThePopoverAtTheIconOtherClicksDoNot) {
  // Without a window manager the shown popover takes the focus, and its
  // hides would bring in focus losses this test is not about.
  app_test::ignore_focus_changes();
  const Item tray = the_item();
  const auto screen = swl_screen_test::screen();
  auto window = app().window(stridewell_config::kMainWindow);
  ASSERT_TRUE(window.has_value());
  const auto size = window->outer_size();
  ASSERT_TRUE(size.has_value());

  ASSERT_TRUE(tray.activate(640, screen.height).has_value());
  ASSERT_TRUE(swl_screen_test::eventually([&] {
    const auto at = swl_screen_test::placed(app(), "main");
    return at && at->x == 640 - size->width / 2 && at->y == screen.height - size->height;
  }));
  ASSERT_TRUE(tray.activate(640, screen.height).has_value());
  ASSERT_TRUE(swl_screen_test::eventually([] { return !popover_visible(); }));

  // Right and middle clicks only tell the positioner where the icon is.
  ASSERT_TRUE(tray.context_menu(300, 0).has_value());
  ASSERT_TRUE(tray.secondary_activate(200, 0).has_value());
  // Presses and double clicks do nothing either, from hosts that send them.
  using Event = stridewell_shell::TrayIconEvent;
  stridewell_shell::run_on_main([] {
    Event press;
    press.button_state = Event::ButtonState::Down;
    stridewell_app::tray::on_icon_event(app(), press);
    Event twice;
    twice.kind = Event::Kind::DoubleClick;
    stridewell_app::tray::on_icon_event(app(), twice);
  });
  // The D-Bus clicks were handled on the event loop before the call above ran.
  EXPECT_FALSE(popover_visible());
  ASSERT_TRUE(tray.click("open").has_value());
  ASSERT_TRUE(swl_screen_test::eventually([&] {
    const auto at = swl_screen_test::placed(app(), "main");
    return at && at->x == 200 - size->width / 2 && at->y == 0;
  })) << [] {
    const auto at = swl_screen_test::placed(app(), "main");
    return at ? std::to_string(at->x) + ", " + std::to_string(at->y) : std::string("not shown");
  }();
}

// ---- exit requests ---------------------------------------------------------------------------

TEST(RunEvent, AnExitRequestWithoutACodeIsRefusedOneWithACodePasses) {
  struct Case {
    std::optional<int> code;
    bool refused;
  };
  for (const Case c : {Case{std::nullopt, true}, Case{0, false}, Case{3, false}}) {
    SCOPED_TRACE(c.code.value_or(-1));
    stridewell_shell::RunEvent event;
    event.code = c.code;
    stridewell_app::tray::on_run_event(app(), event);
    EXPECT_EQ(event.exit_prevented, c.refused);
  }
}

}  // namespace

int main(int argc, char** argv) { return app_test::run_beside_app(argc, argv); }
