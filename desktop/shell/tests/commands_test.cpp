/*
 * Tests the command table. Commands are registered through now, thread and task with declared
 * argument names and types. Decoding checks a JSON argument object against those declarations and
 * keeps the typed values, or gives an error text. Reading a value under the wrong type or name
 * ends the program. JSON answers keep the key order they were built in.
 */
#include "stridewell_shell/commands.hpp"

#include <gtest/gtest.h>

namespace {

namespace json = swl_sync::json;
using stridewell_shell::ArgType;
using stridewell_shell::CommandTable;

// value() on the parse result means a malformed literal in a test case stops the test with an
// exception instead of passing quietly.
json::Value parse(std::string_view text) { return json::parse(text).value(); }

// One command of each kind, covering Text, Boolean and two Int64 arguments; the handlers do
// nothing.
CommandTable table() {
  CommandTable t;
  t.now("link", {{"name", ArgType::Text}}, [](auto&, auto&) { return stridewell_shell::Json::null(); })
      .thread("set_paused", {{"paused", ArgType::Boolean}}, [](auto&, auto&) {})
      .task("restore", {{"id", ArgType::Int64}, {"version", ArgType::Int64}},
            [](auto&, auto&) { return stridewell_shell::Json::null(); });
  return t;
}

TEST(ArgumentDecoding, AcceptsExactlyTheDeclaredTypes) {
  const CommandTable t = table();
  struct Case {
    std::string_view command;
    std::string_view args;
    bool accepted;
  };
  const Case cases[] = {
      {"link", R"({"name":"Desk"})", true},
      {"link", R"({"name":"Desk","extra":[1]})", true},  // unknown members are ignored
      {"link", R"({})", false},
      {"link", R"({"name":null})", false},
      {"link", R"({"name":5})", false},
      {"set_paused", R"({"paused":false})", true},
      {"set_paused", R"({"paused":"true"})", false},
      {"set_paused", R"({"paused":1})", false},
      {"restore", R"({"id":9223372036854775807,"version":-3})", true},
      {"restore", R"({"id":1.5,"version":1})", false},
      {"restore", R"({"id":1.0,"version":1})", false},                  // a float literal, even a whole one
      {"restore", R"({"id":9223372036854775808,"version":1})", false},  // beyond 64 bits
      {"restore", R"({"id":1e19,"version":1})", false},
      {"restore", R"({"id":"1","version":1})", false},
      {"restore", R"({"id":1})", false},
      {"restore", R"([1,2])", false},
  };
  for (const auto& c : cases) {
    const auto* command = t.find(c.command);
    ASSERT_NE(command, nullptr);
    EXPECT_EQ(stridewell_shell::decode_args(*command, parse(c.args)).has_value(), c.accepted)
        << c.command << " " << c.args;
  }
}

// Error texts name the command in backticks, followed by either the missing field or the field
// with the wrong type.
TEST(ArgumentDecoding, DecodedValuesAndErrorTexts) {
  const CommandTable t = table();
  const auto args = stridewell_shell::decode_args(*t.find("restore"), parse(R"({"id":-7,"version":42})"));
  ASSERT_TRUE(args.has_value());
  EXPECT_EQ(args->int64("id"), -7);
  EXPECT_EQ(args->int64("version"), 42);

  EXPECT_EQ(stridewell_shell::decode_args(*t.find("set_paused"), parse("{}")).error(),
            "invalid args for command `set_paused`: missing field `paused`");
  EXPECT_EQ(stridewell_shell::decode_args(*t.find("link"), parse(R"({"name":true})")).error(),
            "invalid args for command `link`: invalid type for `name`: expected a string");
}

// These are death tests: the decoded args remember each declared type, and a read under another
// type or an undeclared name aborts with the quoted message.
TEST(ArgumentDecoding, ReadingAnArgumentAsItWasNotDeclaredEndsTheProgram) {
  const CommandTable t = table();
  const auto args = stridewell_shell::decode_args(*t.find("set_paused"), parse(R"({"paused":true})"));
  ASSERT_TRUE(args.has_value());
  EXPECT_TRUE(args->boolean("paused"));
  EXPECT_DEATH((void)args->text("paused"), "`paused` was read as another type");
  EXPECT_DEATH((void)args->boolean("on"), "`on` was not declared");
}

// A repeated name makes the table keep an error naming the command. A dotted name also gives an
// error, and that command cannot then be found.
TEST(CommandRegistration, RepeatedOrDottedNamesAreErrors) {
  const auto nothing = [](auto&, auto&) { return stridewell_shell::Json::null(); };
  CommandTable twice;
  twice.now("status", {}, nothing).now("status", {}, nothing);
  EXPECT_EQ(twice.error(), "command `status` is registered twice");

  CommandTable dotted;
  dotted.now("event.listen", {}, nothing);
  EXPECT_NE(dotted.error(), "");
  EXPECT_EQ(dotted.find("event.listen"), nullptr);

  EXPECT_EQ(table().error(), "");
  EXPECT_EQ(table().find("nothing"), nullptr);
}

// Json::of writes the members in the order they were inserted into json::Ordered, not sorted, and
// Json::null() is the text "null".
TEST(JsonAnswers, KeepTheProgramsKeyOrder) {
  json::Ordered status;
  status["linkedTo"] = nullptr;
  status["pc"] = "x";
  status["version"] = "0.1.18";
  EXPECT_EQ(stridewell_shell::Json::of(status).text, R"({"linkedTo":null,"pc":"x","version":"0.1.18"})");
  EXPECT_EQ(stridewell_shell::Json::null().text, "null");
}

}  // namespace
