#include "swl_sync/state.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "temp_dir.hpp"

namespace state = swl_sync::state;
using swl_sync::IoKind;
using swl_test::ScopedEnv;
using swl_test::TempDir;

namespace {

constexpr const char* kDefaultText =
    "{\n"
    "  \"pc\": null,\n"
    "  \"battletag\": null,\n"
    "  \"picked\": [],\n"
    "  \"uploaded\": {},\n"
    "  \"refused\": {}\n"
    "}";

TEST(DataDir, FollowsXdgThenHomeThenTheCurrentFolder) {
  struct Case {
    std::optional<std::string> xdg;
    std::optional<std::string> home;
    std::string expected;
  };
  // Without $HOME the password database names the home directory.
  const passwd* pw = ::getpwuid(::getuid());
  ASSERT_NE(pw, nullptr);
  const std::string from_passwd = std::string(pw->pw_dir) + "/.local/share/Stridewell";
  const std::vector<Case> cases = {
      {"/xdg", "/home/p", "/xdg/Stridewell"},
      {"relative/xdg", "/home/p", "/home/p/.local/share/Stridewell"},
      {"", "/home/p", "/home/p/.local/share/Stridewell"},
      {std::nullopt, "/home/p", "/home/p/.local/share/Stridewell"},
      {"/xdg", std::nullopt, "/xdg/Stridewell"},
      {std::nullopt, std::nullopt, from_passwd},
      {"relative/xdg", "", from_passwd},
  };
  for (const auto& c : cases) {
    ScopedEnv xdg("XDG_DATA_HOME", c.xdg);
    ScopedEnv home("HOME", c.home);
    EXPECT_EQ(state::data_dir(), std::filesystem::path(c.expected));
  }
}

TEST(DataDir, ComputingItCreatesNothing) {
  TempDir dir;
  ScopedEnv xdg("XDG_DATA_HOME", dir.path().string());
  EXPECT_EQ(state::data_dir(), dir / "Stridewell");
  EXPECT_FALSE(std::filesystem::exists(dir / "Stridewell"));
}

TEST(StateFile, DefaultStateIsSevenLinesWithoutFinalLineBreak) {
  TempDir dir;
  const auto path = dir / "deep" / "er" / "state.json";  // missing folders get created
  ASSERT_TRUE(state::State{}.save(path).has_value());
  EXPECT_EQ(swl_test::read(path).value(), kDefaultText);
}

TEST(StateFile, FilledStateHasKeysInOrderAndMapsInPathOrder) {
  state::State s;
  s.pc = "Desk \"1\"";
  s.battletag = "Player#1234";
  s.picked = {"/z/wow", "/a/wow"};
  s.uploaded = {{"/a b/x", "ff"}, {"/a/x", "ee"}};
  s.refused = {{"/a/r\tx", {"00", "Ana-Realm", "Too big to back up"}}};
  const std::string expected =
      "{\n"
      "  \"pc\": \"Desk \\\"1\\\"\",\n"
      "  \"battletag\": \"Player#1234\",\n"
      "  \"picked\": [\n"
      "    \"/z/wow\",\n"
      "    \"/a/wow\"\n"
      "  ],\n"
      "  \"uploaded\": {\n"
      "    \"/a/x\": \"ee\",\n"
      "    \"/a b/x\": \"ff\"\n"
      "  },\n"
      "  \"refused\": {\n"
      "    \"/a/r\\tx\": {\n"
      "      \"fingerprint\": \"00\",\n"
      "      \"who\": \"Ana-Realm\",\n"
      "      \"why\": \"Too big to back up\"\n"
      "    }\n"
      "  }\n"
      "}";
  EXPECT_EQ(state::to_json(s).value(), expected);

  TempDir dir;
  ASSERT_TRUE(s.save(dir / "state.json").has_value());
  EXPECT_EQ(state::State::load(dir / "state.json").value(), s);
}

TEST(StateFile, ControlCharactersUseShortFormsOrLowerCaseHex) {
  state::State s;
  s.pc = "a\x01\x1f\b\f\n\r/\xC3\xA9";
  EXPECT_NE(state::to_json(s).value().find(R"("a\u0001\u001f\b\f\n\r/)" "\xC3\xA9\""), std::string::npos);
}

