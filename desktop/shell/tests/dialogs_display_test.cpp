// The real dialogs under a display of their own: each is shown by the event
// loop while a worker thread waits for its answer.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "app_impl.hpp"
#include "harness.hpp"
#include "stridewell_shell/dialogs.hpp"
#include "stridewell_shell/main_thread.hpp"
#include "temp_dir.hpp"

// Last: Xlib defines macros (Bool, Status, None) that clash with other names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

using namespace std::chrono_literals;
namespace dialogs = stridewell_shell::dialogs;
using dialogs::Choice;

// The file chooser saves its settings when it closes; the test's own session
// bus runs no settings service to take them.
const bool kSettingsInMemory = ::setenv("GSETTINGS_BACKEND", "memory", 1) == 0;

struct DisplayClose {
  void operator()(Display* d) const { XCloseDisplay(d); }
};

// A connection of the test's own to the X server, which sees the windows as
// a window manager would.
class XServer {
 public:
  XServer() : display_(XOpenDisplay(nullptr)) {}
  bool open() const { return display_ != nullptr; }

  // A top-level window shown on the screen whose name is `title`.
  std::optional<::Window> shown_window(const std::string& title) {
    ::Window root = DefaultRootWindow(display_.get());
    ::Window parent = 0;
    ::Window* children = nullptr;
    unsigned count = 0;
    if (XQueryTree(display_.get(), root, &root, &parent, &children, &count) == 0) return std::nullopt;
    const std::unique_ptr<::Window, int (*)(void*)> owned(children, XFree);
    for (unsigned i = 0; i < count; ++i) {
      XWindowAttributes attributes{};
      if (XGetWindowAttributes(display_.get(), children[i], &attributes) == 0 || attributes.map_state != IsViewable)
        continue;
      XTextProperty name{};
      if (XGetWMName(display_.get(), children[i], &name) == 0 || name.value == nullptr) continue;
      const std::string text(reinterpret_cast<const char*>(name.value), name.nitems);
      XFree(name.value);
      if (text == title) return children[i];
    }
    return std::nullopt;
  }

  // What a window manager sends when the player closes a window.
  void close(::Window window) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display_.get(), "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display_.get(), "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display_.get(), window, False, NoEventMask, &event);
    XFlush(display_.get());
  }

 private:
  std::unique_ptr<Display, DisplayClose> display_;
};

template <class F>
bool eventually(F done) {
  for (int i = 0; i < 600; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

TEST(DialogsDisplay, the_folder_picker_appears_with_its_title_and_closing_it_answers_cancelled) {
  XServer x;
  ASSERT_TRUE(x.open());
  swl_test::TempDir start;
  const std::string title = "Pick your World of Warcraft folder";
  auto picked = std::async(std::launch::async, [&] { return dialogs::pick_folder(title, start.path()); });

  std::optional<::Window> window;
  ASSERT_TRUE(eventually([&] { return (window = x.shown_window(title)).has_value(); }))
      << "no window titled \"" << title << "\" appeared";
  EXPECT_NE(picked.wait_for(0s), std::future_status::ready) << "the caller did not wait for the player";

  x.close(*window);
  ASSERT_EQ(picked.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(picked.get(), Choice::cancelled());
  EXPECT_TRUE(eventually([&] { return !x.shown_window(title).has_value(); })) << "the picker stayed on screen";
}

// The save dialog, found in this process (it has no title of ours), offering
// the suggested name; accepted in a folder of the test's, it answers the path.
TEST(DialogsDisplay, the_save_dialog_offers_the_suggested_name_and_answers_the_chosen_path) {
  swl_test::TempDir folder;
  auto saved = std::async(std::launch::async, [] { return dialogs::save_file("stridewell.zip"); });

  std::optional<std::string> offered;
  // The dialog takes an accept only once it has read its folder, so the
  // player's click is repeated until it answers.
  const bool answered = eventually([&] {
    stridewell_shell::run_on_main([&] {
      GList* windows = gtk_window_list_toplevels();
      for (GList* w = windows; w != nullptr; w = w->next) {
        if (!GTK_IS_FILE_CHOOSER_DIALOG(w->data) || !gtk_widget_get_mapped(GTK_WIDGET(w->data))) continue;
        auto* chooser = GTK_FILE_CHOOSER(w->data);
        if (!offered) {
          stridewell_shell::GCharPtr name(gtk_file_chooser_get_current_name(chooser));
          offered = name ? name.get() : "";
          gtk_file_chooser_set_current_folder(chooser, folder.path().c_str());
        }
        if (GtkWidget* accept = gtk_dialog_get_widget_for_response(GTK_DIALOG(w->data), GTK_RESPONSE_ACCEPT))
          gtk_button_clicked(GTK_BUTTON(accept));
      }
      g_list_free(windows);
    });
    return saved.wait_for(200ms) == std::future_status::ready;
  });
  ASSERT_TRUE(answered) << (offered ? "the save dialog did not answer" : "no save dialog appeared");
  EXPECT_EQ(offered, "stridewell.zip");
  EXPECT_EQ(saved.get(), Choice::path((folder.path() / "stridewell.zip").string()));
}

}  // namespace
