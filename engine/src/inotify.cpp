#include "swl_sync/inotify.hpp"

#include <dirent.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "swl_sync/fs.hpp"
#include "swl_sync/paths.hpp"

namespace swl_sync::inotify {
namespace {

// Changes only. Opens, reads and closes without writing are left out on
// purpose: the sync pass reads every due file and the rescans list every
// folder, and seeing those would make the watcher wake its own reader.
constexpr std::uint32_t kMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_MOVED_FROM |
                                IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;

struct DevIno {
  dev_t dev;
  ino_t ino;
  bool operator==(const DevIno&) const = default;
};

// One path under which a watched folder is known.
struct Target {
  std::filesystem::path path;
  bool recursive = false;
  // The folders from the watched root down to this one: a link back to any
  // of them is a loop and is not entered.
  std::vector<DevIno> chain;
};

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

bool is_dir(const std::filesystem::path& p, DevIno* id = nullptr) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  if (id) *id = DevIno{st.st_dev, st.st_ino};
  return true;
}

}  // namespace

struct Watcher::Shared {
  fs::UniqueFd fd;    // the inotify instance
  fs::UniqueFd wake;  // an eventfd that tells the thread to end
  Handler handler;
  std::mutex mutex;                            // guards the two maps, shared by `add` and the thread
  std::map<int, std::vector<Target>> targets;  // by watch descriptor
  // The watch descriptor of each path. Ordered by components, so the paths
  // below a folder follow it in one run.
  std::map<std::filesystem::path, int, paths::PathLess> wd_of;
  std::thread thread;

  ~Shared() {
    if (thread.joinable()) {
      const std::uint64_t one = 1;
      (void)fs::write_all(wake.get(), std::string_view(reinterpret_cast<const char*>(&one), sizeof one));
      thread.join();
    }
  }

