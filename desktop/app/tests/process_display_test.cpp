// The tray program in processes of its own: the quit entry ends it with 0,
// and restarting into a downloaded update leaves one running instance, with
// the only tray item, to which a later launch hands over.

#include <gtest/gtest.h>

#include "process.hpp"
#include "tray_host.hpp"
#include "tray_process.hpp"

namespace {

using namespace std::chrono_literals;
using swl_tray_test::only_item;
using swl_tray_test::TrayProcess;

TEST(Quit, TheQuitEntryEndsTheProgramWithZero) {
  swl_tray_test::Watcher watcher;
  ASSERT_TRUE(watcher.start().has_value());
  TrayProcess program({SWL_TRAY_PROGRAM});
  const auto item = only_item([&](pid_t pid) { return pid == program.pid(); });
  ASSERT_TRUE(item.has_value());
  ASSERT_TRUE(item->click("quit").has_value());
  EXPECT_EQ(swl_test::wait_exit(program.pid(), 20s), 0);
}

TEST(Restart, IntoADownloadedUpdateLeavesOneInstanceThatALaterLaunchHandsOverTo) {
  swl_tray_test::Watcher watcher;
  ASSERT_TRUE(watcher.start().has_value());
  TrayProcess program({SWL_TRAY_PROGRAM}, {"SWL_TRAY_PROGRAM_READY=0.2.0"});
  const auto old_item = only_item([&](pid_t pid) { return pid == program.pid(); });
  ASSERT_TRUE(old_item.has_value());
  ASSERT_TRUE(old_item->wait_for_entry("update", "Restart to update to 0.2.0", true, 20s));
  ASSERT_TRUE(old_item->click("update").has_value());
  EXPECT_EQ(swl_test::wait_exit(program.pid(), 20s), 0);

  const auto new_item = only_item([&](pid_t pid) { return pid != program.pid(); });
  ASSERT_TRUE(new_item.has_value());
  const auto new_pid = static_cast<pid_t>(*new_item->pid());
  program.adopt(new_pid);
  EXPECT_TRUE(program.log().has(new_pid, "ready", 20s));
  EXPECT_FALSE(program.log().has(program.pid(), "update-run", 0ms));  // no check before the restart

  EXPECT_EQ(program.launch_again(), 0);
  EXPECT_TRUE(program.log().has(new_pid, "second-launch", 20s));
  EXPECT_EQ(watcher.items().size(), 1u);

  ASSERT_TRUE(new_item->click("quit").has_value());
  EXPECT_TRUE(swl_test::eventually([&] { return !swl_test::alive(new_pid); }, 20s));
}

}  // namespace
