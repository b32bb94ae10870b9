/*
 * Text-only operations on slash-separated paths that never touch the file system. split drops
 * empty parts, normalize folds "." and ".." over them, and join, resolve, dirname, extname and
 * basename all build their answers from normalize's result, so they share its rules. A ".." above
 * the start of a relative path is kept.
 */
#include "path_queries.hpp"

namespace stridewell_shell::path_queries {
namespace {

// Empty parts are dropped, so "/a//b/" gives ["a", "b"] and a leading slash leaves no trace;
// callers test is_absolute themselves. Looping while start <= size still takes a last part that
// has no trailing slash.
std::vector<std::string_view> split(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// The last part of a normalised path, "" for the root.
std::string_view last_part(std::string_view normalized) {
  const auto slash = normalized.rfind('/');
  return slash == std::string_view::npos ? normalized : normalized.substr(slash + 1);
}

}  // namespace

bool is_absolute(std::string_view path) { return !path.empty() && path.front() == '/'; }

std::string normalize(std::string_view path) {
  const bool absolute = is_absolute(path);
  std::vector<std::string_view> kept;
  for (const auto part : split(path)) {
    if (part == ".") continue;
    if (part == "..") {
      // A ".." cancels the part before it unless that part is itself a kept "..", so "../../a"
      // keeps both.
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
      } else if (!absolute) {
        kept.push_back(part);  // above the start of a relative path
      }
      continue;  // above the root stays at the root
    }
    kept.push_back(part);
  }
  std::string out = absolute ? "/" : "";
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += '/';
    out += kept[i];
  }
  // A relative path that cancels out, such as "a/..", comes back as "."; an absolute one already
  // holds "/".
  if (out.empty()) out.push_back('.');
  return out;
}

std::string join(const std::vector<std::string>& parts) {
  std::string joined;
  for (const auto& part : parts) {
    if (part.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += part;
  }
  return normalize(joined);
}

std::string resolve(const std::vector<std::string>& parts, std::string_view cwd) {
  std::vector<std::string_view> used;  // from the right, up to the first absolute part
  bool absolute = false;
  for (auto it = parts.rbegin(); it != parts.rend() && !absolute; ++it) {
    if (it->empty()) continue;
    used.push_back(*it);
    absolute = is_absolute(*it);
  }
  // With ["a", "/b", "c"], used is ["c", "/b"] and joined is "//b/c", which normalize turns into
  // "/b/c". With no absolute part, cwd goes first.
  std::string joined = absolute ? std::string() : std::string(cwd);
  for (auto it = used.rbegin(); it != used.rend(); ++it) {
    joined += '/';
    joined.append(*it);
  }
  return normalize(joined);
}

std::string dirname(std::string_view path) {
  const std::string normalized = normalize(path);
  if (normalized == "/") return "/";
  const auto slash = normalized.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return normalized.substr(0, slash);
}

std::expected<std::string, std::string> extname(std::string_view path) {
  const std::string normalized = normalize(path);
  const std::string_view name = last_part(normalized);
  // With ".bashrc", dot is 0; with "b.", dot + 1 equals the size. Both give no extension.
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size() || name == "..")
    return std::unexpected("the path has no extension");
  return std::string(name.substr(dot + 1));
}

std::string basename(std::string_view path, std::optional<std::string_view> ext) {
  const std::string normalized = normalize(path);
  std::string name(last_part(normalized));
  if (ext && !ext->empty() && name.size() > ext->size() && name.ends_with(*ext))
    name.resize(name.size() - ext->size());
  return name;
}

}  // namespace stridewell_shell::path_queries
