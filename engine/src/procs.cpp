#include "swl_sync/procs.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <string_view>

#include "swl_sync/fs.hpp"

namespace swl_sync::procs {
namespace {

// Room for an executable's link in one readlink: the kernel gives at most a
// page. A longer target is read again with more room.
constexpr std::size_t kLinkRoom = 4096;
// Room for a command line in one read: a process that rewrote its arguments
// (setproctitle) gives at most a page, and the kernel hands over any other
// command line whole when the room allows, so a read that leaves room over
// was the last.
constexpr std::size_t kReadRoom = 4096;

bool all_digits(std::string_view name) {
  if (name.empty()) return false;
  for (const char c : name) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Calls `each(at, size)` for every argument of NUL-separated `bytes`: an
// empty argument kept, a final NUL ending the last one.
template <class Each>
void split_args(std::string_view bytes, const Each& each) {
  std::size_t start = 0;
  while (start < bytes.size()) {
    std::size_t end = bytes.find('\0', start);
    if (end == std::string_view::npos) end = bytes.size();
    each(start, end - start);
    start = end + 1;
  }
}

// "<pid>/<leaf>" with its final NUL, for the calls relative to /proc.
const char* relative(char (&into)[32], std::string_view pid, std::string_view leaf) {
  if (pid.size() + 1 + leaf.size() + 1 > sizeof into) return nullptr;
  char* p = std::copy(pid.begin(), pid.end(), into);
  *p++ = '/';
  p = std::copy(leaf.begin(), leaf.end(), p);
  *p = '\0';
  return into;
}

}  // namespace

std::optional<std::vector<std::string>> read_cmdline(const std::filesystem::path& path) {
  fs::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  const auto read = fs::read_all(fd.get());
  if (!read) return std::nullopt;
  std::vector<std::string> args;
  split_args(*read, [&](std::size_t at, std::size_t size) { args.emplace_back(*read, at, size); });
  return args;
}

ProcessList::ProcessList() = default;
ProcessList::~ProcessList() = default;

char* ProcessList::room(std::size_t n) {
  if (bytes_.size() - used_ < n) bytes_.resize(std::max(bytes_.size() * 2, used_ + n));
  return bytes_.data() + used_;
}

void ProcessList::refresh() {
  processes_.clear();
  spots_.clear();
  arg_spans_.clear();
  args_.clear();
  used_ = 0;
  // Kept open and read again from its start: one descriptor of /proc also
  // saves a path walk per file.
  if (!dir_) dir_.reset(::opendir("/proc"));
  if (!dir_) return;
  ::rewinddir(dir_.get());
  const int dirfd = ::dirfd(dir_.get());
  char rel[32];
  while (const dirent* entry = ::readdir(dir_.get())) {
    const std::string_view name = entry->d_name;
    if (!all_digits(name)) continue;
    Spot spot{};
    if (std::from_chars(name.data(), name.data() + name.size(), spot.pid).ec != std::errc{}) continue;
    const std::size_t mark = used_;

    if (relative(rel, name, "exe") == nullptr) continue;
    int link_error = 0;
    for (std::size_t want = kLinkRoom;;) {
      char* into = room(want);
      const std::size_t space = bytes_.size() - used_;
      const ssize_t n = ::readlinkat(dirfd, rel, into, space);
      if (n < 0) {
        link_error = errno;
        break;
      }
      if (static_cast<std::size_t>(n) < space) {
        spot.has_exe = true;
        spot.exe_at = used_;
        spot.exe_size = static_cast<std::size_t>(n);
        used_ += spot.exe_size;
        break;
      }
      // The target may have been cut short: again with more room.
      want = space + 1;
    }
    // No address space: a kernel thread, or a process that has ended. It
    // runs no program and its command line is empty, so it is left out
    // without reading that.
    if (link_error == ENOENT) continue;

    if (relative(rel, name, "cmdline") == nullptr) continue;
    fs::UniqueFd fd(::openat(dirfd, rel, O_RDONLY | O_CLOEXEC));
    if (!fd) {  // ended while we looked
      used_ = mark;
      continue;
    }
    const std::size_t start = used_;
    bool failed = false;
    for (;;) {
      char* into = room(kReadRoom);
      const std::size_t space = bytes_.size() - used_;
      const ssize_t n = ::read(fd.get(), into, space);
      if (n < 0) {
        if (errno == EINTR) continue;
        failed = true;
        break;
      }
      used_ += static_cast<std::size_t>(n);
      if (static_cast<std::size_t>(n) < space) break;
    }
    if (failed) {
      used_ = mark;
      continue;
    }
    spot.args_from = arg_spans_.size();
    split_args(std::string_view(bytes_.data() + start, used_ - start),
               [&](std::size_t at, std::size_t size) { arg_spans_.push_back(Span{start + at, size}); });
    spot.args_count = arg_spans_.size() - spot.args_from;
    spots_.push_back(spot);
  }

  // The buffers have stopped growing: the views can be made.
  const char* const base = bytes_.data();
  for (const Span& span : arg_spans_) args_.emplace_back(base + span.at, span.size);
  for (const Spot& spot : spots_) {
    Process& process = processes_.emplace_back();
    process.pid = spot.pid;
    if (spot.has_exe) process.exe = std::string_view(base + spot.exe_at, spot.exe_size);
    process.cmd = std::span<const std::string_view>(args_.data() + spot.args_from, spot.args_count);
  }
}

}  // namespace swl_sync::procs
