// The popover's shadow under a display of its own. The window has no
// decorations; GTK 3 paints a shadow only around client-side decorations,
// which it can do when a compositor runs and the window manager takes a
// client's own frame extents. Each test brings the window manager it needs.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_impl.hpp"
#include "harness.hpp"
#include "screen.hpp"
#include "stridewell_shell/main_thread.hpp"

// Last: Xlib defines macros (Bool, Status, None) that clash with other names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>

namespace {

namespace json = swl_sync::json;
using swl_screen_test::WindowManager;

// What the program set up for the window, and what it tells the window
// manager through its properties.
struct Applied {
  bool client_decorations = false;     // GTK's style class "csd": it paints the shadow
  bool solid_border = false;           // GTK's style class "solid-csd": a border instead of a shadow
  int depth = 0;                       // 32: the window has the alpha channel a shadow needs
  std::vector<long> frame_extents;     // _GTK_FRAME_EXTENTS: left, right, top, bottom
  std::optional<long> wm_decorations;  // _MOTIF_WM_HINTS: the frame asked of the window manager
  int content_x = 0, content_y = 0;    // the web view's place inside the window
};

Applied applied() {
  Applied a;
  stridewell_shell::run_on_main([&] {
    stridewell_shell::PageWindow* page = harness::app().impl().find_window("main");
    GtkStyleContext* style = gtk_widget_get_style_context(page->window);
    a.client_decorations = gtk_style_context_has_class(style, GTK_STYLE_CLASS_CSD) != FALSE;
    a.solid_border = gtk_style_context_has_class(style, "solid-csd") != FALSE;
    a.depth = gdk_visual_get_depth(gtk_widget_get_visual(page->window));
    GtkAllocation content{};
    gtk_widget_get_allocation(GTK_WIDGET(page->view), &content);
    a.content_x = content.x;
    a.content_y = content.y;

    GdkWindow* gdk = gtk_widget_get_window(page->window);
    gdk_display_sync(gdk_window_get_display(gdk));
    Display* display = gdk_x11_display_get_xdisplay(gdk_window_get_display(gdk));
    const ::Window xid = gdk_x11_window_get_xid(gdk);
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, xid, XInternAtom(display, "_GTK_FRAME_EXTENTS", False), 0, 4, False, XA_CARDINAL,
                           &type, &format, &count, &after, &data) == Success &&
        data != nullptr) {
      const auto* values = reinterpret_cast<const long*>(data);
      a.frame_extents.assign(values, values + count);
      XFree(data);
      data = nullptr;
    }
    if (XGetWindowProperty(display, xid, XInternAtom(display, "_MOTIF_WM_HINTS", False), 0, 5, False,
                           AnyPropertyType, &type, &format, &count, &after, &data) == Success &&
        data != nullptr) {
      const auto* hints = reinterpret_cast<const long*>(data);
      if (count >= 3 && (hints[0] & 2) != 0) a.wm_decorations = hints[2];
      XFree(data);
    }
  });
  return a;
}

json::Value call(std::string_view cmd) {
  return harness::page("return await harness.settle(harness.invoke(" + json::dump_compact(json::Value(std::string(cmd))) +
                       ", {}));");
}

json::Value ok(json::Value value) { return json::Value{{"ok", std::move(value)}}; }

// Shows the window and waits until the X server shows it.
std::optional<stridewell_shell::Rect> show() {
  auto window = harness::app().window("main");
  if (!window) return std::nullopt;
  window->show();
  std::optional<stridewell_shell::Rect> placed;
  swl_screen_test::eventually([&] { return (placed = swl_screen_test::placed(harness::app(), "main")).has_value(); });
  return placed;
}

TEST(Shadow, IsPaintedAroundTheUndecoratedWindowWhereTheDesktopLetsGtkPaintIt) {
  const WindowManager manager(WindowManager::Kind::CompositingMetacity);
  ASSERT_TRUE(manager.running()) << "metacity did not start compositing";
  bool composited = false;
  swl_screen_test::eventually([&] {
    stridewell_shell::run_on_main([&] { composited = gdk_screen_is_composited(gdk_screen_get_default()) != FALSE; });
    return composited;
  });
  ASSERT_TRUE(composited);

  const auto placed = show();
  ASSERT_TRUE(placed.has_value());
  const Applied a = applied();
  EXPECT_TRUE(a.client_decorations);
  EXPECT_FALSE(a.solid_border);
  EXPECT_EQ(a.depth, 32);
  ASSERT_EQ(a.frame_extents.size(), 4u);
  for (const long extent : a.frame_extents) EXPECT_GT(extent, 0);
  // Still no frame, title bar or border: the window manager adds none, the
  // title bar is never shown, and the page keeps its whole size.
  EXPECT_EQ(a.wm_decorations, 0);
  EXPECT_EQ(call("window.is_decorated"), ok(false));
  EXPECT_EQ(call("webview.size"), ok({{"width", 400}, {"height", 640}}));
  EXPECT_EQ(a.content_x, a.frame_extents[0]);
  EXPECT_EQ(a.content_y, a.frame_extents[2]);
  // The page's place on the screen is that of its content, inside the shadow.
  EXPECT_EQ(call("window.inner_position"),
            ok({{"x", placed->x + a.frame_extents[0]}, {"y", placed->y + a.frame_extents[2]}}));
}

TEST(Shadow, NoneAndNoBorderWhereGtkCannotPaintOne) {
  // A bare X server: nothing composites, and no window manager takes a
  // client's frame extents.
  const auto placed = show();
  ASSERT_TRUE(placed.has_value());
  const Applied a = applied();
  EXPECT_FALSE(a.client_decorations);
  EXPECT_FALSE(a.solid_border);
  EXPECT_TRUE(a.frame_extents.empty());
  EXPECT_EQ(a.wm_decorations, 0);
  EXPECT_EQ(call("window.is_decorated"), ok(false));
  EXPECT_EQ(call("window.inner_size"), ok({{"width", 400}, {"height", 640}}));
  EXPECT_EQ(a.content_x, 0);
  EXPECT_EQ(a.content_y, 0);
}

}  // namespace
