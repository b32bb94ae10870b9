#include "swl_sync/fs.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "write_steps.hpp"

namespace swl_sync {

IoError IoError::from_errno(int err) {
  IoKind kind = IoKind::Other;
  switch (err) {
    case ENOENT: kind = IoKind::NotFound; break;
    case EACCES: case EPERM: kind = IoKind::PermissionDenied; break;
    case EEXIST: kind = IoKind::AlreadyExists; break;
    case EISDIR: kind = IoKind::IsADirectory; break;
    case ENOTDIR: kind = IoKind::NotADirectory; break;
    case ENOTEMPTY: kind = IoKind::DirectoryNotEmpty; break;
    // Only a full device: a quota reached is the system's own text.
    case ENOSPC: kind = IoKind::StorageFull; break;
    case EROFS: kind = IoKind::ReadOnlyFilesystem; break;
    case EXDEV: kind = IoKind::CrossesDevices; break;
    default: break;
  }
  return IoError{kind, std::strerror(err)};
}

namespace fs {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<void, IoError> UniqueFd::close() {
  const int rc = ::close(release());
  if (rc != 0) return std::unexpected(IoError::from_errno(errno));
  return {};
}

std::expected<void, IoError> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

namespace {

std::expected<void, IoError> finish_into(UniqueFd fd, bool sync) {
  if (sync && ::fsync(fd.get()) != 0) return std::unexpected(IoError::from_errno(errno));
  return fd.close();
}

std::expected<void, IoError> write_into(UniqueFd fd, std::string_view bytes, bool sync) {
  if (auto w = write_all(fd.get(), bytes); !w) return w;
  return finish_into(std::move(fd), sync);
}

// Opens a replacement's temporary file for writing, empty. A regular file
// left by an interrupted replacement is emptied and reused. Anything else at
// that name (a symbolic link, a hard link to another file, a FIFO, a device)
// was not left by us: it is removed, never followed, and the file is created
// anew, so the text can reach no other file.
std::expected<UniqueFd, IoError> open_tmp(const std::filesystem::path& tmp) {
  // O_NONBLOCK: opening a planted FIFO must not wait for a reader.
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666));
  if (fd) {
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(IoError::from_errno(errno));
    if (S_ISREG(st.st_mode) && st.st_nlink == 1) {
      if (::ftruncate(fd.get(), 0) != 0) return std::unexpected(IoError::from_errno(errno));
      return fd;
    }
  } else if (errno != ELOOP && errno != ENXIO) {
    // ELOOP: a link (O_NOFOLLOW); ENXIO: a FIFO or socket without a reader.
    return std::unexpected(IoError::from_errno(errno));
  }
  return create_new(tmp, 0666);
}

}  // namespace

std::expected<UniqueFd, IoError> create_new(const std::filesystem::path& path, mode_t mode) {
  ::unlink(path.c_str());
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd) return std::unexpected(IoError::from_errno(errno));
  return fd;
}

std::expected<std::size_t, IoError> read_up_to(int fd, char* into, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::read(fd, into + got, size - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

std::expected<std::string, IoError> read_all(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

namespace {

// Reads a file expected to hold `size` bytes: in one call when it still does,
// without a read that finds the end; a file that changed size meanwhile, or a
// read cut short, is read on to its end.
std::expected<std::string, IoError> read_expecting(int fd, std::uint64_t size) {
  // Room for one byte more than expected shows a file that grew.
  const std::size_t room = static_cast<std::size_t>(size) + 1;
  std::string out;
  std::optional<IoError> failure;
  out.resize_and_overwrite(room, [&](char* into, std::size_t) -> std::size_t {
    for (;;) {
      const ssize_t n = ::read(fd, into, room);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) {
        failure = IoError::from_errno(errno);
        return 0;
      }
    }
  });
  if (failure) return std::unexpected(std::move(*failure));
  if (out.size() == size) return out;  // as expected
  auto rest = read_all(fd);
  if (!rest) return std::unexpected(rest.error());
  out += *rest;
  return out;
}

}  // namespace

std::expected<std::string, IoError> read_file(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(IoError::from_errno(errno));
  // Saved files and cached journeys are read whole on every pass: a regular
  // file is read straight into a buffer of its size, not grown piece by piece.
  // Files of unknown size (those of /proc say 0) are read to their end.
  struct stat info {};
  if (::fstat(fd.get(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0)
    return read_expecting(fd.get(), static_cast<std::uint64_t>(info.st_size));
  return read_all(fd.get());
}

std::expected<std::string, IoError> read_file(const std::filesystem::path& path, std::uint64_t size) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(IoError::from_errno(errno));
  return read_expecting(fd.get(), size);
}

std::expected<void, IoError> write_file(const std::filesystem::path& path, std::string_view bytes) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd) return std::unexpected(IoError::from_errno(errno));
  write_steps::done(path, "emptied in place");
  auto written = write_into(std::move(fd), bytes, false);
  if (written) write_steps::done(path, "written in place");
  return written;
}

std::expected<void, IoError> create_dirs(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir.empty() ? std::filesystem::path(".") : dir, ec);
  if (ec) return std::unexpected(IoError::from_errno(ec.value()));
  return {};
}

std::filesystem::path tmp_path(const std::filesystem::path& path) {
  std::filesystem::path tmp = path;
  tmp.replace_extension("tmp");
  return tmp;
}

std::optional<std::filesystem::path> home_dir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return std::filesystem::path(home);
  // getpwuid_r, not getpwuid: its answer lives in our buffer, not in one
  // shared by every thread.
  const long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buffer(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
    return std::nullopt;
  }
  if (found->pw_dir == nullptr || *found->pw_dir == '\0') return std::nullopt;
  return std::filesystem::path(found->pw_dir);
}

std::expected<void, IoError> replace_via_tmp(const std::filesystem::path& path, std::string_view bytes,
                                             ReplaceOptions options) {
  const auto tmp = tmp_path(path);
  auto fd = open_tmp(tmp);
  if (!fd) return std::unexpected(fd.error());
  write_steps::done(path, "temporary file opened");
  if (auto w = write_into(std::move(*fd), bytes, options.fsync); !w) return w;
  write_steps::done(path, "temporary file written", options.fsync ? ", flushed" : "");
  if (::rename(tmp.c_str(), path.c_str()) != 0) return std::unexpected(IoError::from_errno(errno));
  write_steps::done(path, "replaced");
  return {};
}

std::expected<void, IoError> replace_via_tmp_in_pieces(const std::filesystem::path& path, const Pieces& make,
                                                       ReplaceOptions options) {
  const auto tmp = tmp_path(path);
  auto fd = open_tmp(tmp);
  if (!fd) return std::unexpected(fd.error());
  write_steps::done(path, "temporary file opened");
  std::expected<void, IoError> written;
  make([&](std::string_view piece) {
    if (written) written = write_all(fd->get(), piece);
    return written.has_value();
  });
  if (!written) return written;
  if (auto w = finish_into(std::move(*fd), options.fsync); !w) return w;
  write_steps::done(path, "temporary file written", options.fsync ? ", flushed" : "");
  if (::rename(tmp.c_str(), path.c_str()) != 0) return std::unexpected(IoError::from_errno(errno));
  write_steps::done(path, "replaced");
  return {};
}

}  // namespace fs
}  // namespace swl_sync
