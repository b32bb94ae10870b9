#pragma once
// The running processes of this machine, read from /proc: each one's
// executable path and command line.

#include <dirent.h>
#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace swl_sync::procs {

// One process, as views into the list that read it: they hold until the
// list's next refresh.
struct Process {
  pid_t pid = 0;
  // Absent when the link can't be read (kernel threads, other users' processes).
  std::optional<std::string_view> exe;
  // The arguments as raw bytes; argv[0] first.
  std::span<const std::string_view> cmd;
};

// The arguments in a /proc cmdline file ("/proc/self/cmdline", "/proc/42/cmdline"),
// split at each NUL: argv[0] first, an empty argument kept, a final NUL ending
// the last one. Nothing when the file can't be read (the process has gone).
std::optional<std::vector<std::string>> read_cmdline(const std::filesystem::path& path);

// A list that is filled by `refresh`; nothing is read when it is created. It
// is looked at every few seconds for as long as the program runs, so it keeps
// /proc open and its buffers from one refresh to the next: once they have
// grown to the machine's processes, a refresh allocates nothing.
class ProcessList {
 public:
  ProcessList();
  ~ProcessList();
  ProcessList(const ProcessList&) = delete;
  ProcessList& operator=(const ProcessList&) = delete;

  // Reads every process again. A process that ends while it is read is left out.
  void refresh();
  const std::vector<Process>& processes() const { return processes_; }

 private:
  struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
  };
  // Where a process's texts lie in `bytes_` and `args_` while they grow.
  struct Spot {
    pid_t pid;
    std::size_t exe_at;
    std::size_t exe_size;
    bool has_exe;
    std::size_t args_from;
    std::size_t args_count;
  };
  struct Span {
    std::size_t at;
    std::size_t size;
  };

  // Room for at least `n` more bytes after `used_`.
  char* room(std::size_t n);

  std::unique_ptr<DIR, DirCloser> dir_;
  std::vector<char> bytes_;  // the links and command lines, one after another
  std::size_t used_ = 0;
  std::vector<Span> arg_spans_;
  std::vector<Spot> spots_;
  std::vector<std::string_view> args_;
  std::vector<Process> processes_;
};

}  // namespace swl_sync::procs
