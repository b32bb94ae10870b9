#include "swl_sync/paths.hpp"


namespace swl_sync::paths {

namespace {

// The components of a path, one at a time and without allocating: maps keyed
// by paths compare on every lookup, so this runs far more often than the
// paths are built.
class ComponentWalk {
 public:
  explicit ComponentWalk(std::string_view p) : p_(p), root_(!p.empty() && p.front() == '/') {}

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
  std::size_t i_ = 0;
};

}  // namespace

std::vector<std::string_view> components(std::string_view p) {
  std::vector<std::string_view> out;
  ComponentWalk walk(p);
  for (auto part = walk.next(); !part.empty(); part = walk.next()) out.push_back(part);
  return out;
}

int compare(const std::filesystem::path& a, const std::filesystem::path& b) {
  ComponentWalk wa(a.native());
  ComponentWalk wb(b.native());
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

bool path_within(const std::filesystem::path& child, const std::filesystem::path& parent) {
  ComponentWalk wc(child.native());
  ComponentWalk wp(parent.native());
  for (auto part = wp.next(); !part.empty(); part = wp.next()) {
    if (wc.next() != part) return false;
  }
  return true;
}

}  // namespace swl_sync::paths
