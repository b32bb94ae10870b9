/*
 * Checks the lexical path helpers (normalize, join, resolve, dirname, extname, basename,
 * is_absolute) purely as string transformations, comparing each result with expected text.
 */
#include "path_queries.hpp"

#include <gtest/gtest.h>

namespace {

namespace pq = stridewell_shell::path_queries;

TEST(PathQueries, NormalizeAndJoinAreLexical) {
  const std::pair<std::string_view, std::string_view> normalize[] = {
      {"", "."},        {"a//b/../c/", "a/c"}, {"/a/./b", "/a/b"}, {"/..", "/"},
      {"../a/..", ".."}, {"a/..", "."},         {"/", "/"},
  };
  for (const auto& [in, out] : normalize) EXPECT_EQ(pq::normalize(in), out) << in;
  EXPECT_EQ(pq::join({"/home", "ana/", "../bo", "x"}), "/home/bo/x");
  EXPECT_EQ(pq::join({"a", "/b"}), "a/b");  // a later absolute part does not restart
  // Joining no parts gives ".", the same as normalizing an empty path.
  EXPECT_EQ(pq::join({}), ".");
}

TEST(PathQueries, ResolveStartsAtTheLastAbsolutePart) {
  EXPECT_EQ(pq::resolve({"a", "/b", "c"}, "/cwd"), "/b/c");
  // With no absolute part, the parts go after the working directory: "/cwd/a/../b" normalizes to
  // "/cwd/b".
  EXPECT_EQ(pq::resolve({"a", "../b"}, "/cwd"), "/cwd/b");
  EXPECT_EQ(pq::resolve({}, "/cwd"), "/cwd");
}

TEST(PathQueries, PartsOfAPath) {
  EXPECT_EQ(pq::dirname("/a/b.txt"), "/a");
  EXPECT_EQ(pq::dirname("/a"), "/");
  EXPECT_EQ(pq::dirname("b"), ".");
  EXPECT_EQ(pq::dirname("/"), "/");
  // Only the last extension is answered, without its dot; a leading-dot name or trailing dot gives
  // none.
  EXPECT_EQ(pq::extname("/a/b.tar.gz").value(), "gz");
  EXPECT_FALSE(pq::extname("/a/.bashrc").has_value());
  EXPECT_FALSE(pq::extname("/a/b").has_value());
  EXPECT_FALSE(pq::extname("/a/b.").has_value());
  EXPECT_EQ(pq::basename("/a/b.txt/", std::nullopt), "b.txt");
  EXPECT_EQ(pq::basename("/a/b.txt", ".txt"), "b");
  EXPECT_EQ(pq::basename("/a/.txt", ".txt"), ".txt");  // nothing would be left
  EXPECT_TRUE(pq::is_absolute("/a"));
  EXPECT_FALSE(pq::is_absolute("a/b"));
}

}  // namespace
