#pragma once
// A thin file-system watcher over inotify. It reports changes only: creation,
// removal, modification, close after writing, attribute changes, moves and a
// watched folder itself going away; never opens or reads, so whoever reads
// the watched files does not wake it.
//
// Event paths are the watched folder as given joined with the names inotify
// reports; nothing is canonicalised, so they compare equal with paths built
// the same way by a directory walk.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include "swl_sync/io_error.hpp"

namespace swl_sync::inotify {

struct Event {
  // The changed entry under every watched path that leads to its folder
  // (more than one only when links make two paths lead to one folder).
  std::vector<std::filesystem::path> paths;
  // Events were lost (the kernel's queue overflowed): `paths` is empty and
  // the watcher's owner must look at the disk again.
  bool need_rescan = false;
};

// Called on the watcher's own thread, one call at a time.
using Handler = std::function<void(const std::expected<Event, IoError>&)>;

class Watcher {
 public:
  // Creates the inotify instance and starts the thread that reads it.
  static std::expected<Watcher, IoError> create(Handler handler);

  Watcher(Watcher&&) noexcept;
  Watcher& operator=(Watcher&&) noexcept;
  ~Watcher();  // stops and joins the thread: the handler is never called afterwards

  // Watches `dir` (symbolic links followed). With `recursive`, every folder
  // below it is watched too, now and when it is created or moved in later;
  // a folder that is its own ancestor through a link is not entered twice.
  // For a folder that appears later, an event is reported for each entry
  // already inside it, so a file written before its folder was watched is
  // not missed. Folders that fail below `dir` are skipped, and the first
  // failure is returned once the others are watched.
  std::expected<void, IoError> add(const std::filesystem::path& dir, bool recursive);

 private:
  struct Shared;
  explicit Watcher(std::unique_ptr<Shared> shared);
  std::unique_ptr<Shared> shared_;
};

}  // namespace swl_sync::inotify
