#pragma once
// The self-updater: finds a newer build of the program on the download
// server, downloads it into memory and replaces the running AppImage with it
// once its minisign signature checks out against the compiled-in key.
//
// The release description is JSON:
//   {"version": "0.2.0", "notes": "...", "pub_date": "2025-01-02T03:04:05Z",
//    "platforms": {"linux-x86_64": {"url": "https://...", "signature": "..."}}}
// where `signature` is the Base64 of the build's whole minisign signature
// file, whose trusted comment names the build's file, as the packer writes
// it: "timestamp:1735786800<TAB>file:Stridewell-0.2.0-x86_64.AppImage" (the
// comment's tab-separated fields hold "file:" and build_file_name of the
// version). Other platforms' entries are ignored, and so are `notes` and
// `pub_date`. Every call blocks its thread; failures are short lower-case
// texts for the player.
//
//   auto updater = Updater::create(app.context().config);
//   auto release = updater->check();             // nullopt: nothing newer
//   auto build = updater->download(**release);
//   updater->install(**release, *build);         // then restart the program

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "stridewell_shell/context.hpp"
#include "swl_sync/io_error.hpp"

namespace stridewell_shell {

// The platform whose entry of `platforms` this program installs.
inline constexpr std::string_view kUpdatePlatform = "linux-x86_64";
// A release description over this size is refused.
inline constexpr std::uint64_t kMaxReleaseDescription = 1024 * 1024;
// A build over this size is refused as it arrives: the whole build is held in
// memory until it is installed, so this bounds what a wrong or hostile server
// can make the program hold, with room for a bundled web engine to grow.
inline constexpr std::uint64_t kMaxBuild = 256ull * 1024 * 1024;

// The file name the packer gives the build of `version`, which the build's
// signature names: "0.2.0" gives "Stridewell-0.2.0-x86_64.AppImage".
std::string build_file_name(std::string_view version);

// A newer release for this platform, as the description publishes it.
struct Release {
  std::string version;    // the published version text, e.g. "0.2.0"
  std::string url;        // the build's address
  std::string signature;  // Base64 of the build's minisign signature file
  bool operator==(const Release&) const = default;
};

struct UpdaterSettings {
  std::string endpoint;         // the release description's address
  std::string pubkey;           // Base64 of the minisign public-key file
  std::string current_version;  // the running version, a semantic version
};

class Updater {
 public:
  // From the add-on settings of the configuration: the first address of
  // `updater.endpoints` and `updater.pubkey`, with the configuration's
  // version as the running one. Fails when either is missing, the address is
  // not https (plain http to loopback passes in test builds), the key can't
  // be read or the version is no semantic version.
  static std::expected<Updater, std::string> create(const AppConfig& config);
  // The same checks on settings given directly.
  static std::expected<Updater, std::string> create(UpdaterSettings settings);

  const UpdaterSettings& settings() const { return settings_; }

  // Reads the release description. nullopt when its version is not newer than
  // the running one (a pre-release is older than its release). Fails when the
  // program doesn't run from an AppImage (process::appimage()), when the
  // description can't be fetched or read, when its version is no semantic
  // version, when it has no entry for this platform ("no release for this
  // platform") or when the entry's address is not https.
  std::expected<std::optional<Release>, std::string> check() const;

  // The release's build, whole, in memory (at most kMaxBuild bytes).
  std::expected<std::string, std::string> download(const Release& release) const;

  // Checks `build` against the release's signature and the configured key,
  // and that the signature's trusted comment names the build of the
  // release's version, which must be newer than the running one: a build
  // signed for another version (an older one described as newer, an addon
  // archive signed with the same key) is refused. Only then it replaces the
  // AppImage file this process runs from (process::appimage()): the build
  // goes to a new file in the same folder, which is flushed to disk, given
  // the old file's permission bits and renamed over it. The running file is
  // never opened for writing; on any failure it keeps its bytes and the new
  // file is removed.
  std::expected<void, std::string> install(const Release& release, std::string_view build) const;

 private:
  explicit Updater(UpdaterSettings settings) : settings_(std::move(settings)) {}
  UpdaterSettings settings_;
};

namespace detail {

// Test seams of the replacement.
struct FileOps {
  // Writes all of `bytes` to the open file `fd`.
  std::function<std::expected<void, swl_sync::IoError>(int fd, std::string_view bytes)> write;
  std::function<std::expected<void, swl_sync::IoError>(const std::filesystem::path& from,
                                                      const std::filesystem::path& to)>
      rename;
};

// The system's own calls.
FileOps system_file_ops();

// `Updater::install` with the replacement's file operations given.
std::expected<void, std::string> install(const Updater& updater, const Release& release, std::string_view build,
                                         const FileOps& ops);

}  // namespace detail

}  // namespace stridewell_shell
