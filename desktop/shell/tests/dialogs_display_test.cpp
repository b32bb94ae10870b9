// The real dialogs under a display of their own: each is shown by the event
// loop while a worker thread waits for its answer.

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "app_impl.hpp"
#include "harness.hpp"
#include "stridewell_shell/dialogs.hpp"
#include "stridewell_shell/main_thread.hpp"
#include "process.hpp"
#include "temp_dir.hpp"
#include "x_windows.hpp"

namespace {

using namespace std::chrono_literals;
namespace dialogs = stridewell_shell::dialogs;
using dialogs::Choice;

// The file chooser saves its settings when it closes; the test's own session
// bus runs no settings service to take them.
const bool kSettingsInMemory = ::setenv("GSETTINGS_BACKEND", "memory", 1) == 0;

TEST(DialogsDisplay, the_folder_picker_appears_with_its_title_and_closing_it_answers_cancelled) {
  swl_test::TempDir start;
  const std::string title = "Pick your World of Warcraft folder";
  auto picked = std::async(std::launch::async, [&] { return dialogs::pick_folder(title, start.path()); });

  const auto shown = [&] { return swl_x_test::window_shown(getpid(), title) == true; };
  ASSERT_TRUE(swl_test::eventually(shown, 30s)) << "no window titled \"" << title << "\" appeared";
  EXPECT_NE(picked.wait_for(0s), std::future_status::ready) << "the caller did not wait for the player";

  ASSERT_TRUE(swl_x_test::request_close(getpid(), title));
  ASSERT_EQ(picked.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(picked.get(), Choice::cancelled());
  EXPECT_TRUE(swl_test::eventually([&] { return !shown(); }, 30s)) << "the picker stayed on screen";
}

// The save dialog, found in this process (it has no title of ours), offering
// the suggested name; accepted in a folder of the test's, it answers the path.
TEST(DialogsDisplay, the_save_dialog_offers_the_suggested_name_and_answers_the_chosen_path) {
  swl_test::TempDir folder;
  auto saved = std::async(std::launch::async, [] { return dialogs::save_file("stridewell.zip"); });

  std::optional<std::string> offered;
  // The dialog takes an accept only once it has read its folder, so the
  // player's click is repeated until it answers.
  const bool answered = swl_test::eventually([&] {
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
  }, 30s);
  ASSERT_TRUE(answered) << (offered ? "the save dialog did not answer" : "no save dialog appeared");
  EXPECT_EQ(offered, "stridewell.zip");
  EXPECT_EQ(saved.get(), Choice::path((folder.path() / "stridewell.zip").string()));
}

}  // namespace
