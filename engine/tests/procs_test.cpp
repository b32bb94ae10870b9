#include "swl_sync/procs.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "process.hpp"
#include "temp_dir.hpp"

namespace {

using swl_test::TempDir;

TEST(ReadCmdline, SplitsAtEachNul) {
  struct Case {
    const char* what;
    std::string bytes;
    std::vector<std::string> args;
  };
  using namespace std::string_literals;
  const Case cases[] = {
      {"final NUL ends the last argument", "wow\0-x\0"s, {"wow", "-x"}},
      {"no final NUL", "wow\0-x"s, {"wow", "-x"}},
      {"empty argument in the middle", "wow\0\0-x\0"s, {"wow", "", "-x"}},
      {"empty last argument", "wow\0\0"s, {"wow", ""}},
      {"one argument", "wow\0"s, {"wow"}},
      {"nothing (a kernel thread)", ""s, {}},
      {"spaces stay inside an argument", "C:\\Program Files\\wow.exe\0a b\0"s, {"C:\\Program Files\\wow.exe", "a b"}},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    swl_test::write(dir / "cmdline", c.bytes);
    const auto args = swl_sync::procs::read_cmdline(dir / "cmdline");
    ASSERT_TRUE(args.has_value());
    EXPECT_EQ(*args, c.args);
  }
}

TEST(ReadCmdline, NothingWhenTheProcessHasGone) {
  TempDir dir;
  EXPECT_FALSE(swl_sync::procs::read_cmdline(dir / "4242" / "cmdline").has_value());
}

TEST(ReadCmdline, ReadsThisProcess) {
  const auto args = swl_sync::procs::read_cmdline("/proc/self/cmdline");
  ASSERT_TRUE(args.has_value());
  ASSERT_FALSE(args->empty());
  EXPECT_NE(args->front().find("engine_procs_test"), std::string::npos);
}

// A copy of sleep whose argv[0] is `name`, ended (and reaped) with the object.
class Sleeper {
 public:
  explicit Sleeper(std::string name) {
    std::string seconds = "1000";
    char* argv[] = {name.data(), seconds.data(), nullptr};
    started_ = ::posix_spawn(&pid_, "/bin/sleep", nullptr, nullptr, argv, environ) == 0;
  }
  Sleeper(const Sleeper&) = delete;
  Sleeper& operator=(const Sleeper&) = delete;
  ~Sleeper() { end(); }
  pid_t pid() const { return started_ ? pid_ : -1; }
  void end() {
    if (!started_) return;
    started_ = false;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

 private:
  pid_t pid_ = 0;
  bool started_ = false;
};

const swl_sync::procs::Process* find(const swl_sync::procs::ProcessList& list, pid_t pid) {
  for (const auto& process : list.processes()) {
    if (process.pid == pid) return &process;
  }
  return nullptr;
}

std::vector<std::string> args_of(const swl_sync::procs::Process& process) {
  return {process.cmd.begin(), process.cmd.end()};
}

// The list is read again at every look, into the buffers of the last: each
// process comes out whole however long its command line, and a process that
// has ended is gone from the next look.
TEST(ProcessList, ListsEachProcessWholeAndForgetsThoseThatEnded) {
  swl_sync::procs::ProcessList list;
  // Longer than the room of one read, so it takes several.
  const std::string long_name = "C:\\Games\\" + std::string(10000, 'w') + ".exe";
  Sleeper child(long_name);
  ASSERT_GT(child.pid(), 0);
  // A child is listed once it runs sleep; until then it may still be this program.
  const auto sleep = std::filesystem::canonical("/bin/sleep");
  ASSERT_TRUE(swl_test::eventually(
      [&] {
        list.refresh();
        const auto* found = find(list, child.pid());
        return found != nullptr && found->exe && std::filesystem::path(*found->exe) == sleep;
      },
      std::chrono::seconds(60)));

  const auto* listed = find(list, child.pid());
  EXPECT_EQ(args_of(*listed), (std::vector<std::string>{long_name, "1000"}));
  // This process as it reads itself.
  const auto* self = find(list, ::getpid());
  ASSERT_NE(self, nullptr);
  ASSERT_TRUE(self->exe.has_value());
  EXPECT_EQ(std::filesystem::path(*self->exe), std::filesystem::read_symlink("/proc/self/exe"));
  EXPECT_EQ(args_of(*self), swl_sync::procs::read_cmdline("/proc/self/cmdline").value());

  const pid_t ended = child.pid();
  child.end();
  list.refresh();
  EXPECT_EQ(find(list, ended), nullptr);
  EXPECT_NE(find(list, ::getpid()), nullptr);
}

}  // namespace