// The text is written by hand for speed; a JSON writer is the yardstick for
// every byte value in every kind of string the file holds.
TEST(StateFile, TextIsWhatAJsonWriterGivesForEveryByteAndManyEntries) {
  std::string every_byte;
  for (int c = 0; c < 0x80; ++c) every_byte += static_cast<char>(c);
  every_byte += "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
  state::State s;
  s.pc = every_byte;
  s.battletag = "";
  // Long runs of plain text before a byte that needs care, at every offset
  // within the blocks the text is scanned in.
  s.picked = {"/p/" + every_byte.substr(1), "/q"};
  for (std::size_t at = 0; at < 40; ++at) {
    for (const std::string odd : {"\"", "\\", "\x7f", "\x1f", "\xC3\xA9"}) {
      s.picked.push_back("/games/" + std::string(at, 'w') + odd + std::string(20, 'x'));
    }
  }
  s.refused = {{"/r/" + every_byte.substr(1), {every_byte, every_byte, every_byte}},
               {"/r/2", {"", "\"", "\\"}}};
  for (int i = 0; i < 300; ++i) {
    s.uploaded.emplace("/wow/WTF/Account/A/Realm " + std::to_string(i) + "/C/SavedVariables/Stridewell.lua",
                       std::string(64, static_cast<char>('a' + i % 6)));
  }

  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  doc["pc"] = *s.pc;
  doc["battletag"] = *s.battletag;
  doc["picked"] = nlohmann::ordered_json::array();
  for (const auto& p : s.picked) doc["picked"].push_back(p.native());
  doc["uploaded"] = nlohmann::ordered_json::object();
  for (const auto& [p, fp] : s.uploaded) doc["uploaded"][p.native()] = fp;
  doc["refused"] = nlohmann::ordered_json::object();
  for (const auto& [p, r] : s.refused) {
    doc["refused"][p.native()] = {{"fingerprint", r.fingerprint}, {"who", r.who}, {"why", r.why}};
  }
  EXPECT_EQ(state::to_json(s).value(), doc.dump(2));

  state::State absent_names = s;
  absent_names.pc.reset();
  absent_names.battletag.reset();
  doc["pc"] = nullptr;
  doc["battletag"] = nullptr;
  EXPECT_EQ(state::to_json(absent_names).value(), doc.dump(2));
}

