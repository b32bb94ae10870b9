// The tray program in processes of its own: the quit entry ends it with 0,
// and restarting into a downloaded update leaves one running instance, with
// the only tray item, to which a later launch hands over.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include "process.hpp"
#include "temp_dir.hpp"
#include "tray_host.hpp"

namespace {

using namespace std::chrono_literals;
using swl_tray_test::Item;

class Program {
 public:
  explicit Program(std::vector<std::string> env = {}) {
    env.push_back("SWL_TRAY_PROGRAM_LOG=" + log_.path().string());
    env_ = std::move(env);
    pid_ = swl_test::start({SWL_TRAY_PROGRAM}, env_);
  }
  ~Program() {
    for (const pid_t pid : {pid_, later_})
      if (pid > 0 && swl_test::alive(pid)) kill(pid, SIGKILL);
    if (pid_ > 0) waitpid(pid_, nullptr, WNOHANG);
  }
  pid_t pid() const { return pid_; }
  const swl_test::EventLog& log() const { return log_; }
  int launch_again() const { return swl_test::wait_exit(swl_test::start({SWL_TRAY_PROGRAM}, env_), 20s); }
  void adopt(pid_t pid) { later_ = pid; }

 private:
  swl_test::TempDir dir_;
  swl_test::EventLog log_{dir_ / "events.log"};
  std::vector<std::string> env_;
  pid_t pid_ = -1;
  pid_t later_ = -1;
};

// The only listed item, once it belongs to a process `pick` accepts.
std::optional<Item> only_item(const std::function<bool(pid_t)>& pick) {
  std::optional<Item> found;
  swl_test::eventually(
      [&] {
        auto item = Item::only(0ms);
        if (item && item->pid() && pick(static_cast<pid_t>(*item->pid()))) found = *item;
        return found.has_value();
      },
      20s);
  return found;
}

TEST(Quit, TheQuitEntryEndsTheProgramWithZero) {
  swl_tray_test::Watcher watcher;
  ASSERT_TRUE(watcher.start().has_value());
  Program program;
  const auto item = only_item([&](pid_t pid) { return pid == program.pid(); });
  ASSERT_TRUE(item.has_value());
  ASSERT_TRUE(item->click("quit").has_value());
  EXPECT_EQ(swl_test::wait_exit(program.pid(), 20s), 0);
}

TEST(Restart, IntoADownloadedUpdateLeavesOneInstanceThatALaterLaunchHandsOverTo) {
  swl_tray_test::Watcher watcher;
  ASSERT_TRUE(watcher.start().has_value());
  Program program({"SWL_TRAY_PROGRAM_READY=0.2.0"});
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
