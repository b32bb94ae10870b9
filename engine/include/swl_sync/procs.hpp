#pragma once
// The running processes of this machine, read from /proc: each one's
// executable path and command line.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace swl_sync::procs {

struct Process {
  pid_t pid = 0;
  // Absent when the link can't be read (kernel threads, other users' processes).
  std::optional<std::filesystem::path> exe;
  // The arguments as raw bytes; argv[0] first.
  std::vector<std::string> cmd;
};

// The arguments in a /proc cmdline file ("/proc/self/cmdline", "/proc/42/cmdline"),
// split at each NUL: argv[0] first, an empty argument kept, a final NUL ending
// the last one. Nothing when the file can't be read (the process has gone).
std::optional<std::vector<std::string>> read_cmdline(const std::filesystem::path& path);

// A list that is filled by `refresh`; nothing is read when it is created.
class ProcessList {
 public:
  // Reads every process again. A process that ends while it is read is left out.
  void refresh();
  const std::vector<Process>& processes() const { return processes_; }

 private:
  std::vector<Process> processes_;
};

}  // namespace swl_sync::procs