TEST(StateFile, LoadTable) {
  struct Case {
    std::string name;
    std::string text;
    std::optional<state::State> expected;  // nullopt: invalid data
  };
  state::State only_pc;
  only_pc.pc = "Desk";
  state::State full;
  full.battletag = "B#1";
  full.picked = {"/p"};
  full.uploaded = {{"/u", "aa"}};
  full.refused = {{"/r", {"f", "w", "y"}}};
  const std::vector<Case> cases = {
      {"only pc", R"({"pc":"Desk"})", only_pc},
      {"extra key ignored", R"({"pc":"Desk","colour":[1,2]})", only_pc},
      {"nulls are absent", R"({"pc":"Desk","battletag":null})", only_pc},
      {"whitespace", " \n{ \"pc\" : \"Desk\" }\n ", only_pc},
      {"extra key in record",
       R"({"battletag":"B#1","picked":["/p"],"uploaded":{"/u":"aa"},"refused":{"/r":{"fingerprint":"f","who":"w","why":"y","x":1}}})",
       full},
      {"repeats inside an ignored key", R"({"pc":"Desk","future":{"a":1,"a":2}})", only_pc},
      {"an ignored key twice", R"({"future":1,"pc":"Desk","future":2})", only_pc},
      {"an ignored record key twice",
       R"({"battletag":"B#1","picked":["/p"],"uploaded":{"/u":"aa"},"refused":{"/r":{"fingerprint":"f","who":"w","why":"y","x":1,"x":2}}})",
       full},
      {"empty", "", std::nullopt},
      {"open bracket", "[", std::nullopt},
      {"array", "[]", std::nullopt},
      {"pc twice", R"({"pc":"a","pc":"b"})", std::nullopt},
      {"pc a number", R"({"pc":1})", std::nullopt},
      {"picked not strings", R"({"picked":[1]})", std::nullopt},
      {"picked an object", R"({"picked":{}})", std::nullopt},
      {"uploaded not strings", R"({"uploaded":{"/u":1}})", std::nullopt},
      {"refused not objects", R"({"refused":{"/r":"x"}})", std::nullopt},
      {"record lacks why", R"({"refused":{"/r":{"fingerprint":"f","who":"w"}}})", std::nullopt},
      {"record key twice", R"({"refused":{"/r":{"fingerprint":"f","who":"w","why":"y","who":"v"}}})", std::nullopt},
      {"picked twice", R"({"picked":[],"picked":["/p"]})", std::nullopt},
      {"an uploaded path twice", R"({"uploaded":{"/u":"aa","/u":"bb"}})", std::nullopt},
      {"a refused path twice",
       R"({"refused":{"/r":{"fingerprint":"f","who":"w","why":"y"},"/r":{"fingerprint":"g","who":"w","why":"y"}}})",
       std::nullopt},
      {"nested too deep", R"({"pc":"Desk","future":)" + std::string(300, '[') + std::string(300, ']') + "}",
       std::nullopt},
      {"trailing text", R"({"pc":"Desk"} x)", std::nullopt},
      {"text after a NUL byte", std::string(R"({"pc":"Desk"})") + std::string("\0{}", 3), std::nullopt},
      {"not utf-8", "{\"pc\":\"\xFF\"}", std::nullopt},
  };
  for (const auto& c : cases) {
    TempDir dir;
    swl_test::write(dir / "state.json", c.text);
    auto loaded = state::State::load(dir / "state.json");
    if (c.expected) {
      ASSERT_TRUE(loaded.has_value()) << c.name << ": " << loaded.error().message;
      EXPECT_EQ(*loaded, *c.expected) << c.name;
    } else {
      ASSERT_FALSE(loaded.has_value()) << c.name;
      EXPECT_EQ(loaded.error().kind, IoKind::InvalidData) << c.name;
    }
  }
}

TEST(StateFile, MissingFileGivesDefaultAndOtherReadFailuresKeepTheirKind) {
  TempDir dir;
  EXPECT_EQ(state::State::load(dir / "state.json").value(), state::State{});
  // A folder where the file should be is a read failure, not damage: the
  // application would otherwise set a healthy state aside.
  std::filesystem::create_directory(dir / "folder.json");
  auto loaded = state::State::load(dir / "folder.json");
  ASSERT_FALSE(loaded.has_value());
  EXPECT_NE(loaded.error().kind, IoKind::InvalidData);
}

TEST(StateFile, FailedSaveLeavesTheOldFileByteIdentical) {
  TempDir dir;
  const auto path = dir / "state.json";
  state::State good;
  good.pc = "Desk";
  ASSERT_TRUE(good.save(path).has_value());
  const auto before = swl_test::read(path).value();

  // Paths and texts that are not UTF-8 cannot be written.
  std::vector<state::State> bad(5, good);
  bad[0].picked = {std::filesystem::path("/games/\xFF")};
  bad[1].uploaded = {{"/u\xFF", "aa"}};
  bad[2].battletag = "B#\xFF";
  bad[3].uploaded = {{"/u", "a\xC3"}};
  bad[4].refused = {{"/r", {"f", "\xED\xA0\x80", "y"}}};
  for (std::size_t i = 0; i < bad.size(); ++i) {
    auto saved = bad[i].save(path);
    ASSERT_FALSE(saved.has_value()) << i;
    if (i < 2) {
      EXPECT_EQ(saved.error().message, "path contains invalid UTF-8 characters") << i;
    }
    EXPECT_EQ(saved.error().kind, IoKind::Other) << i;
    EXPECT_EQ(swl_test::read(path).value(), before) << i;
  }

  // A folder in the way of the temporary file makes the write itself fail.
  std::filesystem::create_directory(dir / "state.tmp");
  EXPECT_FALSE(good.save(path).has_value());
  EXPECT_EQ(swl_test::read(path).value(), before);
}

