// Exits, restarts and hand-overs of a program on the shell with a tray icon,
// each in processes of their own, driven through the fake tray on the test's
// session bus.

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "process.hpp"
#include "temp_dir.hpp"
#include "tray_host.hpp"
#include "tray_process.hpp"

namespace {

using namespace std::chrono_literals;
using swl_tray_test::Item;
using swl_tray_test::Watcher;

using swl_test::alive;

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 20s) {
  return swl_test::eventually(condition, limit);
}

pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env) {
  return swl_test::start(argv, extra_env);
}

int wait_exit(pid_t pid, std::chrono::milliseconds limit = 20s) { return swl_test::wait_exit(pid, limit); }

// The tray program, started with arguments a restart must keep.
struct Program : swl_tray_test::TrayProcess {
  explicit Program(std::vector<std::string> env = {})
      : TrayProcess({SWL_TRAY_PROGRAM, "--an-argument", "kept"}, std::move(env)) {}
};

// The item of process `pid`, once the watcher lists it alone.
std::optional<Item> item_of(pid_t pid) {
  return swl_tray_test::only_item([&](pid_t listed) { return listed == pid; }, 20s, swl_tray_test::kTrayProgramMenu);
}

// ---- exits ----------------------------------------------------------------------------

TEST(Exit, AnExitWithACodeEndsTheProgramWithThatCode) {
  struct Case {
    const char* entry;
    int code;
  };
  for (const Case c : {Case{"quit", 0}, Case{"exit-7", 7}}) {
    SCOPED_TRACE(c.entry);
    Watcher watcher;
    ASSERT_TRUE(watcher.start().has_value());
    Program program;
    const auto item = item_of(program.pid());
    ASSERT_TRUE(item.has_value());
    ASSERT_TRUE(item->click(c.entry).has_value());
    EXPECT_EQ(wait_exit(program.pid()), c.code);
    EXPECT_TRUE(program.log().has(program.pid(), "exit-request " + std::to_string(c.code), 0ms));
  }
}

TEST(Exit, ClosingTheLastWindowAsksWithoutACodeAndTheRefusalKeepsTheProgramRunning) {
  Watcher watcher;
  ASSERT_TRUE(watcher.start().has_value());
  Program program;
  const auto item = item_of(program.pid());
  ASSERT_TRUE(item.has_value());
  ASSERT_TRUE(item->click("close").has_value());
  ASSERT_TRUE(program.log().has(program.pid(), "exit-request none", 20s));
  // Still serving its tray: the next request, with a code, ends it.
  ASSERT_TRUE(item->click("quit").has_value());
  EXPECT_EQ(wait_exit(program.pid()), 0);
}

// ---- restarts ----------------------------------------------------------------------------

TEST(Restart, TheNewProcessIsTheRunningInstanceWithTheOnlyTrayItem) {
  Watcher watcher;
  ASSERT_TRUE(watcher.start().has_value());
  Program program;
  const auto old_item = item_of(program.pid());
  ASSERT_TRUE(old_item.has_value());
  ASSERT_TRUE(old_item->click("restart").has_value());
  EXPECT_EQ(wait_exit(program.pid()), 0);

  const auto new_item = swl_tray_test::only_item([&](pid_t listed) { return listed != program.pid(); }, 20s,
                                                 swl_tray_test::kTrayProgramMenu);
  ASSERT_TRUE(new_item.has_value());
  const auto new_pid = static_cast<pid_t>(*new_item->pid());
  program.adopt(new_pid);
  EXPECT_TRUE(program.log().has(new_pid, "ready", 20s));
  // Started with the same arguments.
  const auto cmdline = swl_test::read("/proc/" + std::to_string(new_pid) + "/cmdline");
  EXPECT_EQ(cmdline, std::string(SWL_TRAY_PROGRAM) + std::string("\0--an-argument\0kept\0", 20));
  EXPECT_EQ(watcher.items().size(), 1u);

  // A later launch hands over to the new process and ends.
  EXPECT_EQ(program.launch_again(), 0);
  EXPECT_TRUE(program.log().has(new_pid, "second-launch", 20s));
  EXPECT_EQ(watcher.items().size(), 1u);

  ASSERT_TRUE(new_item->click("quit").has_value());
  EXPECT_TRUE(eventually([&] { return !alive(new_pid); }));
}

