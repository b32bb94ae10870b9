/*
 * Tests a strict JSON reader and writer. parse refuses trailing data, embedded NUL bytes, invalid
 * UTF-8, trailing commas and nesting past kMaxDepth. It reports a repeated key only along the key
 * paths the caller says it reads. Typed field accessors refuse values of the wrong kind, and
 * dump_compact writes keys in byte order.
 */
#include "swl_sync/json.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "swl_sync/text.hpp"

namespace json = swl_sync::json;

namespace {

TEST(StrictJson, RejectsWhatALenientReaderWouldAccept) {
  using namespace std::string_literals;
  // The s suffix keeps the embedded NUL bytes in the strings, so the parser sees the whole text
  // rather than stopping at the NUL.
  const std::vector<std::string> bad = {
      "",
      "[",
      R"({"a":1} x)",
      R"({"a":1}{})",
      "{\"a\":1}\0 junk"s,  // a NUL byte must not end the text early
      "{\"a\":1}\0"s,
      "{\"a\":\"\xFF\"}",
      "{\"a\":1}\xC3",
      R"({"a":1,})",
  };
  for (const auto& text : bad) EXPECT_FALSE(json::parse(text).has_value()) << text;
}

TEST(StrictJson, AcceptsEqualKeysInSeparateObjectsAndTrailingWhitespace) {
  auto v = json::parse(" [{\"k\":1},{\"k\":2}] \n");
  ASSERT_TRUE(v.has_value()) << v.error();
  EXPECT_EQ((*v)[1]["k"], 2);
}

TEST(StrictJson, ARepeatedKeyFailsOnlyAmongTheKeysRead) {
  struct Case {
    const char* text;
    std::vector<std::string_view> read;
    bool fails;
  };
  // Read paths join keys with "/" and use "*" for any key or array element. A repeat fails only
  // when the path to the repeated key matches a listed path. For example, "future/pc" does not
  // match "pc", so that repeat is allowed.
  const std::vector<Case> cases = {
      {R"({"pc":"a","pc":"b"})", {"pc"}, true},
      {R"({"pc":"a","pc":"b"})", {}, false},
      {R"({"pc":"a","future":1,"future":2})", {"pc"}, false},
      {R"({"pc":"a","future":{"a":1,"a":2}})", {"pc"}, false},
      {R"({"pc":"a","future":{"pc":1,"pc":2}})", {"pc"}, false},  // the same name, but not where it is read
      {R"({"refused":{"/r":{"who":"a","who":"b"}}})", {"refused", "refused/*", "refused/*/who"}, true},
      {R"({"refused":{"/r":{"note":1,"note":2}}})", {"refused", "refused/*", "refused/*/who"}, false},
      {R"({"refused":{"/r":{},"/r":{}}})", {"refused", "refused/*"}, true},
      {R"({"characters":[{"game":"a"},{"game":"b","game":"c"}]})", {"characters", "characters/*/game"}, true},
      {R"({"characters":[{"game":"a","meta":{"x":1,"x":2}}]})", {"characters", "characters/*/game"}, false},
      {R"([{"k":1},{"k":2}])", {"*/k"}, false},  // equal keys in two objects are no repeat
  };
  for (const auto& c : cases) {
    const auto got = json::parse(c.text, c.read);
    // Each failure message reports how many read paths were given.
    EXPECT_EQ(!got.has_value(), c.fails) << c.text << " reading " << c.read.size() << " keys";
  }
  // The last of two equal keys that nobody reads is the one kept.
  EXPECT_EQ(json::parse(R"({"x":{"a":1,"a":2}})").value()["x"]["a"], 2);
}

TEST(StrictJson, RepeatedKeyErrorNamesTheKey) {
  constexpr std::string_view read[] = {"pc"};
  auto v = json::parse(R"({"pc":"a","pc":"b"})", read);
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error(), "duplicate field `pc`");
}

// Wraps inner in depth copies of open and close, giving exactly depth levels of nesting.
std::string nested(std::size_t depth, char open, std::string_view inner, char close) {
  return std::string(depth, open) + std::string(inner) + std::string(depth, close);
}

