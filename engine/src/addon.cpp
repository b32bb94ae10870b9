#include "swl_sync/addon.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <zip.h>

#include <cerrno>
#include <charconv>
#include <limits>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#include "swl_sync/fs.hpp"
#include "swl_sync/http.hpp"
#include "swl_sync/installs.hpp"
#include "swl_sync/json.hpp"
#include "swl_sync/minisign.hpp"
#include "swl_sync/paths.hpp"
#include "swl_sync/text.hpp"
#include "write_steps.hpp"

namespace swl_sync::addon {
namespace {

namespace stdfs = std::filesystem;

constexpr std::string_view kToc = "Stridewell.toc";
constexpr std::string_view kVersionPrefix = "## Version:";

struct ZipDeleter {
  // The archive is only read, so nothing is written back on close.
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct ZipFileDeleter {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};
struct ZipSourceDeleter {
  void operator()(zip_source_t* source) const { zip_source_free(source); }
};

// Owns a zip_error_t for the calls that report through one.
class ZipError {
 public:
  ZipError() { zip_error_init(&error_); }
  ~ZipError() { zip_error_fini(&error_); }
  ZipError(const ZipError&) = delete;
  ZipError& operator=(const ZipError&) = delete;
  zip_error_t* get() { return &error_; }
  std::string text() { return zip_error_strerror(&error_); }

