#pragma once
// Running a real tool or a test program from a test.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace swl_test {

// Runs a program with arguments (no shell), in `cwd` when given, with its
// input and output on /dev/null; returns its exit status, or -1.
int run(const std::vector<std::string>& argv, const std::filesystem::path& cwd = {});

// Starts a program (no shell) with this process's environment plus
// `extra_env` ("NAME=value" each, replacing a variable of that name), its
// output left as it is; its pid, or -1.
pid_t start(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env = {});

// Waits up to `limit` for the child `pid` to end: its exit status (128 plus
// the signal when one ended it), or -1 when it is still running.
int wait_exit(pid_t pid, std::chrono::milliseconds limit);

// Whether a process with this pid exists (child or not).
bool alive(pid_t pid);

// Polls `condition` every 10 ms until it holds or `limit` has passed.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit);

// A file to which test programs append "<pid> <event>" lines.
class EventLog {
 public:
  explicit EventLog(std::filesystem::path path) : path_(std::move(path)) {}
  const std::filesystem::path& path() const { return path_; }
  std::vector<std::string> lines() const;
  // Appends "<this pid> <event>" in one write, so that the lines of several
  // processes never interleave.
  void append(const std::string& event) const;
  // Waits up to `limit` for the line "<pid> <event>".
  bool has(pid_t pid, const std::string& event, std::chrono::milliseconds limit) const;

 private:
  std::filesystem::path path_;
};

// What a program wrote and how it ended.
struct Finished {
  int status = -1;  // the raw wait status (WIFEXITED/WIFSIGNALED apply); -1 when it could not start
  std::string out;  // standard output
  std::string err;  // standard error
};

// Runs a program (no shell) in `cwd` when given, with its input on /dev/null
// and the current environment; collects its output and error text until both
// are closed, and waits for it.
Finished run_collecting(const std::vector<std::string>& argv, const std::filesystem::path& cwd = {});

}  // namespace swl_test
