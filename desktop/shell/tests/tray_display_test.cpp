// The tray icon, its menu and the window positioner in the running shell,
// seen through the fake tray on a session bus of the test's own. Each test
// runs in a process of its own; the tray icon is made by the first step that
// needs it.

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "harness.hpp"
#include "screen.hpp"
#include "stridewell_shell/main_thread.hpp"
#include "stridewell_shell/positioner.hpp"
#include "stridewell_shell/tray.hpp"
#include "tray_host.hpp"

namespace {

using namespace std::chrono_literals;
using stridewell_shell::MenuEntry;
using stridewell_shell::Rect;
using stridewell_shell::TrayIconEvent;
using swl_tray_test::Item;
using swl_tray_test::Watcher;

// A two-pixel picture whose channels all differ, so that their order shows.
constexpr unsigned char kPicture[] = {1, 2, 3, 4, 5, 6, 7, 8};

// Shared by the tray handlers, which run on whichever thread the shell calls them from, and by the
// tests, which wait on changed; every field is read and written under mutex.
struct Seen {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<TrayIconEvent> icon;
  std::vector<std::string> menu;
  // Sticky: once any handler has run off the main thread it stays true for the rest of the
  // process.
  bool off_loop = false;
};

// A function-local static, so it exists before the first handler call, whichever test comes first.
Seen& seen() {
  static Seen s;
  return s;
}

// Checks done under the lock on each notify, waiting up to 10 s; false when the time runs out
// first.
template <class F>
bool wait_seen(F done) {
  std::unique_lock lock(seen().mutex);
  return seen().changed.wait_for(lock, 10s, [&] { return done(seen()); });
}

// Six entries, "line" disabled and a separator; the registration test expects create_tray to
// return five items for them. The 2 by 1 picture takes four bytes per pixel, all eight of
// kPicture.
stridewell_shell::TrayConfig config() {
  return stridewell_shell::TrayConfig{
      .id = "main",
      .title = "Stridewell",
      .tooltip = "Stridewell",
      .icon = stridewell_shell::Icon{2, 1, kPicture},
      .menu = {MenuEntry::item("line", "Waiting", false), MenuEntry::separator(), MenuEntry::item("open", "Show"),
               MenuEntry::item("pause", "Hold"), MenuEntry::item("update", "Look for news"),
               MenuEntry::item("quit", "Leave")},
      .on_icon_event =
          [](stridewell_shell::App&, const TrayIconEvent& event) {
            {
              std::lock_guard lock(seen().mutex);
              seen().icon.push_back(event);
              seen().off_loop = seen().off_loop || !stridewell_shell::is_main_thread();
            }
            seen().changed.notify_all();
          },
      .on_menu_event =
          [](stridewell_shell::App&, std::string_view id) {
            {
              std::lock_guard lock(seen().mutex);
              seen().menu.emplace_back(id);
              seen().off_loop = seen().off_loop || !stridewell_shell::is_main_thread();
            }
            seen().changed.notify_all();
          },
  };
}

Watcher& watcher() {
  static Watcher w;
  return w;
}

// The tray icon of this process, made by the first test that needs it,
// while the watcher runs.
std::vector<stridewell_shell::MenuItem>& items() {
  // Runs once per process. EXPECT rather than ASSERT because the lambda returns a value; on
  // failure the list is empty, and item() then throws for every id. The watcher is started first
  // so the new icon has somewhere to register.
  static std::vector<stridewell_shell::MenuItem> made = [] {
    EXPECT_TRUE(watcher().start().has_value());
    auto created = stridewell_shell::create_tray(harness::app(), config());
    EXPECT_TRUE(created.has_value()) << created.error();
    return created.value_or(std::vector<stridewell_shell::MenuItem>{});
  }();
  return made;
}

const stridewell_shell::MenuItem& item(std::string_view id) {
  for (const auto& i : items())
    if (i.id() == id) return i;
  // The exception escapes the test body, and gtest reports it as a failure of that test.
  throw std::runtime_error("no item " + std::string(id));
}

Item the_item() {
  // Makes sure the icon exists before Item::only waits up to 10 s for the single registered item.
  items();
  auto found = Item::only(10s);
  if (!found) throw std::runtime_error(found.error());
  return *found;
}

// ---- before any icon event ------------------------------------------------------------

TEST(Positioner, FailsWhileNoTrayRectangleIsKnown) {
  auto window = harness::app().window("main");
  ASSERT_TRUE(window.has_value());
  // No icon event has been recorded yet in this process, so there is no rectangle and the move
  // must fail too.
  EXPECT_FALSE(stridewell_shell::positioner::tray_rect(harness::app()).has_value());
  EXPECT_FALSE(stridewell_shell::positioner::move_to_tray_center(harness::app(), *window).has_value());
}

TEST(Tray, RefusesAPictureOfTheWrongSizeAndEntriesWithoutDistinctIds) {
  struct Case {
    const char* what;
    stridewell_shell::TrayConfig config;
  };
  std::vector<Case> cases;
  // Each case starts from the valid config and breaks one thing: a 2 by 2 picture needs 16 bytes,
  // but kPicture has 8.
  cases.push_back({"picture shorter than its size", config()});
  cases.back().config.icon = stridewell_shell::Icon{2, 2, kPicture};
  cases.push_back({"picture of no size", config()});
  cases.back().config.icon = stridewell_shell::Icon{0, 0, {}};
  cases.push_back({"entry without an id", config()});
  cases.back().config.menu.push_back(MenuEntry::item("", "Nameless"));
  cases.push_back({"two entries with one id", config()});
  // Repeats the id "open", which the config already uses.
  cases.back().config.menu.push_back(MenuEntry::item("open", "Open again"));
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(stridewell_shell::create_tray(harness::app(), std::move(c.config)).has_value());
  }
}