 private:
  zip_error_t error_;
};

IoError io_error(const std::error_code& ec) { return IoError::from_errno(ec.value()); }

// The components of an entry name once "." and ".." are resolved lexically,
// or nothing when the name is absolute, holds a NUL or climbs above the folder
// it is unpacked into ("a/../b" gives {"b"}; "a/../../b" gives nothing).
// libzip hands names over as C strings, so a stored NUL already ends the name
// there and that test of it never fires.
std::optional<std::vector<std::string_view>> resolved(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.find('\0') != std::string_view::npos) return std::nullopt;
  std::vector<std::string_view> out;
  for (const auto piece : paths::components(name)) {
    if (piece == "..") {
      if (out.empty()) return std::nullopt;
      out.pop_back();
    } else if (piece != ".") {
      out.push_back(piece);
    }
  }
  return out;
}

// True when the entry lies in the addon's folder: its name starts with that
// folder, and still does once resolved, so "Stridewell/../x" (which would
// land beside the folder) is refused while "Stridewell/a/../b" is not.
bool inside_addon_folder(std::string_view name) {
  const auto parts = resolved(name);
  return parts && !parts->empty() && parts->front() == kAddonName && name.substr(0, name.find('/')) == kAddonName;
}

bool is_symlink_entry(zip_t* archive, zip_uint64_t index) {
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(archive, index, 0, &opsys, &attributes) != 0) return false;
  // Unix archivers keep the st_mode in the high 16 bits; other systems leave
  // them zero, which never reads as a link.
  return ((attributes >> 16) & S_IFMT) == S_IFLNK;
}

std::expected<void, std::string> copy_entry(zip_file_t* entry, const stdfs::path& destination) {
  if (auto made = fs::create_dirs(destination.parent_path()); !made) return std::unexpected(words(made.error()));
  // 0666 less the umask: the archive's stored permissions are not applied.
  fs::UniqueFd fd(::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd) return std::unexpected(words(IoError::from_errno(errno)));
  char buffer[65536];
  for (;;) {
    const zip_int64_t n = zip_fread(entry, buffer, sizeof buffer);
    if (n < 0) return std::unexpected(std::string(zip_file_strerror(entry)));
    if (n == 0) break;
    if (auto w = fs::write_all(fd.get(), std::string_view(buffer, static_cast<std::size_t>(n))); !w)
      return std::unexpected(words(w.error()));
  }
  if (auto closed = fd.close(); !closed) return std::unexpected(words(closed.error()));
  return {};
}

bool is_file(const stdfs::path& path) {
  std::error_code ec;
  return stdfs::is_regular_file(path, ec);
}

// Whether something is at `path`, following links (a dangling link is not).
bool present(const stdfs::path& path) {
  std::error_code ec;
  return stdfs::exists(path, ec);
}

void remove_quietly(const stdfs::path& path) {
  std::error_code ec;
  stdfs::remove_all(path, ec);
}

// Removes a leftover staging folder. A link in its place is removed itself,
// never the folder it points to, and so is a link that leads nowhere: left
// there, it would block every later install.
std::expected<void, std::string> remove_leftover(const stdfs::path& path) {
  std::error_code ec;
  if (!stdfs::exists(stdfs::symlink_status(path, ec))) return {};
  stdfs::remove_all(path, ec);
  if (ec) return std::unexpected(words(io_error(ec)));
  write_steps::done(path, "leftover removed");
  return {};
}

// The installed addon's folder: an existing one keeps its own letter case.
stdfs::path addon_folder(const stdfs::path& addons) { return installs::child(addons, kAddonName); }

// The version the unpacked Stridewell.toc declares on its first "## Version:" line.
std::optional<std::string> declared_version(const stdfs::path& toc) {
  auto bytes = fs::read_file(toc);
  std::string content;
  if (bytes && text::utf8_valid(*bytes)) content = std::move(*bytes);
  for (const auto line : text::lines(content)) {
    if (line.starts_with(kVersionPrefix)) return std::string(text::trim(line.substr(kVersionPrefix.size())));
  }
  return std::nullopt;
}

int system_rename(const stdfs::path& from, const stdfs::path& to) {
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

}  // namespace

std::expected<Latest, std::string> Latest::parse(std::string_view bytes) {
  static constexpr std::string_view kReadKeys[] = {"version", "interface", "zip", "signature"};
  auto value = json::parse(bytes, kReadKeys);
  if (!value) return std::unexpected(value.error());
  if (!value->is_object()) return std::unexpected("invalid type: expected struct Latest");
  Latest latest;
  auto version = json::req_text(*value, "version");
  if (!version) return std::unexpected(version.error());
  auto interface = json::req_u64(*value, "interface");
  if (!interface) return std::unexpected(interface.error());
  if (*interface > std::numeric_limits<std::uint32_t>::max())
    return std::unexpected("invalid value for `interface`: expected an unsigned 32-bit number");
  auto zip = json::req_text(*value, "zip");
  if (!zip) return std::unexpected(zip.error());
  auto signature = json::req_text(*value, "signature");
  if (!signature) return std::unexpected(signature.error());
  latest.version = std::move(*version);
  latest.interface = static_cast<std::uint32_t>(*interface);
  latest.zip = std::move(*zip);
  latest.signature = std::move(*signature);
  return latest;
}

std::optional<Triple> numbers(std::string_view version) {
  Triple triple{};
  std::size_t start = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    if (start > version.size()) return std::nullopt;  // fewer than three pieces
    const std::size_t end = std::min(version.find_first_of(".-", start), version.size());
    std::string_view piece = version.substr(start, end - start);
    if (piece.starts_with('+')) piece.remove_prefix(1);
    if (piece.empty()) return std::nullopt;
    std::uint32_t value = 0;
    const auto [ptr, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
    if (ec != std::errc{} || ptr != piece.data() + piece.size()) return std::nullopt;
    triple[i] = value;
    start = end + 1;
  }
  return triple;
}

bool newer(std::string_view a, std::string_view b) {
  const auto ta = numbers(a);
  const auto tb = numbers(b);
  return ta && tb && *ta > *tb;
}

std::expected<void, std::string> verify(std::string_view data, std::string_view signature, std::string_view key) {
  auto checked = minisign::verify(data, signature, key);
  if (checked) return {};
  switch (checked.error().step) {
    case minisign::Step::Key: return std::unexpected("the app's key can't be read");
    case minisign::Step::Signature: return std::unexpected("the download's signature can't be read");
    case minisign::Step::Check: break;
  }
  return std::unexpected("the download isn't signed by Stridewell");
}

std::expected<void, std::string> unpack(std::string_view archive_bytes, const stdfs::path& target) {
  ZipError error;
  // libzip opens zero bytes as a new, empty archive; a download of nothing is no zip.
  if (archive_bytes.empty()) {
    zip_error_set(error.get(), ZIP_ER_NOZIP, 0);
    return std::unexpected("the download isn't a zip (" + error.text() + ")");
  }
  std::unique_ptr<zip_source_t, ZipSourceDeleter> source(
      zip_source_buffer_create(archive_bytes.data(), archive_bytes.size(), 0, error.get()));
  if (!source) return std::unexpected("the download isn't a zip (" + error.text() + ")");
  std::unique_ptr<zip_t, ZipDeleter> archive(zip_open_from_source(source.get(), ZIP_RDONLY, error.get()));
  if (!archive) return std::unexpected("the download isn't a zip (" + error.text() + ")");
  source.release();  // the open archive owns its source now

  const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    std::unique_ptr<zip_file_t, ZipFileDeleter> entry(zip_fopen_index(archive.get(), index, 0));
    if (!entry) return std::unexpected(std::string(zip_error_strerror(zip_get_error(archive.get()))));
    const char* raw_name = zip_get_name(archive.get(), index, 0);
    if (raw_name == nullptr) return std::unexpected(std::string(zip_error_strerror(zip_get_error(archive.get()))));
    const std::string_view name(raw_name);
    if (!inside_addon_folder(name) || is_symlink_entry(archive.get(), index))
      return std::unexpected("the download has a file outside the addon's folder");

    const stdfs::path destination = target / stdfs::path(std::string(name));
    if (name.ends_with('/') || name.ends_with('\\')) {
      if (auto made = fs::create_dirs(destination); !made) return std::unexpected(words(made.error()));
      write_steps::done(target, "unpacked ", name);
      continue;
    }
    if (auto copied = copy_entry(entry.get(), destination); !copied) return copied;
    write_steps::done(target, "unpacked ", name);
  }
  if (!is_file(target / kAddonName / kToc)) return std::unexpected("the download isn't the addon");
  return {};
}

