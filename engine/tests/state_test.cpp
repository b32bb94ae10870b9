/*
 * Tests the state kept on disk. data_dir resolves the folder from XDG_DATA_HOME, then HOME, then
 * the password database. State::save writes the exact text to_json gives, through a state.tmp file
 * beside the target, and State::load reads it back strictly. Saver remembers the text it last
 * wrote and, when told which path changed, splices that one entry in; every test compares its
 * result with a whole to_json. TokenFile keeps a token in an owner-only file.
 */
#include "swl_sync/state.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "temp_dir.hpp"

namespace state = swl_sync::state;
using swl_sync::IoKind;
using swl_test::ScopedEnv;
using swl_test::TempDir;

namespace {

// What a default State serializes to: absent names as null, an empty list and empty maps, and no
// line break after the closing brace.
constexpr const char* kDefaultText =
    "{\n"
    "  \"pc\": null,\n"
    "  \"battletag\": null,\n"
    "  \"picked\": [],\n"
    "  \"uploaded\": {},\n"
    "  \"refused\": {}\n"
    "}";

// XDG_DATA_HOME counts only when it is absolute. A relative or empty value falls through to HOME,
// and an empty HOME counts as missing, which leaves the password database.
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
    // Both variables are set for each case, with nullopt meaning unset.
    ScopedEnv xdg("XDG_DATA_HOME", c.xdg);
    ScopedEnv home("HOME", c.home);
    EXPECT_EQ(state::data_dir(), std::filesystem::path(c.expected));
  }
}

// data_dir only computes the path; save, as the next test shows, is what creates missing folders.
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

// Top-level keys keep a fixed order and picked keeps its list order. uploaded and refused come out
// in PathLess order, so "/a/x" precedes "/a b/x", and each refusal record lists fingerprint, who
// and why. The text then loads back to an equal State.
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
  // All 128 ASCII bytes, NUL and control bytes included, followed by some multi-byte UTF-8 text.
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
  // Three hundred uploads make a long map. Their realm numbers compare as text within a component,
  // so "Realm 10" sorts before "Realm 2".
  for (int i = 0; i < 300; ++i) {
    s.uploaded.emplace("/wow/WTF/Account/A/Realm " + std::to_string(i) + "/C/SavedVariables/Stridewell.lua",
                       std::string(64, static_cast<char>('a' + i % 6)));
  }

  // ordered_json keeps insertion order, and the maps are inserted in the State's own iteration
  // order. dump(2) is therefore the reference text for the fixed keys and the sorted paths.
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
  // Absent names must come out exactly as the writer's null.
  doc["pc"] = nullptr;
  doc["battletag"] = nullptr;
  EXPECT_EQ(state::to_json(absent_names).value(), doc.dump(2));
}

// Load ignores unknown keys, even repeated ones or ones holding repeats, treats null names as
// absent, and fills missing keys with defaults. It rejects, all as InvalidData: repeated known
// keys or paths, wrong types, a record missing a field, nesting 300 deep, text after the object
// (even after a NUL), and bytes that are not UTF-8.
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
  // A missing file is not an error: it loads as the default State.
  EXPECT_EQ(state::State::load(dir / "state.json").value(), state::State{});
  // A folder where the file should be is a read failure, not damage: the
  // application would otherwise set a healthy state aside.
  std::filesystem::create_directory(dir / "folder.json");
  auto loaded = state::State::load(dir / "folder.json");
  ASSERT_FALSE(loaded.has_value());
  EXPECT_NE(loaded.error().kind, IoKind::InvalidData);
}

// Each bad state differs from the saved one in a single string that is not UTF-8. The save must
// fail as IoKind::Other and leave the file untouched.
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
    // Only the two cases whose bad bytes sit in a path key check the message.
    if (i < 2) {
      EXPECT_EQ(saved.error().message, "path contains invalid UTF-8 characters") << i;
    }
    EXPECT_EQ(saved.error().kind, IoKind::Other) << i;
    EXPECT_EQ(swl_test::read(path).value(), before) << i;
  }

  // A folder in the way of the temporary file makes the write itself fail.
  std::filesystem::create_directory(dir / "state.tmp");
  // The temporary file for state.json is state.tmp in the same folder, so a folder there blocks
  // the write while the old text survives.
  EXPECT_FALSE(good.save(path).has_value());
  EXPECT_EQ(swl_test::read(path).value(), before);
}

