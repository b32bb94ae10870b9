/*
 * Checks a release description for a newer signed build, downloads that build and puts it in place
 * of the running AppImage. Updater::create refuses settings without an https (or allowed plain
 * http) address, a readable minisign key and a semantic running version, so later calls can rely
 * on them. check() fetches and reads the description and returns a Release only when its version
 * outranks the running one. download() fetches the build's bytes. install() passes them to
 * detail::install, which checks the signature, the signed file name and the version again before
 * replace() writes a hidden file beside the AppImage and renames it over it.
 */
#include "stridewell_shell/updater.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <utility>

#include "stridewell_shell/process.hpp"
#include "swl_sync/addon.hpp"
#include "swl_sync/api.hpp"
#include "swl_sync/fs.hpp"
#include "swl_sync/http.hpp"
#include "swl_sync/io_error.hpp"
#include "swl_sync/json.hpp"
#include "swl_sync/minisign.hpp"
#include "swl_sync/text.hpp"

namespace stridewell_shell {
namespace {

namespace fs = swl_sync::fs;
namespace http = swl_sync::http;
namespace json = swl_sync::json;
using namespace std::chrono_literals;

// The description is small: one budget for the whole exchange.
http::Timeouts description_timeouts() {
  http::Timeouts timeouts;
  // Only the overall limit is set; every other field of Timeouts keeps its default.
  timeouts.overall = 60s;
  return timeouts;
}

bool secure_address(std::string_view address) {
  return swl_sync::text::iequals(address.substr(0, 8), "https://") || http::plain_http_allowed(address);
}

constexpr std::string_view kNotAnAppImage = "this copy doesn't run from an AppImage, so it can't update itself";

std::string not_semantic(const std::string& version) {
  return "the published version \"" + version + "\" isn't a semantic version";
}

// Whether one of the trusted comment's tab-separated fields is exactly
// "file:" and `file_name` (minisign's own comment has the same form).
bool names_file(std::string_view trusted_comment, std::string_view file_name) {
  std::size_t start = 0;
  for (;;) {
    const auto tab = trusted_comment.find('\t', start);
    // With no tab left, the length is npos and the field runs to the end. For
    // "timestamp:1\tfile:Stridewell-1.2.0-x86_64.AppImage" the first field is "timestamp:1", and
    // the second, from offset 12, matches that file name.
    const auto field = trusted_comment.substr(start, tab == std::string_view::npos ? tab : tab - start);
    if (field.starts_with("file:") && field.substr(5) == file_name) return true;
    if (tab == std::string_view::npos) return false;
    start = tab + 1;
  }
}

std::string described(std::string_view what, const std::string& why) { return std::string(what) + ": " + why; }

// The new build's file beside the AppImage, removed when it goes out of scope
// unless it was renamed into place.
class NewFile {
 public:
  explicit NewFile(const std::filesystem::path& target) {
    // The template sits in the AppImage's own directory so the later rename stays on one
    // filesystem. The leading dot hides it. mkostemp overwrites the six X's in place, which is why
    // the buffer is passed by data().
    std::string name = (target.parent_path() / ("." + target.filename().string() + ".XXXXXX")).string();
    fd_ = fs::UniqueFd(::mkostemp(name.data(), O_CLOEXEC));
    // On failure path_ stays empty, so the destructor unlinks nothing, and errno is saved before
    // later calls can change it.
    if (fd_) path_ = name;
    else error_ = errno;
  }
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;
  ~NewFile() {
    // The descriptor is closed before the file is unlinked.
    fd_ = fs::UniqueFd();
    if (!path_.empty()) ::unlink(path_.c_str());
  }

  int error() const { return error_; }
  int fd() const { return fd_.get(); }
  const std::filesystem::path& path() const { return path_; }
  std::expected<void, swl_sync::IoError> close() { return fd_.close(); }
  // Clearing the path is what stops the destructor from deleting the file once it has been renamed
  // into place.
  void keep() { path_.clear(); }

