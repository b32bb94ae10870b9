#include "swl_sync/sync.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "game_tree.hpp"
#include "temp_dir.hpp"

// Inside the module's namespace: `sync` alone would name POSIX sync().
namespace swl_sync::sync {
namespace {

using namespace std::string_literals;

TEST(Key, JoinsNameAndRealmWithAHyphen) {
  EXPECT_EQ(key("Ana", "Argent Dawn"), "Ana-Argent Dawn");
  EXPECT_EQ(key("Zoë", "Kul Tiras-EU"), "Zoë-Kul Tiras-EU");
}

TEST(Fingerprint, IsLowerCaseHexSha256) {
  EXPECT_EQ(fingerprint(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(fingerprint("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(fingerprint("a\0b"s), fingerprint("a\0b"s));
  EXPECT_NE(fingerprint("a\0b"s), fingerprint("a"));
}

TEST(RosterKeyReader, FollowsTheByteRules) {
  struct Case {
    const char* what;
    std::string saved;
    std::optional<RosterKey> expected;
  };
  const std::vector<Case> cases = {
      {"plain", "Stridewell = {\n  [\"rosterKey\"] = \"Ana-Argent Dawn\",\n}\n", RosterKey{"Ana", "Argent Dawn"}},
      {"realm keeps spaces and later hyphens", R"(["rosterKey"] = "Ana-Argent Dawn-EU")",
       RosterKey{"Ana", "Argent Dawn-EU"}},
      {"escaped quote stays in the name", R"(["rosterKey"] = "An\"a-Realm")", RosterKey{"An\"a", "Realm"}},
      {"escaped backslash", R"(["rosterKey"] = "A\\b-Realm")", RosterKey{"A\\b", "Realm"}},
      {"escapes are not interpreted", R"(["rosterKey"] = "A\nb-Realm")", RosterKey{"Anb", "Realm"}},
      {"escaped line feed is kept", "[\"rosterKey\"] = \"A\\\nb-Realm\"", RosterKey{"A\nb", "Realm"}},
      {"escaped hyphen still splits", R"(["rosterKey"] = "Ana\-Realm")", RosterKey{"Ana", "Realm"}},
      {"end of text ends the value", R"(["rosterKey"] = "Ana-Realm)", RosterKey{"Ana", "Realm"}},
      {"UTF-8 name", R"(["rosterKey"] = "Zoë-Kazzak")", RosterKey{"Zoë", "Kazzak"}},
      {"later line ignored", "[\"rosterKey\"] = \"Ana-One\"\n[\"rosterKey\"] = \"Bob-Two\"\n",
       RosterKey{"Ana", "One"}},
      {"search needs the quote", "[\"rosterKey\"] = nil,\n[\"rosterKey\"] = \"Bob-Two\"\n", RosterKey{"Bob", "Two"}},
      {"line feed breaks the value", "[\"rosterKey\"] = \"Ana-Re\nalm\"", std::nullopt},
      {"carriage return breaks the value", "[\"rosterKey\"] = \"Ana-Re\ralm\"", std::nullopt},
      {"broken first value wins over a later good one", "[\"rosterKey\"] = \"Ana\n[\"rosterKey\"] = \"Bob-Two\"",
       std::nullopt},
      {"backslash at the very end", R"(["rosterKey"] = "Ana-Realm\)", std::nullopt},
      {"no hyphen", R"(["rosterKey"] = "AnaRealm")", std::nullopt},
      {"empty name", R"(["rosterKey"] = "-Realm")", std::nullopt},
      {"empty realm", R"(["rosterKey"] = "Ana-")", std::nullopt},
      {"empty value", R"(["rosterKey"] = "")", std::nullopt},
      {"not UTF-8", "[\"rosterKey\"] = \"An\xff-Realm\"", std::nullopt},
      {"escaped byte makes it not UTF-8", "[\"rosterKey\"] = \"An\\\xc3-Realm\"", std::nullopt},
      {"no spaces around the equals sign", R"(["rosterKey"]="Ana-Realm")", std::nullopt},
      {"two spaces", R"(["rosterKey"] =  "Ana-Realm")", std::nullopt},
      {"other case", R"(["RosterKey"] = "Ana-Realm")", std::nullopt},
      {"empty text", "", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(roster_key(c.saved), c.expected) << c.what;
  }
}

TEST(SyncedVersionReader, ReadsTheDigitsAfterTheFirstMarker) {
  struct Case {
    std::string saved;
    std::optional<std::int64_t> expected;
  };
  const std::vector<Case> cases = {
      {"[\"syncedVersion\"] = 42,\n", 42},
      {"[\"syncedVersion\"] = 0", 0},
      {"[\"syncedVersion\"] = 007", 7},
      {"[\"syncedVersion\"] = 12abc", 12},
      {"[\"syncedVersion\"] = 9223372036854775807", INT64_MAX},
      {"[\"syncedVersion\"] = 9223372036854775808", std::nullopt},
      {"[\"syncedVersion\"] = 99999999999999999999999", std::nullopt},
      {"[\"syncedVersion\"] = -5", std::nullopt},
      {"[\"syncedVersion\"] = +5", std::nullopt},
      {"[\"syncedVersion\"] =  5", std::nullopt},
      {"[\"syncedVersion\"]= 5", std::nullopt},
      {"[\"syncedVersion\"] = ", std::nullopt},
      {"[\"syncedVersion\"] = nil,\n[\"syncedVersion\"] = 5", std::nullopt},
      {"[\"syncedVersion\"] = 3,\n[\"syncedVersion\"] = 5", 3},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(synced_version(c.saved), c.expected) << c.saved;
  }
}

TEST(TestJourneyRule, NeedsATestFolderAndOnlyTimestampsBeforeTheCutOff) {
  struct Case {
    std::string folder;
    std::string saved;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"_forever_", "t = 1700000000", true},
      {"_classic_beta_", "t = 1700000000", true},
      {"_forever_", "t = 1793815199", true},
      {"_forever_", "a = 1700000000, b = 1793815200", false},
      {"_forever_", "a = 1793815200, b = 1700000000", false},
      {"_classic_", "t = 1700000000", false},
      {"_retail_", "t = 1700000000", false},
      {"_Forever_", "t = 1700000000", false},
      {"_forever_", "no numbers here", false},
      {"_forever_", "", false},
      {"_forever_", "t = 1700000000.25", true},
      {"_forever_", "t = 1700000000.1793815200", true},  // only the part before the first point
      {"_forever_", "t = 17000000001", false},           // eleven digits: no timestamp
      {"_forever_", "t = .1700000000", false},           // begins with a point: no timestamp
      {"_forever_", "t = 170000000", false},             // nine digits
      {"_forever_", "a-1700000000-b", true},             // any other byte separates runs
      {"_forever_", "t = 1700000000, big = 99999999999", true},
      {"_forever_", "0000000001", true},
      {"_forever_", "[\"syncedVersion\"] = 12, t = 1800000000", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(test_journey(c.folder, c.saved), c.expected) << c.folder << " " << c.saved;
  }
}

TEST(FolderName, TakesTheCharacterFolderUpToItsFirstHyphen) {
  struct Case {
    std::string path;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"/wow/_retail_/WTF/Account/ACC/Realm/Ana/SavedVariables/Stridewell.lua", "Ana"},
      {"/wow/_retail_/WTF/Account/ACC/Realm/Ana-Realm-EU/SavedVariables/Stridewell.lua", "Ana"},
      {"/wow//Ana//SavedVariables/Stridewell.lua", "Ana"},
      {"/wow/Zoë/SavedVariables/Stridewell.lua", "Zoë"},
      {"/wow/-Ana/SavedVariables/Stridewell.lua", "A character"},
      {"/wow/\xff\xfe/SavedVariables/Stridewell.lua", "A character"},
      {"Ana/SavedVariables/Stridewell.lua", "Ana"},
      {"SavedVariables/Stridewell.lua", "A character"},
      {"/SavedVariables/Stridewell.lua", "A character"},
      {"Stridewell.lua", "A character"},
      {"", "A character"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(folder_name(c.path), c.expected) << c.path;
  }
}

TEST(Games, ListsTheAddonFoldersOfEachPickedInstallInInstallOrder) {
  swl_test::TempDir dir;
  swl_test::ScopedEnv home("HOME", (dir / "home").string());  // no Wine prefixes there
  std::filesystem::create_directories(dir / "home");
  swl_test::GameTree second(dir / "second");
  second.with_addon("_retail_");
  second.with_addon("_classic_");
  second.flavour("_ptr_");  // no addon: not a game folder
  swl_test::GameTree first(dir / "first");
  first.with_addon("_retail_");

  state::State s;
  s.picked = {dir / "first", dir / "gone", dir / "second", dir / "first/"};
  const auto folders = games(s);
  const std::vector<GameFolder> expected = {
      {dir / "first" / "_retail_", "_retail_"},
      {dir / "second" / "_classic_", "_classic_"},
      {dir / "second" / "_retail_", "_retail_"},
  };
  EXPECT_EQ(folders, expected);
}

TEST(Watched, IsEachGameFoldersWtfFolderThatExists) {
  swl_test::TempDir dir;
  swl_test::GameTree game(dir / "wow");
  const auto with_wtf = game.with_addon("_retail_");
  std::filesystem::create_directories(with_wtf / "WTF");
  const auto without = game.with_addon("_classic_");
  const auto wtf_file = game.with_addon("_ptr_");
  swl_test::write(wtf_file / "WTF", "not a folder");
  const auto other = game.with_addon("_beta_");
  std::filesystem::create_directories(other / "WTF" / "Account");

  const std::vector<GameFolder> folders = {
      {other, "_beta_"}, {without, "_classic_"}, {wtf_file, "_ptr_"}, {with_wtf, "_retail_"}};
  EXPECT_EQ(watched(folders), (std::vector<std::filesystem::path>{other / "WTF", with_wtf / "WTF"}));
  EXPECT_TRUE(watched({}).empty());
}

}  // namespace
}  // namespace swl_sync::sync
