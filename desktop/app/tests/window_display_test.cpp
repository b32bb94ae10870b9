// The popover on a real display: where it is shown, how clicks on the tray
// toggle it (on the test clock), and when losing the focus hides it, with a
// window manager and another program's window taking the focus. The tests
// run beside the application, each in a process of its own.

#include "stridewell_app/window.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "screen.hpp"
#include "stridewell_app/runner.hpp"
#include "stridewell_app/tray.hpp"
#include "stridewell_config/config.hpp"
#include "stridewell_shell/main_thread.hpp"
#include "tray_app.hpp"

namespace {

using namespace std::chrono_literals;
using stridewell_app::Popover;
using Time = std::chrono::steady_clock::time_point;

stridewell_shell::App& app() { return app_test::app(); }

stridewell_shell::Window popover_window() {
  auto window = app().window(stridewell_config::kMainWindow);
  if (!window) throw std::runtime_error("no popover");
  return *window;
}

bool visible() { return popover_window().is_visible(); }

// The window functions run on the event loop, as their handlers do.
void on_loop(const std::function<void()>& step) { stridewell_shell::run_on_main(step); }

void show() {
  on_loop([] { stridewell_app::window::show(app()); });
}

int focus_losses() {
  std::lock_guard lock(app_test::actions().mutex);
  return app_test::actions().focus_losses;
}

bool wait_focus_losses(int count) {
  return app_test::wait_actions([&](const app_test::Actions& a) { return a.focus_losses >= count; });
}

// ---- where it is shown -------------------------------------------------------------------

TEST(Show, BeforeAnyIconEventThePopoverGoesToTheTopRightCorner) {
  const auto screen = swl_screen_test::screen();
  const auto size = popover_window().outer_size();
  ASSERT_TRUE(size.has_value());
  show();
  EXPECT_TRUE(swl_screen_test::eventually([&] {
    const auto at = swl_screen_test::placed(app(), "main");
    return at && at->x == screen.width - size->width && at->y == 0;
  }));
}

// Beside a desktop's panel, which reserves its edge of the screen: the host
// reports a click on the icon as a point inside the panel, and the popover
// goes next to the panel, never under it.

// A left click on the tray icon as the host reports it: a point, not the
// icon's rectangle.
void click_icon_at(int x, int y) {
  stridewell_shell::TrayIconEvent click;
  click.x = x;
  click.y = y;
  click.rect = stridewell_shell::Rect{x, y, 0, 0};
  on_loop([&] { stridewell_app::tray::on_icon_event(app(), click); });
}

std::string where(const std::optional<stridewell_shell::Rect>& at) {
  return at ? std::to_string(at->x) + ", " + std::to_string(at->y) : std::string("not shown");
}

TEST(Show, BesideAPanelThePopoverLiesNextToTheClickAndOutsideThePanel) {
  using Edge = swl_screen_test::Panel::Edge;
  app_test::ignore_focus_changes();
  swl_screen_test::WindowManager manager;
  ASSERT_TRUE(manager.running());
  const auto screen = swl_screen_test::screen();
  const auto size = popover_window().outer_size();
  ASSERT_TRUE(size.has_value());
  constexpr int kThickness = 30;
  struct Case {
    const char* what;
    Edge edge;
    int x;
    int left;
    // Below a panel at the top, above one at the bottom.
    int top;
  };
  const Case cases[] = {
      {"panel at the top", Edge::Top, 700, 700 - size->width / 2, kThickness},
      {"panel at the top, icon in its right corner", Edge::Top, screen.width - 5, screen.width - size->width,
       kThickness},
      {"panel at the bottom", Edge::Bottom, 700, 700 - size->width / 2, screen.height - kThickness - size->height},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    swl_screen_test::Panel panel(c.edge, kThickness);
    ASSERT_TRUE(panel.in_force());
    click_icon_at(c.x, panel.rect().y + kThickness / 2);
    const stridewell_shell::Rect expected{c.left, c.top, size->width, size->height};
    EXPECT_TRUE(swl_screen_test::eventually([&] { return swl_screen_test::placed(app(), "main") == expected; }))
        << "placed at " << where(swl_screen_test::placed(app(), "main"));
    on_loop([] { popover_window().hide(); });
  }
}

TEST(Show, BeforeAnyIconEventThePopoverGoesBelowAPanelAtTheTop) {
  app_test::ignore_focus_changes();
  swl_screen_test::WindowManager manager;
  ASSERT_TRUE(manager.running());
  swl_screen_test::Panel panel(swl_screen_test::Panel::Edge::Top, 32);
  ASSERT_TRUE(panel.in_force());
  const auto screen = swl_screen_test::screen();
  const auto size = popover_window().outer_size();
  ASSERT_TRUE(size.has_value());
  show();
  EXPECT_TRUE(swl_screen_test::eventually([&] {
    const auto at = swl_screen_test::placed(app(), "main");
    return at && at->x == screen.width - size->width && at->y == 32;
  })) << "placed at " << where(swl_screen_test::placed(app(), "main"));
}

// ---- toggling --------------------------------------------------------------------------------

// The focus-loss hides here are made by calling `blurred`, as the handler
// does; real focus changes are kept away so that none comes in between.

TEST(Toggle, AfterAFocusLossHideItStaysHiddenFor300MsAndShowsAfter) {
  app_test::ignore_focus_changes();
  const Time start{1h};
  struct Case {
    std::chrono::nanoseconds after;
    bool shown;
  };
  const Case cases[] = {{0ns, false}, {100ms, false}, {300ms, false}, {300ms + 1ns, true}, {5s, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.after.count());
    app_test::set_now(start);
    show();
    ASSERT_TRUE(visible());
    on_loop([] { stridewell_app::window::blurred(app(), popover_window()); });
    ASSERT_FALSE(visible());
    app_test::set_now(start + c.after);
    on_loop([] { stridewell_app::window::toggle(app()); });
    EXPECT_EQ(visible(), c.shown);
    on_loop([] { popover_window().hide(); });
  }
}

TEST(Toggle, NeverHiddenByFocusLossItShowsAndAVisiblePopoverAlwaysHides) {
  app_test::ignore_focus_changes();
  app_test::set_now(Time{1h});
  on_loop([] { stridewell_app::window::toggle(app()); });
  EXPECT_TRUE(visible());
  on_loop([] { stridewell_app::window::toggle(app()); });
  EXPECT_FALSE(visible());
  // Within the 300 ms of a focus-loss hide too, and the hide time stays as it was.
  on_loop([] { stridewell_app::window::blurred(app(), popover_window()); });
  show();
  app_test::set_now(Time{1h} + 10ms);
  on_loop([] { stridewell_app::window::toggle(app()); });
  EXPECT_FALSE(visible());
  EXPECT_EQ(app().state<Popover>().since_hidden(), std::chrono::nanoseconds(10ms));
}

// ---- losing the focus ----------------------------------------------------------------------

// Shows the popover under a window manager and waits until it has the
// focus. The window manager does not hand the focus to a window that no user
// input has reached yet, so the test clicks into it, as the player would.
void show_focused() {
  show();
  ASSERT_TRUE(swl_screen_test::eventually([] { return swl_screen_test::placed(app(), "main").has_value(); }));
  swl_screen_test::give_focus(app(), "main");
  ASSERT_TRUE(swl_screen_test::eventually([] { return swl_screen_test::has_focus(app(), "main"); }));
}

TEST(FocusLoss, AnotherProgramTakingTheFocusHidesThePopover) {
  swl_screen_test::WindowManager manager;
  ASSERT_TRUE(manager.running());
  app_test::set_now(Time{2h});
  show_focused();
  const int before = focus_losses();
  swl_screen_test::OtherWindow other;
  ASSERT_TRUE(wait_focus_losses(before + 1));
  EXPECT_TRUE(swl_screen_test::eventually([] { return !visible(); }));
  EXPECT_EQ(app().state<Popover>().since_hidden(), std::chrono::nanoseconds(0));
}

TEST(FocusLoss, WithALinkCodeOnScreenThePopoverStays) {
  swl_screen_test::WindowManager manager;
  ASSERT_TRUE(manager.running());
  app().state<stridewell_app::Notifier>().update([](stridewell_app::Status& s) {
    s.link_code = "WDJB-MJHT";
    s.link_url = "https://sync.example/device";
  });
  show_focused();
  const int before = focus_losses();
  swl_screen_test::OtherWindow other;
  ASSERT_TRUE(wait_focus_losses(before + 1));
  on_loop([] {});  // the handler has returned
  EXPECT_TRUE(visible());
  EXPECT_FALSE(app().state<Popover>().since_hidden().has_value());
}

TEST(FocusLoss, WhileAFileDialogIsHeldThePopoverStays) {
  swl_screen_test::WindowManager manager;
  ASSERT_TRUE(manager.running());
  show_focused();
  std::mutex mutex;
  std::condition_variable changed;
  bool answer = false;
  bool dialog_up = false;
  std::optional<std::string> result;
  std::thread picker([&] {
    result = stridewell_app::window::holding(app(), [&]() -> std::optional<std::string> {
      std::unique_lock lock(mutex);
      dialog_up = true;
      changed.notify_all();
      changed.wait(lock, [&] { return answer; });
      return "/home/player/Games";
    });
  });
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return dialog_up; }));
  }
  EXPECT_TRUE(app().state<Popover>().held());
  const int before = focus_losses();
  swl_screen_test::OtherWindow other;
  ASSERT_TRUE(wait_focus_losses(before + 1));
  on_loop([] {});
  EXPECT_TRUE(visible());
  EXPECT_FALSE(app().state<Popover>().since_hidden().has_value());
  {
    std::lock_guard lock(mutex);
    answer = true;
  }
  changed.notify_all();
  picker.join();
  EXPECT_EQ(result, "/home/player/Games");
  EXPECT_FALSE(app().state<Popover>().held());
}

// ---- closing ------------------------------------------------------------------------------------

TEST(Close, ACloseRequestOnlyHidesThePopover) {
  app_test::ignore_focus_changes();
  show();
  ASSERT_TRUE(swl_screen_test::eventually([] { return swl_screen_test::placed(app(), "main").has_value(); }));
  swl_screen_test::ask_to_close(app(), "main");
  EXPECT_TRUE(swl_screen_test::eventually([] { return !visible(); }));
  // Still there to be shown again.
  show();
  EXPECT_TRUE(visible());
}

}  // namespace

int main(int argc, char** argv) { return app_test::run_beside_app(argc, argv); }
