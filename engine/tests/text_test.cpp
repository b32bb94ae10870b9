/*
 * Tests the UTF-8 and line helpers in swl_sync::text against tables of byte strings. Each test
 * runs its table in a loop and tags every failure with the input. Validity, lossy decoding,
 * ASCII-only case folding, line splitting and trimming are checked on their own, with no shared
 * state between tests.
 */
#include "swl_sync/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace text = swl_sync::text;

namespace {

// The expected replacement for each maximal invalid subpart in the lossy decoding cases.
const std::string kFffd = "\xEF\xBF\xBD";

TEST(Utf8, ValidityFollowsTheUnicodeRules) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"", true},
      {"plain", true},
      {"\xC3\xA9t\xC3\xA9", true},          // été
      {"\xF0\x9F\x98\x80", true},           // emoji
      {"\xC0\xAF", false},                  // overlong slash
      {"\xED\xA0\x80", false},              // surrogate
      {"\xF4\x90\x80\x80", false},          // above U+10FFFF
      {"\xE2\x82", false},                  // truncated
      {"\x80", false},                      // lone continuation
      {"ok\xFF", false},
  };
  for (const auto& c : cases) EXPECT_EQ(text::utf8_valid(c.bytes), c.valid) << c.bytes;
}

TEST(Utf8, ValidityHoldsAtEveryPlaceInLongAsciiRuns) {
  // ASCII is checked eight bytes at a time: a bad or good sequence must count
  // wherever it falls in or after such a run.
  for (std::size_t at = 0; at <= 20; ++at) {
    for (const auto& [sequence, valid] : std::vector<std::pair<std::string, bool>>{
             {"\xFF", false}, {"\xE2\x82", false}, {"\x80", false}, {"\xC3\xA9", true}, {"\xF0\x9F\x98\x80", true}}) {
      // The tail of 'b's is at % 9 long, so the sequence falls at every offset within and after an
      // eight-byte block; for example, at = 10 gives ten 'a's, the sequence, then one 'b'.
      const std::string bytes = std::string(at, 'a') + sequence + std::string(at % 9, 'b');
      EXPECT_EQ(text::utf8_valid(bytes), valid) << at << " " << sequence;
    }
  }
}

// A truncated prefix counts as one subpart: in "\xE2\x82\xE2\x82\xAC" the first two bytes become
// one replacement, and the complete three-byte sequence after them is kept as it is.
TEST(Utf8, LossyDecodingPutsOneReplacementPerMaximalInvalidSubpart) {
  struct Case {
    std::string bytes;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"abc", "abc"},
      {"a\xF0\x9F\x98" "b", "a" + kFffd + "b"},       // truncated 4-byte sequence: one
      {"\xC0\xAF", kFffd + kFffd},                    // C0 never starts a sequence: two
      {"\xED\xA0\x80", kFffd + kFffd + kFffd},        // surrogate: each byte
      {"\xE2\x82\xE2\x82\xAC", kFffd + "\xE2\x82\xAC"},
      {"x\xFF\xFEy", "x" + kFffd + kFffd + "y"},
      {"\xC3\xA9", "\xC3\xA9"},
  };
  for (const auto& c : cases) EXPECT_EQ(text::lossy_utf8(c.bytes), c.expected);
}

TEST(Text, AsciiCaseInsensitiveCompareLeavesOtherLettersAlone) {
  EXPECT_TRUE(text::iequals("AddOns", "addons"));
  EXPECT_TRUE(text::iequals("Stridewell.TOC", "stridewell.toc"));
  EXPECT_FALSE(text::iequals("addon", "addons"));
  EXPECT_FALSE(text::iequals("\xC3\x89", "\xC3\xA9"));  // É and é differ outside ASCII
}

// A final line feed adds no empty last line, but a line feed alone yields one empty line; a
// carriage return not followed by a line feed stays inside the line.
TEST(Text, LinesSplitAtLineFeedsAndDropTheCarriageReturnBeforeThem) {
  struct Case {
    std::string input;
    std::vector<std::string_view> expected;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"a\n\nb", {"a", "", "b"}},
      {"a\rb\n", {"a\rb"}},
      {"\n", {""}},
  };
  for (const auto& c : cases) EXPECT_EQ(text::lines(c.input), c.expected) << c.input;
}

TEST(Text, TrimAndBlankKnowUnicodeSpaces) {
  EXPECT_EQ(text::trim("  tok\n"), "tok");
  EXPECT_EQ(text::trim("\t\r\n"), "");
  EXPECT_EQ(text::trim("\xC2\xA0x y\xE3\x80\x80"), "x y");  // no-break and ideographic spaces
  // A two-byte letter at the edges is not taken for a space.
  EXPECT_EQ(text::trim("\xC3\xA9"), "\xC3\xA9");
  EXPECT_TRUE(text::is_blank(" \n\t "));
  EXPECT_FALSE(text::is_blank(" . "));
}

}  // namespace