// ---- the item on the bus ----------------------------------------------------------------

TEST(Tray, RegistersWithTheWatcherAndShowsItsPropertiesAndPicture) {
  ASSERT_EQ(items().size(), 5u);
  const Item tray = the_item();
  EXPECT_EQ(tray.pid(), static_cast<std::uint32_t>(getpid()));
  EXPECT_EQ(tray.text("Id"), "main");
  EXPECT_EQ(tray.text("Title"), "Stridewell");
  EXPECT_EQ(tray.text("Status"), "Active");
  EXPECT_EQ(tray.text("Category"), "ApplicationStatus");
  EXPECT_EQ(tray.flag("ItemIsMenu"), false);
  EXPECT_EQ(tray.tooltip_title(), "Stridewell");
  // Asked by hosts such as lxqt-panel; an item without a theme folder of
  // its own names none.
  EXPECT_EQ(tray.text("IconThemePath"), "");
  auto pictures = tray.pixmaps("IconPixmap");
  ASSERT_TRUE(pictures.has_value()) << pictures.error();
  ASSERT_EQ(pictures->size(), 1u);
  EXPECT_EQ(pictures->front().width, 2);
  EXPECT_EQ(pictures->front().height, 1);
  // ARGB, each pixel in network byte order.
  EXPECT_EQ(pictures->front().argb, std::string("\x04\x01\x02\x03\x08\x05\x06\x07", 8));
}

TEST(Tray, RegistersAgainWhenAWatcherAppearsAgain) {
  the_item();
  // Counted before the stop, so the wait below needs a registration made after the watcher came
  // back.
  const int before = watcher().registrations();
  watcher().stop();
  EXPECT_TRUE(watcher().items().empty());
  ASSERT_TRUE(watcher().start().has_value());
  ASSERT_TRUE(watcher().wait_for_registrations(before + 1, 10s));
  EXPECT_EQ(watcher().items().size(), 1u);
  EXPECT_TRUE(Item::only(10s).has_value());
}

TEST(Tray, ASecondTrayIconIsRefused) {
  the_item();
  auto second = stridewell_shell::create_tray(harness::app(), config());
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), "the tray icon already exists");
  // The refusal must leave the first icon registered, alone.
  EXPECT_EQ(watcher().items().size(), 1u);
}

// ---- the menu ---------------------------------------------------------------------------

TEST(Menu, LayoutShowsEveryEntryWithItsIdTextAndState) {
  auto layout = the_item().layout();
  ASSERT_TRUE(layout.has_value()) << layout.error();
  // Entries are numbered from 1 in menu order; the separator has no id and no text.
  EXPECT_EQ(swl_tray_test::printed(*layout),
            "1\tline\tWaiting\tdisabled\tstandard\n"
            "2\t\t\tenabled\tseparator\n"
            "3\topen\tShow\tenabled\tstandard\n"
            "4\tpause\tHold\tenabled\tstandard\n"
            "5\tupdate\tLook for news\tenabled\tstandard\n"
            "6\tquit\tLeave\tenabled\tstandard\n");
  for (const auto& entry : *layout) EXPECT_TRUE(entry.visible) << entry.number;
}

