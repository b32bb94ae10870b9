#include "swl_sync/paths.hpp"

#include <algorithm>

namespace swl_sync::paths {

std::vector<std::string_view> components(std::string_view p) {
  std::vector<std::string_view> out;
  if (!p.empty() && p.front() == '/') out.emplace_back("/");
  std::size_t i = 0;
  while (i < p.size()) {
    while (i < p.size() && p[i] == '/') ++i;
    const std::size_t start = i;
    while (i < p.size() && p[i] != '/') ++i;
    if (i > start) out.push_back(p.substr(start, i - start));
  }
  return out;
}

int compare(const std::filesystem::path& a, const std::filesystem::path& b) {
  const auto ca = components(a.native());
  const auto cb = components(b.native());
  const std::size_t n = std::min(ca.size(), cb.size());
  for (std::size_t i = 0; i < n; ++i) {
    const int c = ca[i].compare(cb[i]);
    if (c != 0) return c < 0 ? -1 : 1;
  }
  if (ca.size() == cb.size()) return 0;
  return ca.size() < cb.size() ? -1 : 1;
}

bool path_eq(const std::filesystem::path& a, const std::filesystem::path& b) { return compare(a, b) == 0; }

bool path_within(const std::filesystem::path& child, const std::filesystem::path& parent) {
  const auto cc = components(child.native());
  const auto cp = components(parent.native());
  if (cp.size() > cc.size()) return false;
  return std::equal(cp.begin(), cp.end(), cc.begin());
}

}  // namespace swl_sync::paths
