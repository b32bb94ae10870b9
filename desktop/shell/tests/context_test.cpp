#include "stridewell_shell/context.hpp"

#include <gtest/gtest.h>

namespace {

using stridewell_shell::parse_semver;
using stridewell_shell::SemVer;

TEST(SemanticVersion, ParsesReleasesAndRefusesLookalikes) {
  EXPECT_EQ(parse_semver("0.1.18"), (SemVer{0, 1, 18, "", ""}));
  EXPECT_EQ(parse_semver("1.2.3-beta.1+build.7"), (SemVer{1, 2, 3, "beta.1", "build.7"}));
  for (const auto bad : {"", "1.2", "1.2.3.4", "01.2.3", "1.2.x", "1.2.3-", "1.2.3+", "v1.2.3", "1..3"})
    EXPECT_FALSE(parse_semver(bad).has_value()) << bad;
}

}  // namespace
