#pragma once
// Game installs inside Wine prefixes under the home directory: Steam's
// compatibility data (every Steam library), the Games folder, Bottles and
// ~/.wine. Like the rest of discovery, nothing here fails or writes.

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace swl_sync::wine {

// Folders holding drive_c, in search order: Steam compatibility data of every
// library of every Steam root, ~/Games/*, the Bottles bottles, ~/.wine; a
// later repeat (by path, not canonicalised) dropped.
std::vector<std::filesystem::path> prefixes(const std::filesystem::path& home);

// installs_in_prefix of every prefix, prefix by prefix.
std::vector<std::filesystem::path> installs(const std::filesystem::path& home);

// The installs product.db names inside `prefix`, mapped to Linux paths, then
// always the default drive_c/Program Files (x86)/World of Warcraft. The
// candidates need not exist.
std::vector<std::filesystem::path> installs_in_prefix(const std::filesystem::path& prefix);

// The Linux path of a Windows path inside `prefix`, through its drive link:
// "C:\Games\WoW" gives <prefix>/dosdevices/c:/Games/WoW. Absent unless the
// text starts with a single ASCII letter and ":/" (or ":\").
std::optional<std::filesystem::path> windows_path(const std::filesystem::path& prefix, std::string_view text);

// `root` itself, then the library folders its steamapps/libraryfolders.vdf
// lists on "path" lines, in file order.
std::vector<std::filesystem::path> steam_libraries(const std::filesystem::path& root);

}  // namespace swl_sync::wine
