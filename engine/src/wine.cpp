#include "swl_sync/wine.hpp"

#include <string>
#include <unordered_set>

#include "dir_listing.hpp"
#include "swl_sync/fs.hpp"
#include "swl_sync/installs.hpp"
#include "swl_sync/text.hpp"

// Like the rest of discovery this never fails: a file that can't be read
// lists nothing and a folder that can't be listed has no entries, decided
// where each read happens.

namespace swl_sync::wine {

std::vector<std::filesystem::path> prefixes(const std::filesystem::path& home) {
  // Native Steam, the usual location it links to, and the Flatpak build.
  const std::filesystem::path roots[] = {
      home / ".steam" / "steam",
      home / ".local" / "share" / "Steam",
      home / ".var" / "app" / "com.valvesoftware.Steam" / ".local" / "share" / "Steam",
  };

  // Not canonicalised: a prefix seen through two Steam roots that link to
  // each other stands twice, and find_installs merges the installs inside.
  std::vector<std::filesystem::path> out;
  std::unordered_set<std::string> seen;
  auto add = [&](std::filesystem::path prefix) {
    if (seen.insert(dir_listing::path_key(prefix)).second) out.push_back(std::move(prefix));
  };

  for (const auto& root : roots) {
    for (const auto& library : steam_libraries(root)) {
      const auto compatdata = library / "steamapps/compatdata";
      // <game>/pfx/drive_c is looked up from the open compatdata folder: an
      // entry that is no folder has no such path, so this equals testing each
      // subfolder's pfx, with far shorter lookups over hundreds of games.
      dir_listing::list(compatdata, [&](std::string_view game, unsigned char type, int fd) {
        if (dir_listing::may_be_dir(type) && dir_listing::dir_at(fd, (std::string(game) + "/pfx/drive_c").c_str())) {
          add(compatdata / std::string(game) / "pfx");
        }
      });
    }
  }
  const std::filesystem::path others[] = {
      home / "Games",
      home / ".var" / "app" / "com.usebottles.bottles" / "data" / "bottles" / "bottles",
  };
  for (const auto& parent : others) {
    for (auto& dir : installs::dirs_in(parent)) {
      if (dir_listing::dir_exists(dir / "drive_c")) add(std::move(dir));
    }
  }
  if (dir_listing::dir_exists(home / ".wine" / "drive_c")) add(home / ".wine");
  return out;
}

std::vector<std::filesystem::path> installs(const std::filesystem::path& home) {
  std::vector<std::filesystem::path> out;
  for (const auto& prefix : prefixes(home)) {
    auto found = installs_in_prefix(prefix);
    out.insert(out.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
  }
  return out;
}

std::vector<std::filesystem::path> installs_in_prefix(const std::filesystem::path& prefix) {
  // The paths below the prefix are joined as one piece: each "/" of a
  // std::filesystem::path re-splits the whole path, and this runs for each
  // of hundreds of prefixes.
  std::vector<std::filesystem::path> out;
  const auto db = fs::read_file(prefix / "drive_c/ProgramData/Battle.net/Agent/product.db");
  if (db) {
    for (const auto& text : installs::installs_in_product_db(*db)) {
      if (auto path = windows_path(prefix, text)) out.push_back(std::move(*path));
    }
  }
  // Battle.net's default location, whether or not product.db names it;
  // find_installs drops it when it doesn't exist.
  out.push_back(prefix / "drive_c/Program Files (x86)/World of Warcraft");
  return out;
}

std::optional<std::filesystem::path> windows_path(const std::filesystem::path& prefix, std::string_view text) {
  std::string slashed(text);
  for (char& c : slashed) {
    if (c == '\\') c = '/';
  }
  const auto at = slashed.find(":/");
  if (at != 1) return std::nullopt;
  const char letter = slashed[0];
  if (!((letter >= 'A' && letter <= 'Z') || (letter >= 'a' && letter <= 'z'))) return std::nullopt;

  std::string drive;
  drive += text::ascii_lower(std::string_view(&letter, 1));
  drive += ':';
  auto path = prefix / "dosdevices" / drive;
  std::string_view rest = std::string_view(slashed).substr(at + 2);
  while (rest.starts_with('/')) rest.remove_prefix(1);
  if (!rest.empty()) path /= std::string(rest);
  return path;
}

std::vector<std::filesystem::path> steam_libraries(const std::filesystem::path& root) {
  std::vector<std::filesystem::path> out{root};
  const auto vdf = fs::read_file(root / "steamapps" / "libraryfolders.vdf");
  if (!vdf || !text::utf8_valid(*vdf)) return out;
  // A library line reads: "path"  "/mnt/games/SteamLibrary". The folder is
  // taken as written; Steam's escapes are not undone.
  for (const auto line : text::lines(*vdf)) {
    std::string_view rest = text::trim(line);
    std::vector<std::string_view> pieces;
    for (;;) {
      const auto quote = rest.find('"');
      pieces.push_back(rest.substr(0, quote));
      if (quote == std::string_view::npos) break;
      rest.remove_prefix(quote + 1);
    }
    if (pieces.size() >= 4 && pieces[1] == "path") out.emplace_back(std::string(pieces[3]));
  }
  return out;
}

}  // namespace swl_sync::wine
