#pragma once
// Small file helpers whose failures are values.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "swl_sync/io_error.hpp"

namespace swl_sync::fs {

// Owns a file descriptor: closed on every path out of the owner's scope.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes now and reports the failure (a full disk can show up only here).
  std::expected<void, IoError> close();

 private:
  int fd_;
};

// Writes every byte, retrying short writes and interruptions.
std::expected<void, IoError> write_all(int fd, std::string_view bytes);

// Reads into `into` until `size` bytes are there or the descriptor ends first,
// retrying interruptions; answers how many were read.
std::expected<std::size_t, IoError> read_up_to(int fd, char* into, std::size_t size);

// Reads what is left of an open descriptor, up to its end.
std::expected<std::string, IoError> read_all(int fd);

// Reads the whole file as bytes.
std::expected<std::string, IoError> read_file(const std::filesystem::path& path);
// The same, for a file whose size a stat just gave: read in one call when it
// still holds that many bytes, without a stat of its own or a read that
// finds the end. A file that changed size meanwhile is read to its end.
std::expected<std::string, IoError> read_file(const std::filesystem::path& path, std::uint64_t size);

// Writes `bytes` in place (created with 0666 before the umask, or emptied).
std::expected<void, IoError> write_file(const std::filesystem::path& path, std::string_view bytes);

// Creates `path` exclusively for writing with `mode` (before the umask),
// after removing whatever entry had that name (a link is removed, never
// followed; a failed removal shows as the creation's failure).
std::expected<UniqueFd, IoError> create_new(const std::filesystem::path& path, mode_t mode);

// Creates `dir` and every missing folder above it (0777 before the umask);
// an existing folder is no error. An empty path stands for ".".
std::expected<void, IoError> create_dirs(const std::filesystem::path& dir);

// `path` with its extension replaced by "tmp": state.json -> state.tmp,
// token -> token.tmp, 12.lua -> 12.tmp.
std::filesystem::path tmp_path(const std::filesystem::path& path);

// The user's home directory: $HOME when set and not empty, else this user's
// entry in the password database; nullopt when neither names one. Safe on
// several threads at once (discovery and the data directory may both ask).
std::optional<std::filesystem::path> home_dir();

struct ReplaceOptions {
  bool fsync = false;  // flush the temporary file to the disk before the rename
};

// Replaces `path` in one step: writes the temporary sibling, then renames it
// onto `path`. A regular file left there by an earlier replacement is emptied
// and reused; a link or any other entry is removed (never followed) and the
// file created anew. A failure leaves `path` unchanged; the temporary file may
// remain.
std::expected<void, IoError> replace_via_tmp(const std::filesystem::path& path, std::string_view bytes,
                                             ReplaceOptions options = {});

// Hands each piece of a text to the function it is given, in order; that
// function answers false once writing has failed, and the rest is then of
// no use.
using Pieces = std::function<void(const std::function<bool(std::string_view)>& write)>;

// `replace_via_tmp` with the bytes that `make` hands over piece by piece, so
// that a text of tens of megabytes is never held whole.
std::expected<void, IoError> replace_via_tmp_in_pieces(const std::filesystem::path& path, const Pieces& make,
                                                       ReplaceOptions options = {});

}  // namespace swl_sync::fs
