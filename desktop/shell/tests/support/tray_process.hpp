#pragma once
// A tray program in processes of its own, for the tests of its exits,
// restarts and hand-overs: the process and its event log, later launches, and
// the tray item of the process a test looks for. Header only; the test links
// swl_test_support and swl_tray_host.

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "process.hpp"
#include "temp_dir.hpp"
#include "tray_host.hpp"

namespace swl_tray_test {

// The program `argv[0]` started with the rest of `argv` and this process's
// environment plus `env` and SWL_TRAY_PROGRAM_LOG, which names an event log
// of its own. It, and the process it became after a restart, are killed at
// the end if they still run.
class TrayProcess {
 public:
  explicit TrayProcess(std::vector<std::string> argv, std::vector<std::string> env = {})
      : program_(argv.at(0)), env_(std::move(env)) {
    env_.push_back("SWL_TRAY_PROGRAM_LOG=" + log_.path().string());
    pid_ = swl_test::start(argv, env_);
  }
  TrayProcess(const TrayProcess&) = delete;
  TrayProcess& operator=(const TrayProcess&) = delete;
  ~TrayProcess() {
    for (const pid_t pid : {pid_, later_})
      if (pid > 0 && swl_test::alive(pid)) kill(pid, SIGKILL);
    if (pid_ > 0) waitpid(pid_, nullptr, WNOHANG);
  }

  pid_t pid() const { return pid_; }
  const swl_test::EventLog& log() const { return log_; }

  // Another launch of the program, without arguments, as the player would
  // start it: its exit status, or -1 when it did not end within `limit`.
  int launch_again(std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    return swl_test::wait_exit(swl_test::start({program_}, env_), limit);
  }

  // A process the program became after a restart, to clean up at the end.
  void adopt(pid_t pid) { later_ = pid; }

 private:
  swl_test::TempDir dir_;
  swl_test::EventLog log_{dir_ / "events.log"};
  std::string program_;
  std::vector<std::string> env_;
  pid_t pid_ = -1;
  pid_t later_ = -1;
};

// The tray program's menu (tray_program.cpp), by position.
inline const std::vector<std::string> kTrayProgramMenu = {"quit", "exit-7", "close", "restart"};

// The only listed item, once it belongs to a process `pick` accepts, waiting
// up to `limit`; its menu's entries named by `names`.
inline std::optional<Item> only_item(const std::function<bool(pid_t)>& pick,
                                     std::chrono::milliseconds limit = std::chrono::seconds(20),
                                     const std::vector<std::string>& names = kMenuNames) {
  std::optional<Item> found;
  swl_test::eventually(
      [&] {
        auto item = Item::only(std::chrono::milliseconds(0), names);
        if (item && item->pid() && pick(static_cast<pid_t>(*item->pid()))) found = *item;
        return found.has_value();
      },
      limit);
  return found;
}

}  // namespace swl_tray_test