TEST(Restart, ANewProcessThatCannotStartLeavesThisOneTheInstanceWithItsTrayItem) {
  Watcher watcher;
  ASSERT_TRUE(watcher.start().has_value());
  swl_test::TempDir dir;
  // Started from an AppImage whose file can't be run: no execute permission
  // (which even root needs for a regular file).
  const auto image = dir / "Stridewell.AppImage";
  swl_test::write(image, "#!/bin/sh\n");
  std::filesystem::permissions(image, std::filesystem::perms(0644));
  const std::string mount = swl_test::appimage_folder_of(SWL_TRAY_PROGRAM).string();
  Program program({"APPIMAGE=" + image.string(), "APPDIR=" + mount});
  const auto item = item_of(program.pid());
  ASSERT_TRUE(item.has_value());
  const int registrations = watcher.registrations();
  ASSERT_TRUE(item->click("restart").has_value());
  ASSERT_TRUE(
      program.log().has(program.pid(), "restart-failed cannot start " + image.string() + ": Permission denied", 20s));
  // Its item registers again, and later launches still hand over to it.
  EXPECT_TRUE(watcher.wait_for_registrations(registrations + 1, 20s));
  EXPECT_TRUE(item_of(program.pid()).has_value());
  EXPECT_EQ(program.launch_again(), 0);
  EXPECT_TRUE(program.log().has(program.pid(), "second-launch", 20s));
  ASSERT_TRUE(item->click("quit").has_value());
  EXPECT_EQ(wait_exit(program.pid()), 0);
}

// ---- the fake tray as a tool ---------------------------------------------------------------

// Runs the tool and answers its exit status and what it printed.
std::pair<int, std::string> tool(const std::vector<std::string>& args) {
  swl_test::TempDir dir;
  const std::string out = (dir / "out").string();
  std::vector<std::string> argv = {"/bin/sh", "-c", "\"$0\" \"$@\" >" + out, SWL_FAKE_TRAY};
  argv.insert(argv.end(), args.begin(), args.end());
  const int status = wait_exit(spawn(argv, {}));
  return {status, swl_test::read(out).value_or("")};
}

TEST(FakeTray, TheToolWatchesListsAndDrivesTheItemOfAnotherProcess) {
  const pid_t watch = spawn({SWL_FAKE_TRAY, "watch"}, {});
  ASSERT_GT(watch, 0);
  // Until the tool owns the watcher's name, `wait` finds no watcher and goes on asking.
  Program program;
  EXPECT_EQ(tool({"wait", "1", "20"}).first, 0);

  const auto [items_status, items] = tool({"items"});
  EXPECT_EQ(items_status, 0);
  EXPECT_EQ(items, "org.kde.StatusNotifierItem-" + std::to_string(program.pid()) + "-1/StatusNotifierItem\n");
  EXPECT_EQ(tool({"pid"}).second, std::to_string(program.pid()) + "\n");
  EXPECT_EQ(tool({"get", "ItemIsMenu"}).second, "false\n");
  // The entries named by position as the test program's menu has them.
  const std::string names = "--names";
  const std::string menu = "quit,exit-7,close,restart";
  EXPECT_EQ(tool({names, menu, "layout"}).second,
            "1\tquit\tQuit\tenabled\tstandard\n"
            "2\texit-7\tExit with 7\tenabled\tstandard\n"
            "3\tclose\tClose the window\tenabled\tstandard\n"
            "4\trestart\tRestart\tenabled\tstandard\n");
  EXPECT_EQ(tool({names, menu, "click", "nothing"}).first, 1);
  EXPECT_EQ(tool({names, menu, "click", "quit"}).first, 0);
  EXPECT_EQ(wait_exit(program.pid()), 0);

  kill(watch, SIGTERM);
  EXPECT_EQ(wait_exit(watch), 0);
}

}  // namespace
