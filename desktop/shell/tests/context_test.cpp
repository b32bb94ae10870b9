/*
 * Tests parse_semver and precedence on semantic version texts. It covers which texts are accepted,
 * the rule against leading zeros in numeric pre-release identifiers, and the order of versions,
 * where build text is ignored.
 */
#include "stridewell_shell/context.hpp"

#include <gtest/gtest.h>

namespace {

using stridewell_shell::parse_semver;
using stridewell_shell::SemVer;

// Refused texts: too few or too many numbers, a leading zero in a number, a non-digit, an empty
// pre-release or build after "-" or "+", a "v" prefix and an empty part.
TEST(SemanticVersion, ParsesReleasesAndRefusesLookalikes) {
  EXPECT_EQ(parse_semver("0.1.18"), (SemVer{0, 1, 18, "", ""}));
  EXPECT_EQ(parse_semver("1.2.3-beta.1+build.7"), (SemVer{1, 2, 3, "beta.1", "build.7"}));
  for (const auto bad : {"", "1.2", "1.2.3.4", "01.2.3", "1.2.x", "1.2.3-", "1.2.3+", "v1.2.3", "1..3"})
    EXPECT_FALSE(parse_semver(bad).has_value()) << bad;
}

// A numeric pre-release identifier with a leading zero would order equal to
// the one without ("1.0.0-01" and "1.0.0-1"); build text may have them.
TEST(SemanticVersion, PreReleaseNumbersHaveNoLeadingZero) {
  struct Case {
    const char* text;
    bool valid;
  };
  // "0a" and "01a" are alphanumeric, so a leading zero is allowed in them. "0-1" is one identifier
  // that contains a hyphen, and build text after "+" may have leading zeros.
  const Case cases[] = {
      {"1.0.0-01", false},     {"1.0.0-rc.01", false}, {"1.0.0-00", false},    {"1.0.0-1.007.x", false},
      {"1.0.0-0", true},       {"1.0.0-rc.0", true},   {"1.0.0-10", true},     {"1.0.0-0a", true},
      {"1.0.0-01a", true},     {"1.0.0-0-1", true},    {"1.0.0+01", true},     {"1.0.0-rc.1+build.007", true},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_semver(c.text).has_value(), c.valid) << c.text;
}

TEST(SemanticVersion, PrecedenceOrdersNumbersPreReleasesAndIgnoresBuildText) {
  // Each version is lower than the next one.
  const char* ascending[] = {
      "0.1.9",        "0.1.18",        "0.2.0",       "1.0.0-alpha",  "1.0.0-alpha.1", "1.0.0-alpha.beta",
      "1.0.0-beta",   "1.0.0-beta.2",  "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0",         "1.0.1",
      "1.10.0",       "2.0.0",         "10.0.0",
  };
  // Each adjacent pair is checked both ways. "1.0.0-alpha" is below "1.0.0-alpha.1" because it has
  // fewer identifiers. "beta.2" is below "beta.11" because numbers compare by value, and
  // "1.0.0-rc.1" is below "1.0.0" because a pre-release ranks lower.
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
    const auto lower = parse_semver(ascending[i]).value();
    const auto higher = parse_semver(ascending[i + 1]).value();
    EXPECT_TRUE(std::is_lt(stridewell_shell::precedence(lower, higher))) << ascending[i] << " < " << ascending[i + 1];
    EXPECT_TRUE(std::is_gt(stridewell_shell::precedence(higher, lower))) << ascending[i + 1] << " > " << ascending[i];
  }
  EXPECT_TRUE(
      std::is_eq(stridewell_shell::precedence(parse_semver("1.2.3+a").value(), parse_semver("1.2.3+b").value())));
  // Long numeric parts are compared by value, not cut to a machine number.
  EXPECT_TRUE(std::is_lt(stridewell_shell::precedence(parse_semver("1.0.0-99999999999999999999").value(),
                                                      parse_semver("1.0.0-100000000000000000000").value())));
}

}  // namespace
