#include "swl_sync/json.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace json = swl_sync::json;

namespace {

TEST(StrictJson, RejectsWhatALenientReaderWouldAccept) {
  using namespace std::string_literals;
  const std::vector<std::string> bad = {
      "",
      "[",
      R"({"a":1,"a":2})",
      R"({"x":{"a":1,"a":2}})",
      R"([{"k":1},{"k":2,"k":3}])",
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

TEST(StrictJson, RepeatedKeyErrorNamesTheKey) {
  auto v = json::parse(R"({"pc":"a","pc":"b"})");
  ASSERT_FALSE(v.has_value());
  EXPECT_NE(v.error().find("pc"), std::string::npos);
}

TEST(StrictJson, TypedFieldsRefuseLookalikes) {
  auto v = json::parse(R"({"n":5,"f":5.0,"neg":-1,"big":18446744073709551615,"s":"t","b":true,"z":null})");
  ASSERT_TRUE(v.has_value());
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
  EXPECT_EQ(json::req_text(*v, "missing").error(), "missing field `missing`");
}

TEST(StrictJson, CompactDumpSortsKeysAndKeepsNonAscii) {
  json::Value v = {{"zeta", 1}, {"Alpha", "\xC3\xA9/"}, {"alpha", nullptr}};
  EXPECT_EQ(json::dump_compact(v), "{\"Alpha\":\"\xC3\xA9/\",\"alpha\":null,\"zeta\":1}");
}

}  // namespace