// The leftover temporary file is longer than the new text, yet the result is exactly the default
// text, so it was emptied before reuse; it is gone after the save.
TEST(StateFile, StaleTemporaryFileIsEmptiedAndReused) {
  TempDir dir;
  swl_test::write(dir / "state.tmp", std::string(4096, 'x'));
  ASSERT_TRUE(state::State{}.save(dir / "state.json").has_value());
  EXPECT_EQ(swl_test::read(dir / "state.json").value(), kDefaultText);
  EXPECT_FALSE(std::filesystem::exists(dir / "state.tmp"));
}

// A link at the temporary name is replaced rather than written through: its target keeps its
// bytes, and state.json ends up a regular file.
TEST(StateFile, ALinkPlantedAtTheTemporaryNameIsNotFollowed) {
  TempDir dir;
  swl_test::write(dir / "elsewhere", "the user's own");
  std::filesystem::create_symlink(dir / "elsewhere", dir / "state.tmp");
  ASSERT_TRUE(state::State{}.save(dir / "state.json").has_value());
  EXPECT_EQ(swl_test::read(dir / "elsewhere").value(), "the user's own");
  EXPECT_FALSE(std::filesystem::is_symlink(dir / "state.json"));
  EXPECT_EQ(swl_test::read(dir / "state.json").value(), kDefaultText);
}

// ---- Saving one file's changes at a time ---------------------------------------

std::string fp(char c) { return std::string(64, c); }

// The saver's file after a change of `changed` must be what a whole save
// writes. Checked after each save: the file, and the text kept for the next.
void expect_whole(const state::Saver& saver, const state::State& s, const std::filesystem::path& path,
                  const std::string& what) {
  const auto whole = state::to_json(s);
  ASSERT_TRUE(whole.has_value()) << what;
  EXPECT_EQ(swl_test::read(path).value(), *whole) << what;
  EXPECT_EQ(saver.text(), *whole) << what;
}

