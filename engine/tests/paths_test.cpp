#include "swl_sync/paths.hpp"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace paths = swl_sync::paths;
using std::filesystem::path;

namespace {

TEST(Paths, RepeatedAndTrailingSeparatorsMakeNoDifference) {
  EXPECT_TRUE(paths::path_eq("/a/b/", "/a/b"));
  EXPECT_TRUE(paths::path_eq("/a//b", "/a/b"));
  EXPECT_FALSE(paths::path_eq("/a/b", "a/b"));
  EXPECT_FALSE(paths::path_eq("/a/b", "/a/bc"));
}

TEST(Paths, OrderComparesFolderNamesInTurn) {
  // A space sorts before a slash as plain text, but "a" ends its component first.
  EXPECT_TRUE(paths::PathLess{}("/a/x", "/a b/x"));
  EXPECT_FALSE(paths::PathLess{}("/a b/x", "/a/x"));
  EXPECT_TRUE(paths::PathLess{}("/a", "/a/b"));
  std::set<path, paths::PathLess> s{"/z", "/a b/x", "/a/x", "/a/x/"};
  EXPECT_EQ(std::vector<path>(s.begin(), s.end()), (std::vector<path>{"/a/x", "/a b/x", "/z"}));
}

TEST(Paths, WithinMatchesWholeComponentsOnly) {
  EXPECT_TRUE(paths::path_within("/games/wow/_retail_", "/games/wow"));
  EXPECT_TRUE(paths::path_within("/games/wow/", "/games//wow"));
  EXPECT_FALSE(paths::path_within("/games/wowx/_retail_", "/games/wow"));
  EXPECT_FALSE(paths::path_within("/games", "/games/wow"));
}

}  // namespace