// Hosts log every property they do not know (lxqt-panel at each change), so
// the entries carry the protocol's properties alone; the program keeps its
// own names for them to itself.
TEST(Menu, EntriesCarryOnlyTheProtocolsProperties) {
  const std::set<std::string> protocol = {"type",         "label",        "enabled",          "visible",
                                          "icon-name",    "icon-data",    "shortcut",         "toggle-type",
                                          "toggle-state", "children-display", "disposition", "accessible-desc"};
  // A change is made, and awaited, first, so the layout checked is read after an update.
  ASSERT_TRUE(item("line").set_text("Changed").has_value());
  const Item tray = the_item();
  ASSERT_TRUE(tray.wait_for_entry("line", "Changed", false, 10s));
  auto layout = tray.layout();
  ASSERT_TRUE(layout.has_value()) << layout.error();
  for (const auto& entry : *layout)
    for (const auto& property : entry.properties) EXPECT_TRUE(protocol.contains(property)) << entry.number << ": " << property;
}

TEST(Menu, ChangesMadeOnAnyThreadReachTheBusShownAsWritten) {
  const Item tray = the_item();
  // Written with the program's "&" rule; the host shows the third column.
  struct Case {
    const char* text;
    const char* shown;
  };
  // "&&" stands for one "&", so "&&&&" shows as "&&"; underscores are not special and stay as
  // written.
  const Case cases[] = {
      {"Tom && Jerry_x", "Tom & Jerry_x"},
      {"&&&&", "&&"},
      {"a__b", "a__b"},
      {"Synced just now", "Synced just now"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::expected<void, std::string> done;
    // Joined before waiting, so the call from another thread has returned before the bus is
    // checked.
    std::thread([&] { done = item("line").set_text(c.text); }).join();
    EXPECT_TRUE(done.has_value());
    EXPECT_TRUE(tray.wait_for_entry("line", c.shown, false, 10s));
  }
  std::thread([&] { EXPECT_TRUE(item("pause").set_enabled(false).has_value()); }).join();
  EXPECT_TRUE(tray.wait_for_entry("pause", "Hold", false, 10s));
  EXPECT_TRUE(item("pause").set_text("Go on").has_value());
  EXPECT_TRUE(item("pause").set_enabled(true).has_value());
  EXPECT_TRUE(tray.wait_for_entry("pause", "Go on", true, 10s));
}

TEST(Menu, ClicksReachTheHandlerWithTheEntrysIdOnTheEventLoop) {
  const Item tray = the_item();
  {
    std::lock_guard lock(seen().mutex);
    seen().menu.clear();
  }
  // Sent in this order; the handler must see the same order, and every call on the main thread.
  for (const char* id : {"open", "pause", "update", "quit"}) ASSERT_TRUE(tray.click(id).has_value()) << id;
  ASSERT_TRUE(wait_seen([](Seen& s) { return s.menu.size() >= 4; }));
  std::lock_guard lock(seen().mutex);
  EXPECT_EQ(seen().menu, (std::vector<std::string>{"open", "pause", "update", "quit"}));
  EXPECT_FALSE(seen().off_loop);
}

TEST(Menu, ADisabledEntryIsNotPassedOn) {
  const Item tray = the_item();
  {
    std::lock_guard lock(seen().mutex);
    seen().menu.clear();
  }
  ASSERT_TRUE(item("update").set_enabled(false).has_value());
  ASSERT_TRUE(tray.click("line").has_value());
  ASSERT_TRUE(tray.click("update").has_value());
  // Clicks arrive in order, so by the time "open" is seen, the two earlier clicks would have
  // arrived before it had they been passed on.
  ASSERT_TRUE(tray.click("open").has_value());  // a marker after both
  ASSERT_TRUE(wait_seen([](Seen& s) { return !s.menu.empty(); }));
  EXPECT_TRUE(item("update").set_enabled(true).has_value());
  std::lock_guard lock(seen().mutex);
  EXPECT_EQ(seen().menu, (std::vector<std::string>{"open"}));
}

// ---- the icon ---------------------------------------------------------------------------

TEST(Icon, ClicksReachTheHandlerAsButtonsWithThePoint) {
  const Item tray = the_item();
  {
    std::lock_guard lock(seen().mutex);
    seen().icon.clear();
  }
  ASSERT_TRUE(tray.activate(640, 1000).has_value());
  ASSERT_TRUE(tray.secondary_activate(10, 20).has_value());
  ASSERT_TRUE(tray.context_menu(30, 40).has_value());
  ASSERT_TRUE(tray.activate(0, 0).has_value());
  ASSERT_TRUE(wait_seen([](Seen& s) { return s.icon.size() >= 4; }));
  std::lock_guard lock(seen().mutex);
  using B = TrayIconEvent::Button;
  struct Expected {
    B button;
    int x, y;
    std::optional<Rect> rect;
  };
  // activate gives Left, secondary_activate Middle, context_menu Right; a point of 0, 0 comes with
  // no rectangle.
  const Expected expected[] = {
      {B::Left, 640, 1000, Rect{640, 1000, 0, 0}},
      {B::Middle, 10, 20, Rect{10, 20, 0, 0}},
      {B::Right, 30, 40, Rect{30, 40, 0, 0}},
      {B::Left, 0, 0, std::nullopt},
  };
  ASSERT_EQ(seen().icon.size(), std::size(expected));
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(i);
    const TrayIconEvent& e = seen().icon[i];
    EXPECT_EQ(e.kind, TrayIconEvent::Kind::Click);
    EXPECT_EQ(e.button_state, TrayIconEvent::ButtonState::Up);
    EXPECT_EQ(e.button, expected[i].button);
    EXPECT_EQ(e.x, expected[i].x);
    EXPECT_EQ(e.y, expected[i].y);
    EXPECT_EQ(e.rect, expected[i].rect);
  }
  EXPECT_FALSE(seen().off_loop);
}