std::expected<void, std::string> install(const stdfs::path& addons, std::string_view archive,
                                         std::string_view version) {
  return detail::install(addons, archive, version, system_rename);
}

std::expected<void, std::string> detail::install(const stdfs::path& addons, std::string_view archive,
                                                 std::string_view version, const Rename& rename) {
  recover(addons);
  const stdfs::path folder = addon_folder(addons);
  if (is_link(folder)) return std::unexpected("the addon folder is a link to a developer copy");

  const stdfs::path staging_new = addons / kStagingNew;
  const stdfs::path staging_old = addons / kStagingOld;
  if (auto removed = remove_leftover(staging_new); !removed) return removed;
  if (auto removed = remove_leftover(staging_old); !removed) return removed;
  if (auto made = fs::create_dirs(addons); !made) return std::unexpected(words(made.error()));

  if (auto unpacked = unpack(archive, staging_new); !unpacked) {
    remove_quietly(staging_new);
    return unpacked;
  }
  const auto declared = declared_version(staging_new / kAddonName / kToc);
  if (!declared || *declared != version) {
    remove_quietly(staging_new);
    return std::unexpected("the download isn't the version it says it is");
  }

  const bool had_addon = present(folder);
  if (had_addon) {
    if (const int err = rename(folder, staging_old); err != 0) {
      remove_quietly(staging_new);
      return std::unexpected(words(IoError::from_errno(err)));
    }
    write_steps::done(folder, "old folder set aside");
  }
  if (const int err = rename(staging_new / kAddonName, folder); err != 0) {
    if (had_addon) rename(staging_old, folder);
    remove_quietly(staging_new);
    return std::unexpected(words(IoError::from_errno(err)));
  }
  write_steps::done(folder, "new folder in place");
  remove_quietly(staging_new);
  write_steps::done(staging_new, "removed");
  if (had_addon) {
    remove_quietly(staging_old);
    write_steps::done(staging_old, "removed");
  }
  return {};
}

void recover(const stdfs::path& addons) {
  const stdfs::path folder = addon_folder(addons);
  const stdfs::path staging_old = addons / kStagingOld;
  if (present(folder) || !is_file(staging_old / kToc)) return;
  // A failure is left for the next call: this runs at every tick.
  if (system_rename(staging_old, folder) == 0) write_steps::done(folder, "old folder put back");
}

bool is_link(const stdfs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

std::string words(const IoError& error) {
  switch (error.kind) {
    case IoKind::PermissionDenied:
    case IoKind::ReadOnlyFilesystem: return "the folder can't be written to";
    case IoKind::StorageFull: return "the disk is full";
    default: return error.message;
  }
}

std::expected<std::string, std::string> fetch(std::string_view address, const FetchLimits& limits) {
  http::Timeouts timeouts;
  timeouts.overall = limits.timeout;
  return http::download(address, timeouts, limits.max_bytes);
}

}  // namespace swl_sync::addon