TEST(StrictJson, NestingIsLimited) {
  const std::string too_deep = "JSON nested deeper than " + std::to_string(json::kMaxDepth) + " levels";
  const std::size_t limit = json::kMaxDepth;
  // Exactly kMaxDepth levels parse, and one more fails with the depth message.
  EXPECT_TRUE(json::parse(nested(limit, '[', "1", ']')).has_value());
  EXPECT_EQ(json::parse(nested(limit + 1, '[', "1", ']')).error(), too_deep);
  std::string objects = "1";
  // Builds kMaxDepth nested objects, so wrapping them in one array passes the limit.
  for (std::size_t i = 0; i < limit; ++i) objects = R"({"k":)" + objects + "}";
  EXPECT_TRUE(json::parse(objects).has_value());
  EXPECT_EQ(json::parse("[" + objects + "]").error(), too_deep);
  // Deep enough to break a recursive writer, and unbalanced too: refused
  // before the end is reached.
  EXPECT_EQ(json::parse(nested(100000, '[', "", ']')).error(), too_deep);
  EXPECT_EQ(json::parse(std::string(100000, '[')).error(), too_deep);
}

TEST(StrictJson, ErrorTextsAreUtf8EvenWhenTheyQuoteTheText) {
  for (const std::string text : {"[1,\xC3\xA9]", "{\"\xC3\xA9\":tru\xC3\xA9}", "[\"a\",\xF0\x9F\x90\x89]",
                                 "\xE2\x82\xAC"}) {
    // Each text has multi-byte characters where parsing fails, so an error that quotes bytes from
    // the text must not cut a character in half.
    const auto got = json::parse(text);
    ASSERT_FALSE(got.has_value()) << text;
    EXPECT_TRUE(swl_sync::text::utf8_valid(got.error())) << got.error();
  }
}

TEST(StrictJson, TypedFieldsRefuseLookalikes) {
  auto v = json::parse(R"({"n":5,"f":5.0,"neg":-1,"big":18446744073709551615,"s":"t","b":true,"z":null})");
  ASSERT_TRUE(v.has_value());
  // req_u64 accepts only an integer token in range, refusing 5.0 and -1 while taking the 64-bit
  // maximum. req_i64 takes -1 but refuses that maximum.
  EXPECT_EQ(json::req_u64(*v, "n").value(), 5u);
  EXPECT_FALSE(json::req_u64(*v, "f").has_value());
  EXPECT_FALSE(json::req_u64(*v, "neg").has_value());
  EXPECT_EQ(json::req_u64(*v, "big").value(), 18446744073709551615ull);
  EXPECT_EQ(json::req_i64(*v, "neg").value(), -1);
  EXPECT_FALSE(json::req_i64(*v, "big").has_value());
  EXPECT_FALSE(json::req_i64(*v, "f").has_value());
  EXPECT_FALSE(json::req_text(*v, "n").has_value());
  EXPECT_FALSE(json::req_bool(*v, "s").has_value());
  EXPECT_TRUE(json::req_bool(*v, "b").value());
  // Null reads as absent for optional members and as missing for required ones.
  EXPECT_EQ(json::opt_text(*v, "z").value(), std::nullopt);
  EXPECT_EQ(json::opt_u64(*v, "nothing").value(), std::nullopt);
  EXPECT_FALSE(json::req_text(*v, "z").has_value());
  EXPECT_FALSE(json::opt_text(*v, "n").has_value());
  // Missing-field errors name the field in backticks, in the same form as the repeated-key error.
  EXPECT_EQ(json::req_text(*v, "missing").error(), "missing field `missing`");
}

TEST(StrictJson, CompactDumpSortsKeysAndKeepsNonAscii) {
  json::Value v = {{"zeta", 1}, {"Alpha", "\xC3\xA9/"}, {"alpha", nullptr}};
  // Keys sort by bytes, so Alpha precedes alpha precedes zeta. The non-ASCII bytes and "/" are
  // written without escaping.
  EXPECT_EQ(json::dump_compact(v), "{\"Alpha\":\"\xC3\xA9/\",\"alpha\":null,\"zeta\":1}");
}

}  // namespace
