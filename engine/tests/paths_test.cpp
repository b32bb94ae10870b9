/*
 * Tests path comparison done component by component. Repeated and trailing separators vanish, a
 * leading root counts as the component "/", and a path whose components are a prefix of another's
 * sorts first.
 */
#include "swl_sync/paths.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string_view>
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
  // Ordering by components puts "/a/x" before "/a b/x" and treats "/a/x/" as a duplicate of
  // "/a/x", leaving three entries.
  std::set<path, paths::PathLess> s{"/z", "/a b/x", "/a/x", "/a/x/"};
  EXPECT_EQ(std::vector<path>(s.begin(), s.end()), (std::vector<path>{"/a/x", "/a b/x", "/z"}));
}

TEST(Paths, CompareGivesTheSignOfTheFirstDifferingComponent) {
  struct Case {
    const char* a;
    const char* b;
    int expected;
  };
  const Case cases[] = {
      {"/a/b", "/a//b/", 0},
      {"//", "/", 0},
      {"", "", 0},
      {"", "/", -1},
      {"/a", "/a/b", -1},
      {"/a/b", "/a", 1},
      {"/a/b", "/a/c", -1},
      {"/a/bc", "/a/b", 1},
      // The root sorts as the component "/", before any letter.
      {"/z", "a", -1},
      {"a/b", "a//b", 0},
      // Texts that part inside a component.
      {"/a/bc/d", "/a/b/d", 1},
      {"/a/b c", "/a/b/c", 1},
      {"/g/x//y", "/g/x/y/", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(paths::compare(c.a, c.b), c.expected) << c.a << " vs " << c.b;
    // Swapping the operands must flip the sign, so each row also checks antisymmetry.
    EXPECT_EQ(paths::compare(c.b, c.a), -c.expected) << c.b << " vs " << c.a;
  }
  // The root stays as its own "/" entry, and empty components between separators are dropped.
  EXPECT_EQ(paths::components("//a///b/"), (std::vector<std::string_view>{"/", "a", "b"}));
  EXPECT_EQ(paths::components("a/b"), (std::vector<std::string_view>{"a", "b"}));
  EXPECT_TRUE(paths::components("").empty());
}

// A path is within itself and within each ancestor, matching whole folder names only; a relative
// path is not within an absolute one.
TEST(Paths, WithinMatchesWholeComponentsOnly) {
  EXPECT_TRUE(paths::path_within("/games/wow/_retail_", "/games/wow"));
  EXPECT_TRUE(paths::path_within("/games/wow/", "/games//wow"));
  EXPECT_FALSE(paths::path_within("/games/wowx/_retail_", "/games/wow"));
  EXPECT_FALSE(paths::path_within("/games", "/games/wow"));
  EXPECT_TRUE(paths::path_within("/games", "/"));
  EXPECT_FALSE(paths::path_within("games/wow", "/games"));
}

}  // namespace
