#include "swl_sync/installs.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "dir_listing.hpp"
#include "swl_sync/fs.hpp"
#include "swl_sync/paths.hpp"
#include "swl_sync/text.hpp"
#include "swl_sync/wine.hpp"

// Discovery never fails: every listing, stat or read below that fails is
// taken as "no entries" or "absent" right where it happens, and nothing here
// throws (only POSIX calls and non-throwing helpers are used).

namespace swl_sync::installs {

bool operator==(const GameFolder& a, const GameFolder& b) {
  return a.name == b.name && paths::path_eq(a.path, b.path);
}

bool operator==(const GameDir& a, const GameDir& b) {
  return a.name == b.name && a.version == b.version && paths::path_eq(a.path, b.path);
}

bool operator==(const SavedFile& a, const SavedFile& b) {
  return a.folder == b.folder && paths::path_eq(a.path, b.path);
}

namespace {

using dir_listing::dir_exists;
using dir_listing::entry_is_dir;
using dir_listing::file_exists;
using dir_listing::list;
using dir_listing::path_key;

// A listed name as text: invalid UTF-8 sequences shown as U+FFFD.
std::string decoded(std::string_view raw) {
  return text::utf8_valid(raw) ? std::string(raw) : text::lossy_utf8(raw);
}

// A flavour folder's name: longer than two bytes, underscores at both ends.
bool is_flavour_name(std::string_view name) {
  return name.size() > 2 && name.front() == '_' && name.back() == '_';
}

// The file's content when it can be read and is valid UTF-8.
std::optional<std::string> read_text(const std::filesystem::path& p) {
  auto bytes = fs::read_file(p);
  if (!bytes || !text::utf8_valid(*bytes)) return std::nullopt;
  return std::move(*bytes);
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    const auto at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

std::vector<std::string_view> non_blank_lines(std::string_view s) {
  std::vector<std::string_view> out;
  for (const auto line : text::lines(s)) {
    if (!text::is_blank(line)) out.push_back(line);
  }
  return out;
}

// A decimal unsigned 32-bit number: an optional "+", then digits only.
std::optional<std::uint32_t> parse_u32(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+' || s.front() == '-') return std::nullopt;
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return value;
}

std::optional<GameVersion> parse_version(std::string_view s) {
  const auto pieces = split(s, '.');
  if (pieces.size() < 2) return std::nullopt;
  const auto major = parse_u32(pieces[0]);
  const auto minor = parse_u32(pieces[1]);
  if (!major || !minor) return std::nullopt;
  return GameVersion{*major, *minor};
}

struct FreeDeleter {
  void operator()(char* p) const { std::free(p); }
};

// Every link, "." and ".." resolved; the path unchanged when that fails.
std::filesystem::path canonical_or_same(const std::filesystem::path& p) {
  std::unique_ptr<char, FreeDeleter> resolved(::realpath(p.c_str(), nullptr));
  if (!resolved) return p;
  return std::filesystem::path(resolved.get());
}

}  // namespace

std::vector<std::filesystem::path> find_installs(const std::vector<std::filesystem::path>& picked) {
  return find_installs(picked, fs::home_dir());
}

std::vector<std::filesystem::path> find_installs(const std::vector<std::filesystem::path>& picked,
                                                 const std::optional<std::filesystem::path>& home) {
  std::vector<std::filesystem::path> candidates;
  if (home) candidates = wine::installs(*home);
  candidates.insert(candidates.end(), picked.begin(), picked.end());

  std::vector<std::filesystem::path> out;
  std::unordered_set<std::string> seen;
  for (const auto& candidate : candidates) {
    if (!dir_exists(candidate)) continue;
    auto resolved = canonical_or_same(candidate);
    if (seen.insert(path_key(resolved)).second) out.push_back(std::move(resolved));
  }
  return out;
}

std::vector<GameFolder> game_folders(const std::filesystem::path& install) {
  std::vector<GameFolder> out;
  list(install, [&](std::string_view raw, unsigned char, int) {
    std::string name = decoded(raw);
    if (!is_flavour_name(name)) return;
    auto path = install / std::string(raw);
    if (!file_exists(addon_toc(path))) return;
    out.push_back(GameFolder{std::move(path), std::move(name)});
  });
  std::stable_sort(out.begin(), out.end(), [](const GameFolder& a, const GameFolder& b) { return a.name < b.name; });
  return out;
}

std::vector<GameDir> game_dirs(const std::filesystem::path& install) {
  std::vector<std::pair<std::string, std::string>> rows;
  if (const auto info = read_text(install / ".build.info")) rows = build_versions(*info);

  std::vector<GameDir> out;
  list(install, [&](std::string_view raw, unsigned char type, int fd) {
    std::string name = decoded(raw);
    if (!is_flavour_name(name) || !entry_is_dir(fd, raw, type)) return;
    auto path = install / std::string(raw);
    std::optional<GameVersion> version;
    if (const auto info = read_text(path / ".flavor.info")) {
      if (const auto code = flavor(*info)) {
        const auto row = std::find_if(rows.begin(), rows.end(), [&](const auto& r) { return r.first == *code; });
        if (row != rows.end()) version = parse_version(row->second);
      }
    }
    out.push_back(GameDir{std::move(path), std::move(name), version});
  });
  std::stable_sort(out.begin(), out.end(), [](const GameDir& a, const GameDir& b) { return a.name < b.name; });
  return out;
}

std::vector<SavedFile> saved_files(const GameFolder& folder) {
  // Joined as one piece: every "/" of a std::filesystem::path re-splits the
  // whole path, which shows in the cost of a full discovery.
  constexpr std::string_view kFile = "/SavedVariables/Stridewell.lua";
  std::vector<std::pair<std::string, SavedFile>> keyed;
  // Any subfolder counts at each level: the account-wide SavedVariables folder
  // beside the realms is walked like a realm and simply yields nothing.
  for (const auto& account : dirs_in(folder.path / "WTF" / "Account")) {
    for (const auto& realm : dirs_in(account)) {
      // The file is looked up from the realm's open folder: a character entry
      // that is no folder (links followed) has no such file, so this is the
      // same as testing each subfolder, with shorter lookups.
      list(realm, [&](std::string_view character, unsigned char type, int fd) {
        if (!dir_listing::may_be_dir(type)) return;
        std::string rel(character);
        rel += kFile;
        struct stat st {};
        if (::fstatat(fd, rel.c_str(), &st, 0) != 0 || !S_ISREG(st.st_mode)) return;
        auto path = realm / rel;
        std::string key = path_key(path);
        keyed.emplace_back(std::move(key), SavedFile{folder.name, std::move(path)});
      });
    }
  }
  // By path, component by component; keys split each path once.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<SavedFile> out;
  out.reserve(keyed.size());
  for (auto& [key, file] : keyed) out.push_back(std::move(file));
  return out;
}

std::filesystem::path addons_folder(const std::filesystem::path& flavour) {
  return child(child(flavour, "Interface"), "AddOns");
}

std::filesystem::path addon_toc(const std::filesystem::path& flavour) {
  return child(child(addons_folder(flavour), "Stridewell"), "Stridewell.toc");
}

std::optional<std::string> addon_version(const std::filesystem::path& flavour) {
  const auto toc = read_text(addon_toc(flavour));
  if (!toc) return std::nullopt;
  constexpr std::string_view kKey = "## Version:";
  for (const auto line : text::lines(*toc)) {
    if (!line.starts_with(kKey)) continue;
    // The first such line decides, even when it only holds a placeholder
    // ("@project-version@") that a packager never filled in.
    const auto rest = text::trim(line.substr(kKey.size()));
    if (rest.empty() || rest.front() == '@') return std::nullopt;
    return std::string(rest);
  }
  return std::nullopt;
}

std::filesystem::path child(const std::filesystem::path& dir, std::string_view name) {
  std::optional<std::filesystem::path> found;
  list(dir, [&](std::string_view raw, unsigned char, int) {
    // Valid names are tested as they are; only broken ones pay for decoding.
    const bool match = text::utf8_valid(raw) ? text::iequals(raw, name) : text::iequals(text::lossy_utf8(raw), name);
    if (match) found = dir / std::string(raw);
    return !match;
  });
  return found ? *found : dir / std::string(name);
}

std::vector<std::filesystem::path> dirs_in(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> out;
  list(dir, [&](std::string_view raw, unsigned char type, int fd) {
    if (entry_is_dir(fd, raw, type)) out.push_back(dir / std::string(raw));
  });
  return out;
}

std::vector<std::pair<std::string, std::string>> build_versions(std::string_view text) {
  const auto all = text::lines(text);
  const auto header_at = std::find_if(all.begin(), all.end(), [](std::string_view l) { return !text::is_blank(l); });
  if (header_at == all.end()) return {};

  // Header cells carry a type after "!" ("Version!STRING:0"); data cells don't.
  std::optional<std::size_t> version_col;
  std::optional<std::size_t> product_col;
  const auto header = split(*header_at, '|');
  for (std::size_t i = 0; i < header.size(); ++i) {
    const auto cell = header[i].substr(0, header[i].find('!'));
    if (!version_col && cell == "Version") version_col = i;
    if (!product_col && cell == "Product") product_col = i;
  }
  if (!version_col || !product_col) return {};

  std::vector<std::pair<std::string, std::string>> rows;
  for (auto it = header_at + 1; it != all.end(); ++it) {
    if (text::is_blank(*it)) continue;
    const auto cells = split(*it, '|');
    if (cells.size() <= std::max(*version_col, *product_col)) continue;
    rows.emplace_back(std::string(text::trim(cells[*product_col])), std::string(text::trim(cells[*version_col])));
  }
  return rows;
}

std::optional<std::string> flavor(std::string_view text) {
  const auto lines = non_blank_lines(text);
  if (lines.size() < 2) return std::nullopt;
  return std::string(text::trim(lines[1]));
}

std::vector<std::string> installs_in_product_db(std::string_view bytes) {
  constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  auto is_letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  auto is_separator = [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7F;
  };

  std::vector<std::string> out;
  // The paths kept so far, by their components, so that a repeat (equal as a
  // path) is found without comparing it with every earlier one: a damaged
  // file can hold tens of thousands of paths.
  std::set<std::vector<std::string>> seen;
  std::size_t i = 0;
  while (i < bytes.size()) {
    while (i < bytes.size() && is_separator(bytes[i])) ++i;
    const std::size_t start = i;
    while (i < bytes.size() && !is_separator(bytes[i])) ++i;
    if (i == start) continue;

    const std::string run = text::lossy_utf8(bytes.substr(start, i - start));
    std::optional<std::size_t> drive;
    for (std::size_t k = 0; k + 2 < run.size(); ++k) {
      if (!is_letter(run[k]) || run[k + 1] != ':') continue;
      const char next = run[k + 2];
      // "C:/x" and "C:\x" start a path; "C://x" doesn't.
      if (next == '\\' || (next == '/' && (k + 3 >= run.size() || run[k + 3] != '/'))) {
        drive = k;
        break;
      }
    }
    if (!drive) continue;

    std::string_view found = std::string_view(run).substr(*drive);
    while (found.ends_with(kReplacement)) found.remove_suffix(kReplacement.size());
    const auto parts = paths::components(found);
    if (seen.emplace(parts.begin(), parts.end()).second) out.emplace_back(found);
  }
  return out;
}

}  // namespace swl_sync::installs