// Each case saves whole, applies one change, then saves naming the changed path so the saver
// splices, and splices once more from that text. The changed path is placed first, last, between
// others or in an empty map, and is added, changed, repeated or removed. Other cases need escapes,
// sort by folders, carry a trailing slash, or touch refusals, names and picked folders as well.
TEST(StateSaver, ASplicedSaveIsTheWholeTextForEveryKindOfChange) {
  state::State two;  // two uploads, one refusal
  two.pc = "Desk";
  two.battletag = "B#1";
  two.picked = {"/games/wow"};
  two.uploaded = {{"/g/a/x", fp('1')}, {"/g/c/x", fp('3')}};
  two.refused = {{"/g/r/x", {fp('4'), "Ri-Realm", "Too big to back up"}}};
  state::State three = two;  // three uploads, two refusals
  three.uploaded["/g/b/x"] = fp('2');
  three.refused["/g/s/x"] = {fp('5'), "Si-Realm", "The server refused it: no"};
  state::State empty;
  empty.pc = "Desk";
  state::State one = empty;
  one.uploaded = {{"/g/a/x", fp('1')}};
  // "/a b/x" sorts after every path under "/a": the folder "a" comes before "a b".
  state::State spaced = two;
  spaced.uploaded = {{"/a/x", fp('1')}, {"/a/y", fp('2')}, {"/b/x", fp('3')}};
  const std::string odd = "/g/\"q\"\\\t\x01\xC3\xA9/x";  // a quote, a backslash, control bytes, é

  struct Case {
    std::string name;
    state::State before;
    std::function<void(state::State&)> change;
    std::filesystem::path changed;
  };
  const std::vector<Case> cases = {
      {"a new path between two", two, [](auto& s) { s.uploaded["/g/b/x"] = fp('9'); }, "/g/b/x"},
      {"a new first path", two, [](auto& s) { s.uploaded["/a/x"] = fp('9'); }, "/a/x"},
      {"a new last path", two, [](auto& s) { s.uploaded["/z/x"] = fp('9'); }, "/z/x"},
      {"the first path into an empty map", empty, [](auto& s) { s.uploaded["/g/a/x"] = fp('9'); }, "/g/a/x"},
      {"a changed fingerprint in the middle", three, [](auto& s) { s.uploaded["/g/b/x"] = fp('9'); }, "/g/b/x"},
      {"the first path changed", three, [](auto& s) { s.uploaded["/g/a/x"] = fp('9'); }, "/g/a/x"},
      {"the last path changed", three, [](auto& s) { s.uploaded["/g/c/x"] = fp('9'); }, "/g/c/x"},
      {"the same fingerprint again", three, [](auto& s) { s.uploaded["/g/b/x"] = fp('2'); }, "/g/b/x"},
      {"a path that needs escapes", three, [&](auto& s) { s.uploaded[odd] = fp('9'); }, odd},
      {"a path ordered by its folders", spaced, [](auto& s) { s.uploaded["/a b/x"] = fp('9'); }, "/a b/x"},
      {"named with a trailing slash", three, [](auto& s) { s.uploaded["/g/b/x"] = fp('9'); }, "/g/b/x/"},
      {"the first upload removed", three, [](auto& s) { s.uploaded.erase("/g/a/x"); }, "/g/a/x"},
      {"an upload in the middle removed", three, [](auto& s) { s.uploaded.erase("/g/b/x"); }, "/g/b/x"},
      {"the last upload removed", three, [](auto& s) { s.uploaded.erase("/g/c/x"); }, "/g/c/x"},
      {"the only upload removed", one, [](auto& s) { s.uploaded.erase("/g/a/x"); }, "/g/a/x"},
      {"a refusal for an uploaded file", two,
       [](auto& s) { s.refused["/g/a/x"] = {fp('9'), "Ai-Realm", "Too big to back up"}; }, "/g/a/x"},
      {"a refusal that needs escapes", two,
       [&](auto& s) { s.refused[odd] = {fp('9'), "\"Q\"-Realm", "line\nbreak"}; }, odd},
      {"an upload that ends the only refusal", two,
       [](auto& s) {
         s.uploaded["/g/r/x"] = fp('9');
         s.refused.erase("/g/r/x");
       },
       "/g/r/x"},
      {"an upload that ends the first of two refusals", three,
       [](auto& s) {
         s.uploaded["/g/r/x"] = fp('9');
         s.refused.erase("/g/r/x");
       },
       "/g/r/x"},
      {"the last of two refusals ends (a test journey)", three, [](auto& s) { s.refused.erase("/g/s/x"); },
       "/g/s/x"},
      {"a refusal replaced", three,
       [](auto& s) { s.refused["/g/r/x"] = {fp('8'), "Ri-Realm", "The server refused it (422)"}; }, "/g/r/x"},
      {"the names and folders changed too", three,
       [](auto& s) {
         s.pc.reset();
         s.battletag = "Other#2";
         s.picked.push_back("/more/wow");
         s.uploaded["/g/d/x"] = fp('9');
       },
       "/g/d/x"},
      {"nothing changed", three, [](auto&) {}, "/g/b/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto path = dir / "state.json";
    state::State s = c.before;
    state::Saver saver;
    // A save without a changed path writes the whole text and gives the saver its starting point.
    ASSERT_TRUE(saver.save(s, path).has_value());
    expect_whole(saver, s, path, "before");
    c.change(s);
    // Naming the path tells the saver which entry to splice into its kept text.
    ASSERT_TRUE(saver.save(s, path, c.changed).has_value());
    expect_whole(saver, s, path, "after");
    // And once more, from the spliced text.
    s.uploaded["/g/e/x"] = fp('7');
    ASSERT_TRUE(saver.save(s, path, "/g/e/x").has_value());
    expect_whole(saver, s, path, "after another");
  }
}

// A pass's worth of saves, one file's change at a time: uploads, refusals
// and their ends over paths that sort and escape in every awkward way, each
// spliced into the text the one before left.
TEST(StateSaver, ManySplicesInARowKeepTheWholeText) {
  // Eight folders times three names give 24 paths that sort differently by component than as plain
  // text and need quote, tab, backslash or UTF-8 handling.
  std::vector<std::filesystem::path> pool;
  for (const std::string folder : {"/a", "/a b", "/a/b", "/a-b", "/\xC3\xA9", "/q\"", "/t\t", "/s\\"}) {
    for (const std::string file : {"x", "y", "x y"}) pool.push_back(folder + "/" + file);
  }
  // A fixed seed makes the 300 steps the same on every run.
  std::mt19937 random(7);
  TempDir dir;
  const auto path = dir / "state.json";
  state::State s;
  s.pc = "Desk";
  state::Saver saver;
  for (int step = 0; step < 300; ++step) {
    const auto& p = pool[random() % pool.size()];
    // Cases 0 and 1 both upload, so an upload is twice as likely as each other change.
    switch (random() % 5) {
      case 0: case 1: s.uploaded[p] = fp(static_cast<char>('a' + step % 6)); break;
      case 2: s.uploaded.erase(p); break;
      case 3: s.refused[p] = {fp('f'), "Who-" + std::to_string(step), "Why \"" + std::to_string(step) + "\""}; break;
      case 4: s.refused.erase(p); break;
    }
    // update takes no file path, and its kept text must equal a whole serialization after every
    // step.
    ASSERT_TRUE(saver.update(s, p).has_value()) << step;
    ASSERT_EQ(saver.text(), state::to_json(s).value()) << "step " << step << " at " << p;
  }
  // Only here is a file written, and it must load back to the same State.
  ASSERT_TRUE(saver.save(s, path, pool.front()).has_value());
  EXPECT_EQ(swl_test::read(path).value(), saver.text());
  EXPECT_EQ(state::State::load(path).value(), s);
}

// Changes at paths other than the named one still reach the file: the saved text is the whole
// serialization.
TEST(StateSaver, ChangesToOtherPathsAreSavedWhole) {
  TempDir dir;
  const auto path = dir / "state.json";
  state::State s;
  s.uploaded = {{"/g/a/x", fp('1')}};
  state::Saver saver;
  ASSERT_TRUE(saver.save(s, path).has_value());
  s.uploaded["/g/b/x"] = fp('2');
  s.uploaded["/g/c/x"] = fp('3');
  s.refused["/g/d/x"] = {fp('4'), "D-Realm", "Too big to back up"};
  ASSERT_TRUE(saver.save(s, path, "/g/b/x").has_value());
  expect_whole(saver, s, path, "more than the named path");
}

// A failed splice, from a path that is not UTF-8 or from a blocked write, leaves the file as it
// was. The next named save must still produce the whole text.
TEST(StateSaver, AFailedSaveLeavesTheFileAndTheNextSaveIsWhole) {
  TempDir dir;
  const auto path = dir / "state.json";
  state::State s;
  s.pc = "Desk";
  s.uploaded = {{"/g/a/x", fp('1')}};
  state::Saver saver;
  ASSERT_TRUE(saver.save(s, path).has_value());
  const std::string before = swl_test::read(path).value();

  // A path that cannot be written: nothing of it reaches the file or the text.
  s.uploaded["/g/\xFF/x"] = fp('2');
  const auto bad = saver.save(s, path, "/g/\xFF/x");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message, "path contains invalid UTF-8 characters");
  EXPECT_EQ(swl_test::read(path).value(), before);
  // The bad path is dropped before the next save, which must then give the whole text of the state
  // without it.
  s.uploaded.erase("/g/\xFF/x");
  s.uploaded["/g/b/x"] = fp('3');
  ASSERT_TRUE(saver.save(s, path, "/g/b/x").has_value());
  expect_whole(saver, s, path, "after the bad path");

  // A folder in the way of the temporary file: the old file stays whole.
  const std::string kept = swl_test::read(path).value();
  std::filesystem::create_directory(dir / "state.tmp");
  s.uploaded["/g/c/x"] = fp('4');
  EXPECT_FALSE(saver.save(s, path, "/g/c/x").has_value());
  EXPECT_EQ(swl_test::read(path).value(), kept);
  std::filesystem::remove(dir / "state.tmp");
  s.uploaded["/g/d/x"] = fp('5');
  ASSERT_TRUE(saver.save(s, path, "/g/d/x").has_value());
  expect_whole(saver, s, path, "after the write failed");
  EXPECT_FALSE(std::filesystem::exists(dir / "state.tmp"));
}

// get trims spaces and CR LF, and reports no token for a missing, empty, blank or non-UTF-8 file.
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
  // With umask 0 nothing masks the mode, so 0600 must come from how set creates the file. The old
  // mask is restored right after, and set also creates the missing data folder.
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

// A leftover token.tmp longer than the token must leave no bytes behind. A link planted at
// token.tmp must neither receive the token nor leave "token" a link.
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

// set reports the system's text on failure. With a folder at the token's name, both set and clear
// fail and the folder stays.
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

// clear on a missing file succeeds, so clearing twice is harmless, and get then reports no token.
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
