#pragma once
// Directory reading shared by the discovery modules (installs, wine). Nothing
// here fails: a folder that can't be opened has no entries, a stat that fails
// answers "no".

#include <dirent.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "swl_sync/paths.hpp"

namespace swl_sync::dir_listing {

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// Calls `visit(name, type, dir_fd)` for each entry of `dir` but "." and "..",
// in listing order, until a visitor that returns bool returns false. A read
// error ends the listing.
template <class Visit>
void list(const std::filesystem::path& dir, Visit&& visit) {
  DirHandle handle(::opendir(dir.c_str()));
  if (!handle) return;
  const int fd = ::dirfd(handle.get());
  while (const dirent* entry = ::readdir(handle.get())) {
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    if constexpr (std::is_same_v<std::invoke_result_t<Visit&, std::string_view, unsigned char, int>, bool>) {
      if (!visit(name, entry->d_type, fd)) return;
    } else {
      visit(name, entry->d_type, fd);
    }
  }
}

// Whether `rel` below the folder `dir_fd` is a directory, links followed.
inline bool dir_at(int dir_fd, const char* rel) {
  struct stat st {};
  return ::fstatat(dir_fd, rel, &st, 0) == 0 && S_ISDIR(st.st_mode);
}

// Whether a listed entry can hold entries of its own: a directory, a link or
// an entry the file system doesn't type. Saves looking below plain files.
inline bool may_be_dir(unsigned char type) { return type == DT_DIR || type == DT_LNK || type == DT_UNKNOWN; }

// Whether a listed entry is a directory, links followed. The listing's type
// saves a stat for everything but links and file systems that don't tell.
inline bool entry_is_dir(int dir_fd, std::string_view name, unsigned char type) {
  if (type == DT_DIR) return true;
  if (type != DT_LNK && type != DT_UNKNOWN) return false;
  return dir_at(dir_fd, std::string(name).c_str());
}

inline bool dir_exists(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

inline bool file_exists(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A text that orders and compares like paths::PathLess and paths::path_eq:
// the components, each closed by a NUL (which no component holds). Lets a
// sort or a de-duplication split each path once instead of at every
// comparison.
inline std::string path_key(const std::filesystem::path& p) {
  std::string key;
  key.reserve(p.native().size() + 8);
  for (const auto c : paths::components(p.native())) {
    key.append(c);
    key.push_back('\0');
  }
  return key;
}

}  // namespace swl_sync::dir_listing
