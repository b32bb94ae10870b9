#include "swl_sync/sync.hpp"

#include <charconv>
#include <iterator>
#include <system_error>
#include <vector>

#include "swl_sync/digest.hpp"
#include "swl_sync/paths.hpp"
#include "swl_sync/text.hpp"

namespace swl_sync::sync {
namespace {

constexpr std::string_view kUnnamed = "A character";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string key(std::string_view name, std::string_view realm) {
  std::string out;
  out.reserve(name.size() + 1 + realm.size());
  out.append(name).append("-").append(realm);
  return out;
}

std::string fingerprint(std::string_view bytes) { return digest::hex(digest::sha256(bytes)); }

std::optional<RosterKey> roster_key(std::string_view saved) {
  static constexpr std::string_view kMarker = "[\"rosterKey\"] = \"";
  const auto at = saved.find(kMarker);
  if (at == std::string_view::npos) return std::nullopt;
  std::string value;
  // A quote ends the value, and so does the end of the text.
  for (std::size_t i = at + kMarker.size(); i < saved.size(); ++i) {
    const char c = saved[i];
    if (c == '"') break;
    if (c == '\n' || c == '\r') return std::nullopt;
    if (c == '\\') {
      if (++i == saved.size()) return std::nullopt;  // a backslash at the very end
      value += saved[i];
      continue;
    }
    value += c;
  }
  if (!text::utf8_valid(value)) return std::nullopt;
  const auto hyphen = value.find('-');
  if (hyphen == std::string::npos || hyphen == 0 || hyphen + 1 == value.size()) return std::nullopt;
  return RosterKey{value.substr(0, hyphen), value.substr(hyphen + 1)};
}

std::optional<std::int64_t> synced_version(std::string_view saved) {
  static constexpr std::string_view kMarker = "[\"syncedVersion\"] = ";
  const auto at = saved.find(kMarker);
  if (at == std::string_view::npos) return std::nullopt;
  const std::size_t start = at + kMarker.size();
  std::size_t end = start;
  while (end < saved.size() && is_digit(saved[end])) ++end;
  if (end == start) return std::nullopt;
  std::int64_t value = 0;
  const auto [ptr, ec] = std::from_chars(saved.data() + start, saved.data() + end, value);
  if (ec != std::errc() || ptr != saved.data() + end) return std::nullopt;
  return value;
}

bool test_journey(std::string_view folder, std::string_view saved) {
  // Test clients write times before this cut-off (2026-11-04 18:00:00 UTC);
  // a live character soon holds a later one.
  static constexpr std::int64_t kCutOff = 1793815200;
  if (folder != "_classic_beta_" && folder != "_forever_") return false;
  bool any = false;
  std::size_t i = 0;
  while (i < saved.size()) {
    if (!is_digit(saved[i]) && saved[i] != '.') {
      ++i;
      continue;
    }
    const std::size_t start = i;
    while (i < saved.size() && (is_digit(saved[i]) || saved[i] == '.')) ++i;
    std::string_view run = saved.substr(start, i - start);
    run = run.substr(0, run.find('.'));
    if (run.size() != 10) continue;
    std::int64_t stamp = 0;
    std::from_chars(run.data(), run.data() + run.size(), stamp);
    if (stamp >= kCutOff) return false;
    any = true;
  }
  return any;
}

std::vector<GameFolder> games(const state::State& state) {
  std::vector<GameFolder> out;
  for (const auto& install : installs::find_installs(state.picked)) {
    auto folders = installs::game_folders(install);
    out.insert(out.end(), std::make_move_iterator(folders.begin()), std::make_move_iterator(folders.end()));
  }
  return out;
}

std::vector<std::filesystem::path> watched(const std::vector<GameFolder>& folders) {
  std::vector<std::filesystem::path> out;
  for (const auto& folder : folders) {
    auto wtf = folder.path / "WTF";
    std::error_code ec;
    if (std::filesystem::is_directory(wtf, ec)) out.push_back(std::move(wtf));
  }
  return out;
}

std::string folder_name(const std::filesystem::path& saved_file) {
  // "." inside a path names no folder, so it is skipped as a component.
  std::vector<std::string_view> parts;
  for (const std::string_view part : paths::components(saved_file.native())) {
    if (part != "." || parts.empty()) parts.push_back(part);
  }
  if (parts.size() < 3) return std::string(kUnnamed);
  const std::string_view name = parts[parts.size() - 3];
  if (name == "/" || name == "." || name == ".." || !text::utf8_valid(name)) return std::string(kUnnamed);
  const std::string_view before = name.substr(0, name.find('-'));
  if (before.empty()) return std::string(kUnnamed);
  return std::string(before);
}

}  // namespace swl_sync::sync
