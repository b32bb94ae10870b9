#include "swl_sync/paths.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace swl_sync::paths {

namespace {

// The components of a path, one at a time and without allocating: maps keyed
// by paths compare on every lookup, so this runs far more often than the
// paths are built.
class ComponentWalk {
 public:
  // The components from `from` on, which is 0 or just after a separator.
  explicit ComponentWalk(std::string_view p, std::size_t from = 0)
      : p_(p), root_(from == 0 && !p.empty() && p.front() == '/'), i_(from) {}

  // The next component, as `components` lists them; empty once none is left.
  std::string_view next() {
    if (root_) {
      root_ = false;
      return p_.substr(0, 1);
    }
    while (i_ < p_.size() && p_[i_] == '/') ++i_;
    const std::size_t start = i_;
    while (i_ < p_.size() && p_[i_] != '/') ++i_;
    return p_.substr(start, i_ - start);
  }

 private:
  std::string_view p_;
  bool root_;
  std::size_t i_;
};

// How many bytes `a` and `b` begin with alike, eight at a time: the paths
// of one game's saved files share their first hundred bytes or so, and the
// maps ordered by path compare them on every lookup.
std::size_t common_prefix(std::string_view a, std::string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t x = 0;
    std::uint64_t y = 0;
    std::memcpy(&x, a.data() + i, 8);
    std::memcpy(&y, b.data() + i, 8);
    if (x != y) break;
  }
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

}  // namespace

std::vector<std::string_view> components(std::string_view p) {
  std::vector<std::string_view> out;
  ComponentWalk walk(p);
  for (auto part = walk.next(); !part.empty(); part = walk.next()) out.push_back(part);
  return out;
}

int compare(const std::filesystem::path& a, const std::filesystem::path& b) {
  const std::string_view ta = a.native();
  const std::string_view tb = b.native();
  // The bytes both texts begin with split into the same components, so the
  // walk starts after the last separator among them: paths in one folder
  // differ only near their ends.
  const std::size_t shared = common_prefix(ta, tb);
  const std::size_t slash = ta.substr(0, shared).rfind('/');
  const std::size_t from = slash == std::string_view::npos ? 0 : slash + 1;
  ComponentWalk wa(ta, from);
  ComponentWalk wb(tb, from);
  for (;;) {
    const std::string_view ca = wa.next();
    const std::string_view cb = wb.next();
    if (ca.empty() || cb.empty()) {
      if (ca.empty() == cb.empty()) return 0;
      return ca.empty() ? -1 : 1;
    }
    const int c = ca.compare(cb);
    if (c != 0) return c < 0 ? -1 : 1;
  }
}

bool path_eq(const std::filesystem::path& a, const std::filesystem::path& b) { return compare(a, b) == 0; }

bool path_within(std::string_view child, std::string_view parent) {
  ComponentWalk wc(child);
  ComponentWalk wp(parent);
  for (auto part = wp.next(); !part.empty(); part = wp.next()) {
    if (wc.next() != part) return false;
  }
  return true;
}

}  // namespace swl_sync::paths