TEST(StateFile, StaleTemporaryFileIsEmptiedAndReused) {
  TempDir dir;
  swl_test::write(dir / "state.tmp", std::string(4096, 'x'));
  ASSERT_TRUE(state::State{}.save(dir / "state.json").has_value());
  EXPECT_EQ(swl_test::read(dir / "state.json").value(), kDefaultText);
  EXPECT_FALSE(std::filesystem::exists(dir / "state.tmp"));
}

TEST(StateFile, ALinkPlantedAtTheTemporaryNameIsNotFollowed) {
  TempDir dir;
  swl_test::write(dir / "elsewhere", "the user's own");
  std::filesystem::create_symlink(dir / "elsewhere", dir / "state.tmp");
  ASSERT_TRUE(state::State{}.save(dir / "state.json").has_value());
  EXPECT_EQ(swl_test::read(dir / "elsewhere").value(), "the user's own");
  EXPECT_FALSE(std::filesystem::is_symlink(dir / "state.json"));
  EXPECT_EQ(swl_test::read(dir / "state.json").value(), kDefaultText);
}

TEST(TokenFile, ReadsTrimmedAndTreatsBlankOrBadFilesAsNoToken) {
  struct Case {
    std::optional<std::string> content;  // nullopt: no file
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"tok\n", "tok"},
      {"  tok \r\n", "tok"},
      {" \n \n", std::nullopt},
      {"", std::nullopt},
      {"\xFFtok", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    TempDir dir;
    if (c.content) swl_test::write(dir / "token", *c.content);
    EXPECT_EQ((state::TokenFile{dir / "token"}.get()), c.expected);
  }
}

TEST(TokenFile, SetWritesExactBytesWithOwnerOnlyModeEvenUnderUmaskZero) {
  TempDir dir;
  const auto old_mask = ::umask(0);
  const state::TokenFile token{dir / "data" / "token"};
  auto set = token.set("secret value");
  ::umask(old_mask);
  ASSERT_TRUE(set.has_value()) << set.error();
  EXPECT_EQ(swl_test::read(dir / "data" / "token").value(), "secret value");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "data" / "token").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(token.get(), "secret value");
}

TEST(TokenFile, StaleTemporaryFileOrLinkIsReplacedNotFollowed) {
  TempDir dir;
  const state::TokenFile token{dir / "token"};
  swl_test::write(dir / "token.tmp", "old junk that is longer");
  ASSERT_TRUE(token.set("t1").has_value());
  EXPECT_EQ(swl_test::read(dir / "token").value(), "t1");

  // A planted link must not carry the token anywhere else.
  swl_test::write(dir / "elsewhere", "untouched");
  std::filesystem::create_symlink(dir / "elsewhere", dir / "token.tmp");
  ASSERT_TRUE(token.set("t2").has_value());
  EXPECT_EQ(swl_test::read(dir / "token").value(), "t2");
  EXPECT_EQ(swl_test::read(dir / "elsewhere").value(), "untouched");
  EXPECT_FALSE(std::filesystem::is_symlink(dir / "token"));
}

TEST(TokenFile, FailuresReturnTheSystemTextAndLeaveTheTokenAlone) {
  TempDir dir;
  // A file where the data folder should be.
  swl_test::write(dir / "blocked", "");
  auto set = state::TokenFile{dir / "blocked" / "token"}.set("t");
  ASSERT_FALSE(set.has_value());
  EXPECT_FALSE(set.error().empty());

  // A folder where the token should be: the rename fails, nothing changes.
  std::filesystem::create_directories(dir / "token" / "inside");
  EXPECT_FALSE(state::TokenFile{dir / "token"}.set("t").has_value());
  EXPECT_TRUE(std::filesystem::is_directory(dir / "token"));
  EXPECT_FALSE(state::TokenFile{dir / "token"}.clear().has_value());
}

TEST(TokenFile, ClearRemovesTheFileAndAMissingFileIsSuccess) {
  TempDir dir;
  const state::TokenFile token{dir / "token"};
  EXPECT_TRUE(token.clear().has_value());
  ASSERT_TRUE(token.set("t").has_value());
  EXPECT_TRUE(token.clear().has_value());
  EXPECT_FALSE(std::filesystem::exists(dir / "token"));
  EXPECT_EQ(token.get(), std::nullopt);
}

}  // namespace
