#pragma once
// Paths compared component by component, so that a repeated or trailing
// separator makes no difference ("/a//b/" equals "/a/b"), and "/a/x" sorts
// before "/a b/x" (the folder names are compared in turn, not the whole text).

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace swl_sync::paths {

// The non-empty components of `p`, with a leading "/" kept as its own component.
std::vector<std::string_view> components(std::string_view p);

// Three-way comparison by components (bytes within a component).
int compare(const std::filesystem::path& a, const std::filesystem::path& b);

bool path_eq(const std::filesystem::path& a, const std::filesystem::path& b);

// True when `child` is `parent` or lies below it, by components.
bool path_within(std::string_view child, std::string_view parent);

struct PathLess {
  using is_transparent = void;
  bool operator()(const std::filesystem::path& a, const std::filesystem::path& b) const {
    return compare(a, b) < 0;
  }
};

}  // namespace swl_sync::paths