 private:
  fs::UniqueFd fd_;
  std::filesystem::path path_;
  int error_ = 0;
};

std::string io_failure(std::string_view what, const swl_sync::IoError& error) {
  return described(what, swl_sync::addon::words(error));
}

std::expected<void, std::string> replace(const std::filesystem::path& target, std::string_view build,
                                         const detail::FileOps& ops) {
  constexpr std::string_view kWriting = "couldn't write the update";
  const auto from_errno = [] { return swl_sync::IoError::from_errno(errno); };
  struct stat old {};
  // stat follows a symlink, so the mode checked and copied is the real file's.
  if (::stat(target.c_str(), &old) != 0)
    return std::unexpected(described("the AppImage can't be read", from_errno().message));
  if (!S_ISREG(old.st_mode)) return std::unexpected("the AppImage isn't a file");

  NewFile file(target);
  if (file.fd() < 0) return std::unexpected(io_failure(kWriting, swl_sync::IoError::from_errno(file.error())));
  if (auto written = ops.write(file.fd(), build); !written)
    return std::unexpected(io_failure(kWriting, written.error()));
  // The bytes reach the disk before the rename can make them the AppImage.
  if (::fsync(file.fd()) != 0) return std::unexpected(io_failure(kWriting, from_errno()));
  // The new file must run as the old one did (mkostemp made it 0600).
  if (::fchmod(file.fd(), old.st_mode & 07777) != 0) return std::unexpected(io_failure(kWriting, from_errno()));
  // Closing explicitly reports a close error that the destructor would drop.
  if (auto closed = file.close(); !closed) return std::unexpected(io_failure(kWriting, closed.error()));
  // If this fails, `file` still holds its path and its destructor removes the partial build.
  if (auto renamed = ops.rename(file.path(), target); !renamed)
    return std::unexpected(io_failure("couldn't replace the AppImage", renamed.error()));
  file.keep();
  return {};
}

}  // namespace

std::string build_file_name(std::string_view version) {
  // For "1.2.0" this gives "Stridewell-1.2.0-x86_64.AppImage", the name install() looks for in the
  // signed trusted comment.
  return "Stridewell-" + std::string(version) + "-x86_64.AppImage";
}

std::expected<Updater, std::string> Updater::create(const AppConfig& config) {
  const auto& plugins = config.plugins;
  const auto updater = plugins.is_object() ? plugins.find("updater") : plugins.end();
  if (!plugins.is_object() || updater == plugins.end() || !updater->is_object())
    return std::unexpected("the updater has no settings");
  UpdaterSettings settings;
  const auto endpoints = updater->find("endpoints");
  // Only the first endpoint is used; any later ones are ignored.
  if (endpoints == updater->end() || !endpoints->is_array() || endpoints->empty() || !endpoints->front().is_string())
    return std::unexpected("the updater has no release address");
  settings.endpoint = endpoints->front().get<std::string>();
  const auto key = updater->find("pubkey");
  if (key == updater->end() || !key->is_string()) return std::unexpected("the app's key can't be read");
  settings.pubkey = key->get<std::string>();
  settings.current_version = config.version;
  // The overload taking settings does the checks, so both ways in apply the same rules.
  return create(std::move(settings));
}

std::expected<Updater, std::string> Updater::create(UpdaterSettings settings) {
  if (!secure_address(settings.endpoint)) return std::unexpected("the updater's release address isn't https");
  // The parsed key is only tested here; verify() reads the base64 key again at install.
  if (!swl_sync::minisign::PublicKey::from_base64(settings.pubkey))
    return std::unexpected("the app's key can't be read");
  if (!parse_semver(settings.current_version))
    return std::unexpected("the app's own version \"" + settings.current_version + "\" isn't a semantic version");
  return Updater(std::move(settings));
}

std::expected<std::optional<Release>, std::string> Updater::check() const {
  // Bails out before any network traffic when there is nothing to replace.
  if (!process::appimage()) return std::unexpected(std::string(kNotAnAppImage));

  auto bytes = http::download(settings_.endpoint, description_timeouts(), kMaxReleaseDescription);
  if (!bytes) return std::unexpected(described("the release description can't be fetched", bytes.error()));
  const auto unreadable = [](const std::string& why) {
    return std::unexpected(described("the release description can't be read", why));
  };
  // The keys read: a repeat of one of them makes the description unreadable;
  // any other key is ignored, repeated or not.
  static_assert(kUpdatePlatform == "linux-x86_64");
  // Nested keys are written as slash-separated paths. The static_assert above fails the build if
  // kUpdatePlatform changes without these paths.
  static constexpr std::string_view kReadKeys[] = {"version", "platforms", "platforms/linux-x86_64",
                                                   "platforms/linux-x86_64/url", "platforms/linux-x86_64/signature"};
  auto value = json::parse(*bytes, kReadKeys);
  if (!value) return unreadable(value.error());
  if (!value->is_object()) return unreadable("it isn't a JSON object");

  auto version = json::req_text(*value, "version");
  if (!version) return unreadable(version.error());
  const auto published = parse_semver(*version);
  if (!published) return std::unexpected(not_semantic(*version));
  // create() refused a running version that doesn't parse.
  const auto running = parse_semver(settings_.current_version).value_or(SemVer{});
  // An equal or older published version is "no update", not an error. Published 1.2.0 against
  // running 1.2.0 returns nullopt here.
  if (precedence(*published, running) <= 0) return std::nullopt;

  const auto platforms = value->find("platforms");
  if (platforms == value->end() || !platforms->is_object()) return unreadable("missing field `platforms`");
  const auto entry = platforms->find(kUpdatePlatform);
  // A description without this platform gets its own message, not "can't be read".
  if (entry == platforms->end()) return std::unexpected("no release for this platform");
  if (!entry->is_object())
    return unreadable("invalid type for `" + std::string(kUpdatePlatform) + "`: expected an object");
  auto url = json::req_text(*entry, "url");
  if (!url) return unreadable(url.error());
  auto signature = json::req_text(*entry, "signature");
  if (!signature) return unreadable(signature.error());
  // download() repeats this check for whatever Release it is given.
  if (!secure_address(*url)) return std::unexpected("the build's address isn't https");
  return Release{std::move(*version), std::move(*url), std::move(*signature)};
}

std::expected<std::string, std::string> Updater::download(const Release& release) const {
  if (!secure_address(release.url)) return std::unexpected("the build's address isn't https");
  // The build may take long on a slow line, so each phase has its own limit
  // (those of the sync server's client) instead of one for the whole exchange.
  auto build = http::download(release.url, swl_sync::api::default_timeouts(), kMaxBuild);
  if (!build) return std::unexpected(described("the update can't be downloaded", build.error()));
  return std::move(*build);
}

std::expected<void, std::string> Updater::install(const Release& release, std::string_view build) const {
  // The real file operations go to the shared detail::install.
  return detail::install(*this, release, build, detail::system_file_ops());
}

namespace detail {

FileOps system_file_ops() {
  // write_all does the writing, and rename(2) does the renaming with its errno turned into an
  // IoError.
  return FileOps{
      [](int fd, std::string_view bytes) { return fs::write_all(fd, bytes); },
      [](const std::filesystem::path& from, const std::filesystem::path& to) -> std::expected<void, swl_sync::IoError> {
        if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(swl_sync::IoError::from_errno(errno));
        return {};
      },
  };
}

std::expected<void, std::string> install(const Updater& updater, const Release& release, std::string_view build,
                                         const FileOps& ops) {
  // Nothing is written before the build proves to be ours, of the version
  // described, and newer than the running one.
  if (auto verified = swl_sync::addon::verify(build, release.signature, updater.settings().pubkey); !verified)
    return std::unexpected(verified.error());
  // The signature verified, so it reads; the global signature covers its
  // trusted comment.
  const auto signature = swl_sync::minisign::Signature::from_base64(release.signature);
  // A correctly signed build of another version would pass verify(). The file name in the signed
  // trusted comment ties these bytes to release.version.
  if (!signature || !names_file(signature->trusted_comment, build_file_name(release.version)))
    return std::unexpected("the download isn't the version it says it is");
  const auto described = parse_semver(release.version);
  if (!described) return std::unexpected(not_semantic(release.version));
  const auto running = parse_semver(updater.settings().current_version).value_or(SemVer{});
  // Repeats check()'s comparison, so a Release made elsewhere can't install an equal or older
  // build.
  if (precedence(*described, running) <= 0)
    return std::unexpected("the download isn't newer than the version that runs");
  // The AppImage's path is looked up only now, after every check on the build has passed.
  const auto target = process::appimage();
  if (!target) return std::unexpected(std::string(kNotAnAppImage));
  return replace(*target, build, ops);
}

}  // namespace detail

}  // namespace stridewell_shell
