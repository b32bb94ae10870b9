/*
 * Starts child programs for tests with posix_spawnp, which searches PATH and uses no shell. run
 * and run_collecting wait for the child themselves; start hands back the pid, and the caller reaps
 * it later with wait_exit. eventually is the shared polling loop: wait_exit and EventLog::has both
 * retry through it every 10 ms until their limit. EventLog is a plain file that several processes
 * append to, and a test rereads it whole each time it looks for a line.
 */
#include "process.hpp"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string_view>
#include <thread>

extern char** environ;

namespace swl_test {

// Returns -1 both when the program cannot start and when a signal ended it. Exit codes are 0 to
// 255, so -1 never stands for one.
int run(const std::vector<std::string>& argv, const std::filesystem::path& cwd) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // The tool talks on the terminal; keep test output quiet and never wait for input.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  pid_t pid = 0;
  // posix_spawnp searches PATH for args[0] when it has no slash, and reports failure through rc as
  // an error number, not through errno.
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  // Blocks until this child ends; any other child of the test is left unreaped.
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

Finished run_collecting(const std::vector<std::string>& argv, const std::filesystem::path& cwd) {
  Finished finished;
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
  // O_CLOEXEC keeps the pipes' original descriptors out of the child. The dup2 copies on 1 and 2
  // lose that flag and stay open across exec.
  if (::pipe2(out, O_CLOEXEC) != 0) return finished;
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    return finished;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  // The parent must drop its write ends before reading. While any copy stays open, read never
  // reports end of file and the loop below would not end.
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  if (rc == 0) {
    // Both pipes are drained together, so a program that fills one while we
    // wait on the other cannot stall.
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[2] = {&finished.out, &finished.err};
    int open_pipes = 2;
    char buf[4096];
    while (open_pipes > 0) {
      // The timeout is infinite, so the loop leaves only when both pipes have ended or poll fails
      // with something other than EINTR.
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n > 0) {
          sinks[i]->append(buf, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
          // End of file or a read error retires the pipe, and the negative fd makes poll skip it
          // from then on. A read cut short by EINTR keeps the pipe for the next poll.
          fds[i].fd = -1;
          --open_pipes;
        }
      }
    }
    int status = 0;
    // status stays -1 when the spawn failed or waitpid did not return this pid.
    if (::waitpid(pid, &status, 0) == pid) finished.status = status;
  }
  ::close(out[0]);
  ::close(err[0]);
  return finished;
}


// The child is not waited for here; the caller reaps it, for example with wait_exit, or it stays a
// zombie after it ends.
pid_t start(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env) {
  // A name given in `extra_env` replaces this process's own: a program reads
  // the first entry of a name, so the inherited one would win.
  const auto name_of = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    // Entries are matched by the text before '='. With extra_env {"HOME=/tmp/x"}, an inherited
    // "HOME=/root" is dropped and "HOME=/tmp/x" is appended at the end.
    const bool replaced = std::any_of(extra_env.begin(), extra_env.end(),
                                      [&](const std::string& extra) { return name_of(extra) == name_of(*e); });
    if (!replaced) env_text.emplace_back(*e);
  }
  env_text.insert(env_text.end(), extra_env.begin(), extra_env.end());
  std::vector<char*> env;
  for (auto& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  // Copying argv gives writable strings whose data() fits the char* array posix_spawnp takes. Both
  // these strings and env_text must live until the spawn returns.
  std::vector<std::string> args = argv;
  std::vector<char*> arg_pointers;
  for (auto& a : args) arg_pointers.push_back(a.data());
  arg_pointers.push_back(nullptr);
  pid_t pid = 0;
  // No file actions are given, so the child shares this process's standard input, output and
  // error.
  if (posix_spawnp(&pid, arg_pointers[0], nullptr, nullptr, arg_pointers.data(), env.data()) != 0) return -1;
  return pid;
}

int wait_exit(pid_t pid, std::chrono::milliseconds limit) {
  int status = 0;
  // WNOHANG lets eventually poll, and status is filled only by the call that reaps the child.
  // Example: a child killed by SIGKILL (9) gives 137.
  if (!eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, limit)) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Signal 0 only checks. It succeeds for an ended child not yet reaped, and fails with EPERM for
// another user's process, which reads as false here.
bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // The condition is tried before the deadline check, so a zero limit still tests it once.
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void EventLog::append(const std::string& event) const {
  const std::string line = std::to_string(::getpid()) + " " + event + "\n";
  // The file is opened anew for each event with O_APPEND, so each write lands at the current end
  // even when several processes share it. An open failure drops the event silently.
  const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

std::vector<std::string> EventLog::lines() const {
  std::vector<std::string> lines;
  // A missing file reads as no lines.
  std::ifstream in(path_);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool EventLog::has(pid_t pid, const std::string& event, std::chrono::milliseconds limit) const {
  // Lines are compared whole, so "start" does not match "started".
  const std::string wanted = std::to_string(pid) + " " + event;
  return eventually(
      [&] {
        for (const auto& line : lines())
          if (line == wanted) return true;
        return false;
      },
      limit);
}

}  // namespace swl_test
