#pragma once
// The game addon's installer: downloads the release description and archive,
// checks the archive's minisign signature, unpacks it into a staging folder in
// the flavour folder's AddOns folder and swaps the new addon folder in with two
// renames, rolling back when the swap fails. Keeps no state and decides
// nothing about when or where to install; every call blocks its thread.
// Failures are short lower-case texts for the player.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "swl_sync/io_error.hpp"

namespace swl_sync::addon {

// The newest release as the download server publishes it in /addon/latest.json.
struct Latest {
  std::string version;         // the archive's Stridewell.toc declares exactly this
  std::uint32_t interface = 0; // the game interface number (11507 is for 1.15)
  std::string zip;             // the archive's full address, fetched unchanged
  std::string signature;       // Base64 of the archive's minisign signature file

  // Reads the answer's raw bytes strictly: all four keys required, other keys
  // ignored, a repeated key or trailing text refused. The error is the JSON
  // reader's message; the expected value is named "struct Latest".
  static std::expected<Latest, std::string> parse(std::string_view bytes);

  bool operator==(const Latest&) const = default;
};

inline constexpr std::string_view kAddonName = "Stridewell";
inline constexpr std::string_view kStagingNew = ".Stridewell-new";
inline constexpr std::string_view kStagingOld = ".Stridewell-old";

struct FetchLimits {
  // One budget for the whole exchange: connecting, sending, the answer and its body.
  std::chrono::milliseconds timeout{60'000};
  std::size_t max_bytes = 32 * 1024 * 1024;
};

// GETs `address` (https only) and returns the whole body. A transport failure,
// the time-out, a status of 400 or above or a body over the limit fails with
// the HTTP client's text.
std::expected<std::string, std::string> fetch(std::string_view address, const FetchLimits& limits = {});

using Triple = std::array<std::uint32_t, 3>;

// The first three numbers of a version text split at "." and "-":
// "1.2.3-beta.1" gives {1, 2, 3}; "1.2", "v1.2.3" and "1..3" give none.
std::optional<Triple> numbers(std::string_view version);

// True when a's triple is greater than b's; false when either has none.
bool newer(std::string_view a, std::string_view b);

// Checks `data` against the Base64 signature and public key texts. Failures:
// "the app's key can't be read", "the download's signature can't be read",
// "the download isn't signed by Stridewell".
std::expected<void, std::string> verify(std::string_view data, std::string_view signature, std::string_view key);

// Unpacks a release archive into `target`, which then holds Stridewell/ with
// Stridewell.toc. Every entry must lie below Stridewell/ (exact case) and none
// may be a link. Stored permissions and times are not applied. On failure,
// what was written stays for the caller to remove.
std::expected<void, std::string> unpack(std::string_view archive, const std::filesystem::path& target);

// Installs the archive into the AddOns folder `addons` after checking that its
// Stridewell.toc declares `version`. The installed addon is replaced by two
// renames (an existing folder keeps its letter case) and stays in place on
// every failure; a symbolic-link addon folder (a developer's copy) is refused.
std::expected<void, std::string> install(const std::filesystem::path& addons, std::string_view archive,
                                         std::string_view version);

// Finishes a swap interrupted between its two renames: when the addon folder
// is missing and .Stridewell-old holds a Stridewell.toc, renames it back.
// Never fails; a failed rename is retried by the next call.
void recover(const std::filesystem::path& addons);

// True when `path` itself is a symbolic link (false when it can't be examined).
bool is_link(const std::filesystem::path& path);

// The player's text for a file-system error: "the folder can't be written to",
// "the disk is full", or the system's own text.
std::string words(const IoError& error);

namespace detail {
// Test seam: `install` with the rename of its swap replaced, so that a failing
// second rename can be shown. Returns 0 or an errno value.
using Rename = std::function<int(const std::filesystem::path& from, const std::filesystem::path& to)>;
std::expected<void, std::string> install(const std::filesystem::path& addons, std::string_view archive,
                                         std::string_view version, const Rename& rename);
}  // namespace detail

}  // namespace swl_sync::addon
