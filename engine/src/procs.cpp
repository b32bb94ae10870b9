#include "swl_sync/procs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <memory>
#include <string_view>

#include "swl_sync/fs.hpp"

namespace swl_sync::procs {
namespace {

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

bool all_digits(std::string_view name) {
  if (name.empty()) return false;
  for (const char c : name) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::optional<std::filesystem::path> read_link_at(int dirfd, const std::string& rel) {
  std::string buf(256, '\0');
  for (;;) {
    const ssize_t n = ::readlinkat(dirfd, rel.c_str(), buf.data(), buf.size());
    if (n < 0) return std::nullopt;
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      return std::filesystem::path(std::move(buf));
    }
    // The target may have been cut short: try again with more room.
    buf.resize(buf.size() * 2);
  }
}

// The NUL-separated arguments, or nothing when the process has gone.
std::optional<std::vector<std::string>> read_cmdline_at(int dirfd, const std::string& rel) {
  fs::UniqueFd fd(::openat(dirfd, rel.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  const auto read = fs::read_all(fd.get());
  if (!read) return std::nullopt;
  const std::string& bytes = *read;
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < bytes.size()) {
    std::size_t end = bytes.find('\0', start);
    if (end == std::string::npos) end = bytes.size();
    args.emplace_back(bytes, start, end - start);
    start = end + 1;
  }
  return args;
}

}  // namespace

std::optional<std::vector<std::string>> read_cmdline(const std::filesystem::path& path) {
  return read_cmdline_at(AT_FDCWD, path.native());
}

void ProcessList::refresh() {
  processes_.clear();
  // Reading through one descriptor of /proc saves a path walk per file.
  DirHandle dir(::opendir("/proc"));
  if (!dir) return;
  const int dirfd = ::dirfd(dir.get());
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string_view name = entry->d_name;
    if (!all_digits(name)) continue;
    Process process;
    if (std::from_chars(name.data(), name.data() + name.size(), process.pid).ec != std::errc{}) continue;
    const std::string base(name);
    process.exe = read_link_at(dirfd, base + "/exe");
    auto cmd = read_cmdline_at(dirfd, base + "/cmdline");
    if (!cmd) continue;  // ended while we looked
    process.cmd = std::move(*cmd);
    processes_.push_back(std::move(process));
  }
}

}  // namespace swl_sync::procs