// ---- the positioner -------------------------------------------------------------------------

TrayIconEvent click_at(int x, int y) {
  // Mirrors the shell's events: a point of 0, 0 counts as no point, so it carries no rectangle.
  TrayIconEvent event;
  event.x = x;
  event.y = y;
  if (x != 0 || y != 0) event.rect = Rect{x, y, 0, 0};
  return event;
}

TEST(Positioner, PlacesTheWindowCentredOnTheIconWithinItsMonitor) {
  auto& app = harness::app();
  auto window = app.window("main");
  ASSERT_TRUE(window.has_value());
  window->show();
  const auto size = window->outer_size();
  ASSERT_TRUE(size.has_value());
  const Rect screen = swl_screen_test::screen();
  // The window must be on the one test screen so that clamping works within it.
  ASSERT_EQ(window->monitor(), screen);
  struct Case {
    const char* what;
    int x, y;
    int left, top;
  };
  // The window is centred on x and put against the panel's edge, then clamped to the monitor: at x
  // = 3, 3 - width / 2 is below 0, so left is 0; at x = screen.width - 2, the right edge would
  // pass the screen, so left is screen.width - width.
  const Case cases[] = {
      {"bottom panel", 640, screen.height, 640 - size->width / 2, screen.height - size->height},
      {"top panel", 640, 0, 640 - size->width / 2, 0},
      {"right corner at the top", screen.width - 2, 0, screen.width - size->width, 0},
      {"left corner at the bottom", 3, screen.height - 1, 0, screen.height - 1 - size->height},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    stridewell_shell::positioner::record(app, click_at(c.x, c.y));
    ASSERT_TRUE(stridewell_shell::positioner::move_to_tray_center(app, *window).has_value());
    // The move lands after the call returns, so the position is polled.
    EXPECT_TRUE(swl_screen_test::eventually([&] {
      const auto at = swl_screen_test::placed(app, "main");
      return at && at->x == c.left && at->y == c.top;
    })) << "placed at " << swl_screen_test::placed(app, "main").value_or(Rect{-1, -1, 0, 0}).x << ", "
        << swl_screen_test::placed(app, "main").value_or(Rect{-1, -1, 0, 0}).y;
  }
  window->hide();
}

TEST(Positioner, AnEventWithoutAPointKeepsTheLastRectangle) {
  auto& app = harness::app();
  stridewell_shell::positioner::record(app, click_at(100, 200));
  // This event has no rectangle, so the one from 100, 200 stays.
  stridewell_shell::positioner::record(app, click_at(0, 0));
  EXPECT_EQ(stridewell_shell::positioner::tray_rect(app), (Rect{100, 200, 0, 0}));
}

}  // namespace