  // Watches `dir` and, when recursive, every folder below it. With `found`,
  // every entry met below `dir` is appended to it. Holds `mutex`.
  void walk(const std::filesystem::path& dir, bool recursive, std::vector<DevIno> chain,
            std::vector<std::filesystem::path>* found, std::optional<IoError>& failure) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) {
      if (!failure) failure = IoError::from_errno(errno);
      return;
    }
    if (!S_ISDIR(st.st_mode)) {
      if (!failure) failure = IoError::from_errno(ENOTDIR);
      return;
    }
    const DevIno id{st.st_dev, st.st_ino};
    if (std::find(chain.begin(), chain.end(), id) != chain.end()) return;
    chain.push_back(id);
    const int wd = ::inotify_add_watch(fd.get(), dir.c_str(), kMask | IN_ONLYDIR);
    if (wd < 0) {
      if (!failure) failure = IoError::from_errno(errno);
      return;
    }
    record(wd, Target{dir, recursive, chain});
    if (!recursive) return;

    DirHandle listing(::opendir(dir.c_str()));
    if (!listing) return;  // the watch on the folder itself still reports what appears in it
    while (const dirent* entry = ::readdir(listing.get())) {
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      const std::filesystem::path child = dir / name;
      if (found) found->push_back(child);
      if (entry->d_type == DT_DIR || entry->d_type == DT_LNK || entry->d_type == DT_UNKNOWN) {
        if (is_dir(child)) walk(child, true, chain, found, failure);
      }
    }
  }

  // Two paths to one folder give one watch descriptor: each path is kept.
  void record(int wd, Target target) {
    const auto known = wd_of.find(target.path);
    if (known != wd_of.end() && known->second != wd) drop(known->first, known->second);
    auto& list = targets[wd];
    const auto same =
        std::find_if(list.begin(), list.end(), [&](const Target& t) { return paths::path_eq(t.path, target.path); });
    if (same == list.end()) {
      wd_of.insert_or_assign(target.path, wd);
      list.push_back(std::move(target));
    } else {
      same->recursive = same->recursive || target.recursive;
    }
  }

  // Removes one path of a watch; a watch left without a path is removed too.
  void drop(const std::filesystem::path& path, int wd) {
    const auto it = targets.find(wd);
    if (it == targets.end()) return;
    std::erase_if(it->second, [&](const Target& t) { return paths::path_eq(t.path, path); });
    if (it->second.empty()) {
      ::inotify_rm_watch(fd.get(), wd);
      targets.erase(it);
    }
  }

  // Forgets every path at or below `gone` (a folder moved away or deleted).
  void forget(const std::filesystem::path& gone) {
    auto it = wd_of.lower_bound(gone);
    while (it != wd_of.end() && paths::path_within(it->first.native(), gone.native())) {
      drop(it->first, it->second);
      it = wd_of.erase(it);
    }
  }

  // Turns one kernel event into the events to report, keeping the watches
  // in step with folders that appear and disappear.
  void translate(const inotify_event& ev, std::vector<Event>& out) {
    if (ev.mask & IN_Q_OVERFLOW) {
      out.push_back(Event{{}, true});
      return;
    }
    const std::lock_guard lock(mutex);
    const auto it = targets.find(ev.wd);
    if (it == targets.end()) return;
    if (ev.mask & IN_IGNORED) {  // the kernel dropped the watch (folder gone, or removed by us)
      for (const auto& t : it->second) {
        const auto known = wd_of.find(t.path);
        if (known != wd_of.end() && known->second == ev.wd) wd_of.erase(known);
      }
      targets.erase(it);
      return;
    }
    const std::string_view name = ev.len > 0 ? std::string_view(ev.name) : std::string_view();
    const std::vector<Target> owners = it->second;  // `walk` and `forget` may change the map
    Event event;
    for (const auto& owner : owners) event.paths.push_back(name.empty() ? owner.path : owner.path / name);
    out.push_back(event);
    if (name.empty()) return;

    if (ev.mask & (IN_DELETE | IN_MOVED_FROM)) {
      for (const auto& p : event.paths) forget(p);
    }
    if (ev.mask & (IN_CREATE | IN_MOVED_TO)) {
      std::vector<std::filesystem::path> found;
      for (const auto& owner : owners) {
        if (!owner.recursive) continue;
        const auto child = owner.path / name;
        if (!is_dir(child)) continue;
        std::optional<IoError> ignored;  // a folder that can't be watched is found by the owner's rescans
        walk(child, true, owner.chain, &found, ignored);
      }
      for (auto& p : found) out.push_back(Event{{std::move(p)}, false});
    }
  }

  void read_loop() {
    alignas(inotify_event) char buf[64 * 1024];
    pollfd fds[2] = {{fd.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        handler(std::unexpected(IoError::from_errno(errno)));
        return;
      }
      if (fds[1].revents != 0) return;
      if (fds[0].revents == 0) continue;
      const ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        // A broken instance would fail again at once; stop reading rather
        // than spin, and let the owner fall back on looking at the disk.
        handler(std::unexpected(IoError::from_errno(errno)));
        return;
      }
      std::vector<Event> events;
      for (ssize_t off = 0; off < n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
        translate(*ev, events);
        off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      }
      for (const auto& event : events) handler(event);
    }
  }
};

Watcher::Watcher(std::unique_ptr<Shared> shared) : shared_(std::move(shared)) {}
Watcher::Watcher(Watcher&&) noexcept = default;
Watcher& Watcher::operator=(Watcher&&) noexcept = default;
Watcher::~Watcher() = default;

std::expected<Watcher, IoError> Watcher::create(Handler handler) {
  auto shared = std::make_unique<Shared>();
  shared->fd = fs::UniqueFd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!shared->fd) return std::unexpected(IoError::from_errno(errno));
  shared->wake = fs::UniqueFd(::eventfd(0, EFD_CLOEXEC));
  if (!shared->wake) return std::unexpected(IoError::from_errno(errno));
  shared->handler = std::move(handler);
  try {
    Shared* raw = shared.get();
    shared->thread = std::thread([raw] { raw->read_loop(); });
  } catch (const std::system_error& e) {
    return std::unexpected(IoError{IoKind::Other, e.what()});
  }
  return Watcher(std::move(shared));
}

std::expected<void, IoError> Watcher::add(const std::filesystem::path& dir, bool recursive) {
  const std::lock_guard lock(shared_->mutex);
  std::optional<IoError> failure;
  shared_->walk(dir, recursive, {}, nullptr, failure);
  if (failure) return std::unexpected(*failure);
  return {};
}

}  // namespace swl_sync::inotify
