/*
 * Exercises the sync module from its small text readers up to whole sync passes. The first tests
 * feed literal strings or temporary game trees to pure helpers: the roster key and synced version
 * readers, the test-journey rule, the folder-name fallback, and the discovery of game and watched
 * folders. The later tests build a fresh `World` for each case, with its own temporary directory,
 * scripted local server, linked client and state. Each runs `pass`, which uploads saved files,
 * records refusals and delivers server journeys into every install's inbox and the journey cache.
 * They then check the returned report, the state file on disk, the requests the server recorded,
 * and file bytes and modification times.
 */
#include "swl_sync/sync.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "fake_server.hpp"
#include "game_tree.hpp"
#include "temp_dir.hpp"

// Inside the module's namespace: `sync` alone would name POSIX sync().
namespace swl_sync::sync {
namespace {

using namespace std::string_literals;

// The key is the name, exactly one hyphen, then the realm, with neither part changed. A realm that
// already holds a hyphen still reads back correctly, because `roster_key` splits at the first
// hyphen.
TEST(Key, JoinsNameAndRealmWithAHyphen) {
  EXPECT_EQ(key("Ana", "Argent Dawn"), "Ana-Argent Dawn");
  EXPECT_EQ(key("Zoë", "Kul Tiras-EU"), "Zoë-Kul Tiras-EU");
}

// The expected values are SHA-256 digests written as 64 lower-case hex characters, and they are
// compared exactly, so upper-case output would fail.
TEST(Fingerprint, IsLowerCaseHexSha256) {
  EXPECT_EQ(fingerprint(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(fingerprint("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Every byte counts, those after a NUL too.
  EXPECT_EQ(fingerprint("a\0b"s), "59b271ae1bbcb1d31d41929817f4b16fb439eb4f31520b5ad1d5ce98920a7138");
}

// The cases show the reader's rules. It looks for the first exact, case-sensitive marker
// `["rosterKey"] = "`, with one space on each side of the equals sign. It reads up to the next
// unescaped quote or the end of the text, and a backslash keeps the byte after it literally. The
// value is rejected if it holds a raw CR or LF, ends on a lone backslash, lacks a hyphen, has an
// empty side around the first hyphen, or is not valid UTF-8.
TEST(RosterKeyReader, FollowsTheByteRules) {
  // `what` only labels a failing case in the assertion message; `expected` is nullopt where the
  // reader must reject the text.
  struct Case {
    const char* what;
    std::string saved;
    std::optional<RosterKey> expected;
  };
  // The pair "later line ignored" and "search needs the quote" shows that the marker includes the
  // opening quote. A `nil` value therefore does not match, and the search moves on. Once a quoted
  // value has begun, though, a broken value gives nullopt; the reader does not fall back to a
  // later marker.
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
  // All cases run inside one test, so each failure message carries the case label to show which
  // rule broke.
  for (const auto& c : cases) {
    EXPECT_EQ(roster_key(c.saved), c.expected) << c.what;
  }
}

// From the cases, the reader needs the exact marker `["syncedVersion"] = ` with one space on each
// side, followed directly by at least one decimal digit. The digits end at the first other byte,
// so "12abc" gives 12, and leading zeros are allowed, so "007" gives 7. A sign or an extra space
// gives nullopt. Only the first marker counts, so a leading `nil` hides a later number.
TEST(SyncedVersionReader, ReadsTheDigitsAfterTheFirstMarker) {
  struct Case {
    std::string saved;
    std::optional<std::int64_t> expected;
  };
  // The boundary pair checks overflow: 9223372036854775807 is INT64_MAX and is accepted, while
  // 9223372036854775808 is one more and is rejected rather than wrapped.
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
  // The saved text doubles as the failure label, since these cases have no separate description.
  for (const auto& c : cases) {
    EXPECT_EQ(synced_version(c.saved), c.expected) << c.saved;
  }
}

// The result is true only when the folder is exactly `_forever_` or `_classic_beta_`
// (case-sensitive) and the text holds at least one timestamp, with every timestamp below the
// cut-off. A timestamp is a run of exactly ten digits; the cases place the cut-off between
// 1793815199, which passes, and 1793815200, which fails wherever it appears.
TEST(TestJourneyRule, NeedsATestFolderAndOnlyTimestampsBeforeTheCutOff) {
  struct Case {
    std::string folder;
    std::string saved;
    bool expected;
  };
  // Digit runs of other lengths are not timestamps at all. An eleven-digit run alone leaves no
  // timestamp and gives false, but beside a valid timestamp it is ignored and the result stays
  // true. A run right after a point is a fraction and is skipped. "0000000001" still counts, as
  // the value 1.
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
  // The last case gives false because 1800000000 is past the cut-off. The two-digit synced version
  // before it is too short to be a timestamp.
  for (const auto& c : cases) {
    EXPECT_EQ(test_journey(c.folder, c.saved), c.expected) << c.folder << " " << c.saved;
  }
}

// The name is taken from the path component that holds the SavedVariables folder, and empty
// components from doubled slashes are skipped. That component is cut at its first hyphen. The
// result falls back to "A character" when no such component exists, when the part before the
// hyphen is empty, or when that part is not valid UTF-8.
TEST(FolderName, TakesTheCharacterFolderUpToItsFirstHyphen) {
  struct Case {
    std::string path;
    std::string expected;
  };
  // A relative path with a component before SavedVariables still yields that name; a path that
  // starts at SavedVariables, with or without a root, has none and falls back.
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
  // The path is the failure label; for the two non-UTF-8 bytes the label prints raw bytes.
  for (const auto& c : cases) {
    EXPECT_EQ(folder_name(c.path), c.expected) << c.path;
  }
}

// The install order follows `picked`, and inside each install the flavour folders come in name
// order (`_classic_` before `_retail_`). A picked path that is missing ("gone") is skipped.
// "first/" names the same folder as "first" and appears only once.
TEST(Games, ListsTheAddonFoldersOfEachPickedInstallInInstallOrder) {
  swl_test::TempDir dir;
  // HOME is pointed at an empty folder so that nothing found under the real home can add entries
  // to the result.
  swl_test::ScopedEnv home("HOME", (dir / "home").string());  // no Wine prefixes there
  std::filesystem::create_directories(dir / "home");
  swl_test::GameTree second(dir / "second");
  second.with_addon("_retail_");
  second.with_addon("_classic_");
  // A flavour folder without the addon installed is not a game folder, so `_ptr_` must be absent
  // from the result.
  second.flavour("_ptr_");  // no addon: not a game folder
  swl_test::GameTree first(dir / "first");
  first.with_addon("_retail_");

  state::State s;
  // Only the trailing-slash duplicate is left out; the first spelling of the install keeps its
  // place at the front.
  s.picked = {dir / "first", dir / "gone", dir / "second", dir / "first/"};
  const auto folders = games(s);
  const std::vector<GameFolder> expected = {
      {dir / "first" / "_retail_", "_retail_"},
      {dir / "second" / "_classic_", "_classic_"},
      {dir / "second" / "_retail_", "_retail_"},
  };
  EXPECT_EQ(folders, expected);
}

// For each folder whose `WTF` entry is a directory, the result holds the path of that `WTF`
// folder, in input order. A missing `WTF`, or a regular file with that name, is skipped, and empty
// input gives empty output.
TEST(Watched, IsEachGameFoldersWtfFolderThatExists) {
  swl_test::TempDir dir;
  swl_test::GameTree game(dir / "wow");
  const auto with_wtf = game.with_addon("_retail_");
  std::filesystem::create_directories(with_wtf / "WTF");
  const auto without = game.with_addon("_classic_");
  const auto wtf_file = game.with_addon("_ptr_");
  // A regular file named WTF must not count, so the check is for a directory and not mere
  // existence.
  swl_test::write(wtf_file / "WTF", "not a folder");
  const auto other = game.with_addon("_beta_");
  std::filesystem::create_directories(other / "WTF" / "Account");

  // The folders are given in `_beta_`, `_classic_`, `_ptr_`, `_retail_` order, and the expected
  // output keeps that input order.
  const std::vector<GameFolder> folders = {
      {other, "_beta_"}, {without, "_classic_"}, {wtf_file, "_ptr_"}, {with_wtf, "_retail_"}};
  EXPECT_EQ(watched(folders), (std::vector<std::filesystem::path>{other / "WTF", with_wtf / "WTF"}));
  EXPECT_TRUE(watched({}).empty());
}


// --- Sync passes against the fake server and fixture game trees -----------

namespace stdfs = std::filesystem;
using swl_test::FakeServer;
using swl_test::Reply;
using Kind = api::ApiError::Kind;

// A saved file as the addon writes it.
std::string saved_text(std::string_view roster, std::string_view more = "") {
  // The table name before the braces plays no part in the readers, which search only for their
  // markers. `more` is placed inside the table, after the roster key line and before the closing
  // brace.
  return "StridewellDB = {\n  [\"rosterKey\"] = \"" + std::string(roster) + "\",\n" + std::string(more) + "}\n";
}

// Sets a file's modification time far in the past, so that any rewrite shows.
void age(const stdfs::path& path) {
  // Forty-eight hours back leaves a wide gap, so a rewrite during the test shows as a later time
  // even on file systems with coarse timestamps.
  stdfs::last_write_time(path, stdfs::file_time_type::clock::now() - std::chrono::hours(48));
}

// The error_code overload turns a missing or unreadable folder into an empty list instead of an
// exception.
std::vector<std::string> names_in(const stdfs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& entry : stdfs::directory_iterator(dir, ec)) out.push_back(entry.path().filename().string());
  // The sort makes the comparisons independent of directory iteration order.
  std::sort(out.begin(), out.end());
  return out;
}

// A DueTest that marks every file as due, so each saved file is read in the pass.
bool all_due(const stdfs::path&) { return true; }

// One PC: a game install with a retail folder, its state and data folder, and
// a linked client of the fake server.
struct World {
  // Members are built in declaration order, and that order matters. The temporary directory comes
  // before the paths that use it, and the server comes before the client, which takes the server's
  // base address and a device it registers.
  swl_test::TempDir dir;
  FakeServer server;
  // The client is linked as device "Desk", the same name `st.pc` holds, and that name appears in
  // every expected inbox.
  api::Client client{server.base(), server.add_device("Desk")};
  swl_test::GameTree game{dir / "wow"};
  // The retail flavour carries addon version 1.2.3, which uploads send as the `addon` query value.
  stdfs::path retail = game.with_addon("_retail_", "1.2.3");
  // The state file and the journey cache share the `data` folder. One test blocks that folder with
  // a file to make saving fail.
  stdfs::path state_path = dir / "data" / "state.json";
  stdfs::path journeys = dir / "data" / "journeys";
  // The state starts with a PC name because a pass over a state without one ends NotLinked after
  // its uploads.
  state::State st = [] {
    state::State s;
    s.pc = "Desk";
    return s;
  }();

  // The folders are found afresh on each call, so flavours added to the tree after construction
  // take part in the next run.
  std::vector<GameFolder> folders() const { return installs::game_folders(game.path()); }
  // `st` is handed to `pass` as a member, so tests can inspect the refusals and upload records
  // that the pass left in memory.
  std::expected<Report, api::ApiError> run(const DueTest& due = all_due) {
    return pass(client, st, state_path, folders(), journeys, due);
  }
  // This is where delivery writes a flavour's journeys: data.lua inside the sync addon folder of
  // that flavour.
  stdfs::path inbox(const stdfs::path& flavour) const {
    return flavour / "Interface" / "AddOns" / "Stridewell_Sync" / "data.lua";
  }
  std::string data_lua(const stdfs::path& flavour) const { return swl_test::read(inbox(flavour)).value_or("<none>"); }
  // Only upload requests are returned, not character-list or download requests.
  std::vector<swl_test::Recorded> uploads() const { return server.requests_to("/v1/upload"); }
};

// The first pass uploads the one file, saves the state and delivers the journey the server now
// holds. The second pass starts after every output file has been aged; it must send only the
// character list and leave every byte and modification time as it was.
TEST(Upload, SendsTheQueryInOrderAndTheFileCompressedThenASecondPassTouchesNothing) {
  World w;
  // The synced version 7 in the file becomes the `received` query value.
  const std::string content = saved_text("Ana-Argent Dawn", "  [\"syncedVersion\"] = 7,\n");
  const auto file = w.game.saved_file("_retail_", "ACC", "Argent Dawn", "Ana", content);

  const auto first = w.run();
  ASSERT_TRUE(first.has_value()) << first.error().display();
  EXPECT_EQ(first->uploaded_keys, std::vector<std::string>{"Ana-Argent Dawn"});
  ASSERT_EQ(w.uploads().size(), 1u);
  const auto sent = w.uploads()[0];
  // Pairs compares in order, so the query must list game, realm, name, addon and received in
  // exactly this sequence.
  EXPECT_EQ(sent.query, (swl_test::Pairs{{"game", "_retail_"},
                                         {"realm", "Argent Dawn"},
                                         {"name", "Ana"},
                                         {"addon", "1.2.3"},
                                         {"received", "7"}}));
  // `unpacked` is the request body after decompression, and it must equal the saved bytes exactly.
  EXPECT_EQ(sent.unpacked, content);
  const auto saved = state::State::load(w.state_path);
  ASSERT_TRUE(saved.has_value());
  // The upload record maps the file's path to the fingerprint of the bytes sent. The second pass
  // relies on this to see that the file has not changed.
  EXPECT_EQ(saved->uploaded.at(file), fingerprint(content));
  // The state on disk must equal the state in memory, so everything the pass changed was saved.
  EXPECT_EQ(*saved, w.st);
  // The server now holds the journey, so it comes back into this PC's inbox.
  EXPECT_EQ(first->written, std::vector<std::string>{"_retail_"});
  // An inbox entry holds the restore value (none here), the key, the journey text and the version
  // id. The id is taken from the server's own record of the upload.
  EXPECT_EQ(w.data_lua(w.retail),
            inbox::data_lua("Desk", {{std::nullopt, "Ana-Argent Dawn", content, w.server.characters()[0].versions[0].id}}));

  // The files checked are the state, the inbox, the sync addon's .toc beside it, and the single
  // cached journey. `at(0)` fails the test if the cache is empty.
  const std::vector<stdfs::path> files = {w.state_path, w.inbox(w.retail), w.inbox(w.retail).parent_path() / "Stridewell_Sync.toc",
                                          w.journeys / names_in(w.journeys).at(0)};
  std::vector<std::string> bytes;
  for (const auto& f : files) {
    // Each file is aged before its bytes are read. The times are collected only after all aging,
    // so they are the aged times.
    age(f);
    bytes.push_back(swl_test::read(f).value());
  }
  std::vector<stdfs::file_time_type> times;
  for (const auto& f : files) times.push_back(stdfs::last_write_time(f));
  // Clearing the recorded requests makes the count below cover only the second pass.
  w.server.clear_requests();

  const auto second = w.run();
  ASSERT_TRUE(second.has_value()) << second.error().display();
  EXPECT_TRUE(second->uploaded_keys.empty());
  EXPECT_TRUE(second->written.empty());
  EXPECT_TRUE(second->pass_problems.empty());
  EXPECT_EQ(second->server_keys, std::vector<std::string>{"Ana-Argent Dawn"});
  // Exactly one request is expected: no upload and no download, only the character list.
  ASSERT_EQ(w.server.requests().size(), 1u);  // the character list only
  EXPECT_EQ(w.server.requests()[0].path, "/v1/check");
  for (std::size_t i = 0; i < files.size(); ++i) {
    EXPECT_EQ(swl_test::read(files[i]), bytes[i]) << files[i];
    EXPECT_EQ(stdfs::last_write_time(files[i]), times[i]) << files[i];
  }
  // The cache must still hold just one file, so the second pass added no copy.
  EXPECT_EQ(names_in(w.journeys).size(), 1u);
}

// The addon version `@project-version@` counts as unknown, and so does -1, because the version
// reader takes no sign. The query therefore holds only game, realm and name.
TEST(Upload, LeavesOutTheAddonAndReceivedVersionsWhenUnknown) {
  World w;
  const auto classic = w.game.with_addon("_classic_", "@project-version@");
  w.game.saved_file("_classic_", "ACC", "Realm", "Bob", saved_text("Bob-Realm", "  [\"syncedVersion\"] = -1,\n"));
  ASSERT_TRUE(w.run().has_value());
  ASSERT_EQ(w.uploads().size(), 1u);
  EXPECT_EQ(w.uploads()[0].query, (swl_test::Pairs{{"game", "_classic_"}, {"realm", "Realm"}, {"name", "Bob"}}));
  (void)classic;
}

// The DueTest limits which files are opened. The broken file is not due, so no problem appears for
// it, and the other valid file is neither uploaded nor recorded.
TEST(Upload, OnlyDueFilesAreRead) {
  World w;
  const auto due = w.game.saved_file("_retail_", "ACC", "Realm", "Ana", saved_text("Ana-Realm"));
  const auto other = w.game.saved_file("_retail_", "ACC", "Realm", "Bob", saved_text("Bob-Realm"));
  // Reading this one would fail and show a problem: it must not be opened at all.
  const auto broken = w.game.saved_file("_retail_", "ACC", "Realm", "Cy", "");
  // The saved file is replaced by a link to a file whose reading fails, so opening it would surely
  // show a problem.
  stdfs::remove(broken);
  stdfs::create_symlink("/proc/self/mem", broken);

  // Only `due` passes the test, compared with the module's own path equality.
  const auto report = w.run([&](const stdfs::path& p) { return swl_sync::paths::path_eq(p, due); });
  ASSERT_TRUE(report.has_value()) << report.error().display();
  EXPECT_EQ(report->uploaded_keys, std::vector<std::string>{"Ana-Realm"});
  EXPECT_TRUE(report->retry_soon.empty());
  EXPECT_FALSE(w.st.uploaded.contains(other));
}

// The character folder "Ana-Realm" is cut at its hyphen, so the problem names "Ana". The state
// file must not appear, because a read failure changes nothing in the state.
TEST(Upload, AnUnreadableFileIsRetriedSoonWithAProblemAndNoSave) {
  World w;
  const auto file = w.game.saved_file("_retail_", "ACC", "Realm", "Ana-Realm", "");
  stdfs::remove(file);
  stdfs::create_symlink("/proc/self/mem", file);  // a regular file whose reading fails
  const auto report = w.run();
  ASSERT_TRUE(report.has_value()) << report.error().display();
  // The problem's text promises a retry, and `retry_soon` holds the file, separate from the
  // `retry_late` list used for a busy server.
  EXPECT_EQ(report->pass_problems,
            (std::vector<Problem>{{"Ana", "Couldn't read the saved file; trying again when it changes"}}));
  EXPECT_EQ(report->retry_soon, std::vector<stdfs::path>{file});
  EXPECT_TRUE(w.uploads().empty());
  EXPECT_FALSE(stdfs::exists(w.state_path));
}

// A `_forever_` file with a timestamp before the cut-off is a test journey. It is never uploaded,
// and it removes any earlier refusal for the same file. Removing that refusal is a change, so the
// state is saved.
TEST(Upload, ATestJourneyIsNeverSentAndClearsAnOldRefusal) {
  World w;
  const auto forever = w.game.with_addon("_forever_");
  const auto file = w.game.saved_file("_forever_", "ACC", "Realm", "Ana", saved_text("Ana-Realm", "  t = 1700000000,\n"));
  // A refusal records the fingerprint of the refused bytes, the name it is reported under, and the
  // reason.
  w.st.refused[file] = {"old", "Ana-Realm", "Too big to back up"};
  const auto report = w.run();
  ASSERT_TRUE(report.has_value()) << report.error().display();
  EXPECT_TRUE(w.uploads().empty());
  EXPECT_TRUE(report->pass_problems.empty());
  EXPECT_TRUE(w.st.refused.empty());
  EXPECT_TRUE(state::State::load(w.state_path)->refused.empty());  // the change was saved

  // The state file is removed so that a second save would show. Nothing changes on the second run,
  // so none may happen.
  stdfs::remove(w.state_path);
  ASSERT_TRUE(w.run().has_value());
  EXPECT_FALSE(stdfs::exists(w.state_path));  // nothing changed, nothing saved
  EXPECT_TRUE(w.uploads().empty());
  (void)forever;
}

// Each status maps to one outcome. 422 and 400 refuse the file, showing the trimmed body or the
// status when the body is blank, and 413 always gives its fixed text. 404 and 403 end the pass
// with a network error carrying the untrimmed body, 500 ends it without the body, 401 means not
// linked, and 429 leaves the file for a late retry.
TEST(Upload, ServerAnswersBecomeRefusalsRetriesOrErrors) {
  struct Case {
    const char* what;
    Reply reply;
    std::optional<std::string> refusal = {};  // the refusal's `why`, when the file is refused
    std::optional<api::ApiError> error = {};  // the pass's error, when it ends
    bool retry_late = false;
  };
  // The 404 message keeps the body's spaces, which is why two spaces follow the colon. A JSON body
  // is shown as compact JSON text.
  const std::vector<Case> cases = {
      {"422 empty", Reply::text("", 422), "The server refused it (422)", std::nullopt},
      {"422 blank", Reply::text(" \n\t ", 422), "The server refused it (422)", std::nullopt},
      {"400 padded", Reply::text("  bad data\n", 400), "The server refused it: bad data", std::nullopt},
      {"422 json", Reply::json({{"error", "no"}}, 422), R"(The server refused it: {"error":"no"})", std::nullopt},
      {"413", Reply::text("whatever", 413), "Too big to back up", std::nullopt},
      {"404", Reply::text(" nope ", 404), std::nullopt, api::ApiError::network("the server answered 404:  nope ")},
      {"403", Reply::text("", 403), std::nullopt, api::ApiError::network("the server answered 403: ")},
      {"401", Reply::text("", 401), std::nullopt, api::ApiError::not_linked()},
      {"500", Reply::text("boom", 500), std::nullopt, api::ApiError::network("the server answered 500")},
      {"429", Reply::busy(), std::nullopt, std::nullopt, true},
  };
  for (const auto& c : cases) {
    World w;
    const auto file = w.game.saved_file("_retail_", "ACC", "Realm", "Ana", saved_text("Ana-Realm"));
    w.server.script("POST", "/v1/upload", c.reply);
    const auto report = w.run();
    // When the pass ends with an error, delivery never starts, since no character list is
    // requested, and nothing is saved.
    if (c.error) {
      ASSERT_FALSE(report.has_value()) << c.what;
      EXPECT_EQ(report.error(), *c.error) << c.what;
      EXPECT_TRUE(w.server.requests_to("/v1/check").empty()) << c.what;
      EXPECT_FALSE(stdfs::exists(w.state_path)) << c.what;
      continue;
    }
    // Every non-error outcome leaves the file unrecorded as uploaded, so changed content is still
    // offered later.
    ASSERT_TRUE(report.has_value()) << c.what << ": " << report.error().display();
    EXPECT_TRUE(report->uploaded_keys.empty()) << c.what;
    EXPECT_TRUE(w.st.uploaded.empty()) << c.what;
    // A busy server is not a refusal: it gives no problem line and no state change, only the file
    // in `retry_late`.
    if (c.retry_late) {
      EXPECT_EQ(report->retry_late, std::vector<stdfs::path>{file}) << c.what;
      EXPECT_TRUE(report->pass_problems.empty()) << c.what;
      EXPECT_FALSE(stdfs::exists(w.state_path)) << c.what;
    } else {
      // A refusal from the server stores the roster key as its name. A file with no roster key is
      // stored under its folder name.
      const state::Refused expected{fingerprint(saved_text("Ana-Realm")), "Ana-Realm", *c.refusal};
      EXPECT_EQ(w.st.refused.at(file), expected) << c.what;
      EXPECT_EQ(state::State::load(w.state_path)->refused.at(file), expected) << c.what;
      EXPECT_EQ(report->pass_problems, (std::vector<Problem>{{"Ana-Realm", *c.refusal}})) << c.what;
      EXPECT_TRUE(report->retry_late.empty()) << c.what;
    }
  }
}

// A refusal stays while its file keeps the refused content. It ends when newer content is
// accepted, when the content matches what the server already holds, or when the file is deleted.
TEST(Refusals, LiveUntilNewContentIsAcceptedOrTheFileIsGone) {
  World w;
  const std::string why = "Log in once with the updated addon, then log out, so this character can be backed up";
  // This content has no roster key, and its folder is "Ana-Realm", so the problem names "Ana".
  const auto file = w.game.saved_file("_retail_", "ACC", "Realm", "Ana-Realm", "StridewellDB = {}\n");

  // No roster key: one refusal about the character folder, saved.
  auto report = w.run();
  ASSERT_TRUE(report.has_value()) << report.error().display();
  EXPECT_EQ(report->pass_problems, (std::vector<Problem>{{"Ana", why}}));
  EXPECT_EQ(state::State::load(w.state_path)->refused.at(file).fingerprint, fingerprint("StridewellDB = {}\n"));
  EXPECT_TRUE(w.uploads().empty());

  // The same content again: still reported, nothing saved, nothing sent.
  stdfs::remove(w.state_path);
  report = w.run();
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->pass_problems, (std::vector<Problem>{{"Ana", why}}));
  EXPECT_FALSE(stdfs::exists(w.state_path));

  // The server refuses the next content; content after that is sent again
  // although that refusal stands, and its acceptance ends the refusal.
  w.server.script_once("POST", "/v1/upload", Reply::text("no", 422));
  swl_test::write(file, saved_text("Ana-Realm", "  v = 1,\n"));
  report = w.run();
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->pass_problems, (std::vector<Problem>{{"Ana-Realm", "The server refused it: no"}}));
  EXPECT_EQ(state::State::load(w.state_path)->refused.at(file).who, "Ana-Realm");
  // The content still matches the refused fingerprint, so it is not sent, and the upload count
  // stays at one.
  report = w.run();
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(w.uploads().size(), 1u);  // refused content is not sent again
  swl_test::write(file, saved_text("Ana-Realm", "  v = 2,\n"));
  // New content differs from both the refused and the uploaded fingerprints, so it is sent. Its
  // acceptance clears the refusal, and that change is saved.
  report = w.run();
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->uploaded_keys, std::vector<std::string>{"Ana-Realm"});
  EXPECT_TRUE(report->pass_problems.empty());
  EXPECT_TRUE(state::State::load(w.state_path)->refused.empty());

  // The file is damaged, then the player puts back the content the server
  // already holds: nothing is sent, and the refusal ends and is saved.
  swl_test::write(file, "garbage\n");
  report = w.run();
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->pass_problems, (std::vector<Problem>{{"Ana", why}}));
  // These bytes match the upload record from the accepted upload, so nothing is sent. The refusal
  // from the garbage content still ends, and the upload count stays at two.
  swl_test::write(file, saved_text("Ana-Realm", "  v = 2,\n"));
  report = w.run();
  ASSERT_TRUE(report.has_value());
  EXPECT_TRUE(report->uploaded_keys.empty());
  EXPECT_TRUE(report->pass_problems.empty());
  EXPECT_TRUE(w.st.refused.empty());
  EXPECT_TRUE(state::State::load(w.state_path)->refused.empty());
  EXPECT_EQ(w.uploads().size(), 2u);
  // With no refusal left and nothing new, a further pass has nothing to save.
  stdfs::remove(w.state_path);
  ASSERT_TRUE(w.run().has_value());
  EXPECT_FALSE(stdfs::exists(w.state_path));  // nothing left to change

  // A refused file that is deleted loses its record at the next pass, which saves.
  const auto gone = w.game.saved_file("_retail_", "ACC", "Realm", "Bob", "no key\n");
  ASSERT_TRUE(w.run().has_value());
  ASSERT_TRUE(state::State::load(w.state_path)->refused.contains(gone));
  // Once the file is deleted, its refusal is dropped and reported no more, and the removal is
  // saved.
  stdfs::remove(gone);
  report = w.run();
  ASSERT_TRUE(report.has_value());
  EXPECT_TRUE(report->pass_problems.empty());
  EXPECT_TRUE(w.st.refused.empty());
  EXPECT_TRUE(state::State::load(w.state_path)->refused.empty());
}

// The early install is added last but its path sorts first, so Bob's problem must come before
// Ana's. This shows that problems follow path order, not folder order.
TEST(Refusals, StandingOnesAreReportedInPathOrderEvenWhenTheirFilesAreNotDue) {
  World w;
  const std::string why = "Log in once with the updated addon, then log out, so this character can be backed up";
  // A second install whose path sorts before the first one's, given after it.
  swl_test::GameTree early(w.dir / "aaa");
  const auto early_retail = early.with_addon("_retail_");
  const auto ana = w.game.saved_file("_retail_", "ACC", "Realm", "Ana", "no key\n");
  early.saved_file("_retail_", "ACC", "Realm", "Bob", "no key either\n");
  auto folders = w.folders();
  folders.push_back({early_retail, "_retail_"});
  // The run uses the extended folder list, which `World::run` would not include.
  const auto run = [&](const DueTest& due) { return pass(w.client, w.st, w.state_path, folders, w.journeys, due); };

  auto report = run(all_due);
  ASSERT_TRUE(report.has_value()) << report.error().display();
  const std::vector<Problem> expected = {{"Bob", why}, {"Ana", why}};
  EXPECT_EQ(report->pass_problems, expected);

  // Nothing due: not read, not saved, and still reported.
  stdfs::remove(w.state_path);
  // With nothing due, no file is read; the standing refusals are reported from the state alone,
  // and nothing is saved.
  report = run([](const stdfs::path&) { return false; });
  ASSERT_TRUE(report.has_value()) << report.error().display();
  EXPECT_EQ(report->pass_problems, expected);
  EXPECT_FALSE(stdfs::exists(w.state_path));

  // New content refused for the same reason: only the fingerprint differs,
  // and that is still a change worth saving.
  swl_test::write(ana, "still no key\n");
  report = run(all_due);
  ASSERT_TRUE(report.has_value()) << report.error().display();
  EXPECT_EQ(report->pass_problems, expected);
  ASSERT_TRUE(stdfs::exists(w.state_path));
  EXPECT_EQ(state::State::load(w.state_path)->refused.at(ana).fingerprint, fingerprint("still no key\n"));
}

// Uploads happen and are saved before the missing PC name ends the pass NotLinked. No character
// list is requested, and no inbox is written.
TEST(Pass, EndsWithoutDeliveringWhenTheStateHasNoPcAndKeepsWhatItSaved) {
  World w;
  w.st.pc.reset();
  w.game.saved_file("_retail_", "ACC", "Realm", "Ana", saved_text("Ana-Realm"));
  const auto report = w.run();
  ASSERT_FALSE(report.has_value());
  EXPECT_EQ(report.error().kind, Kind::NotLinked);
  EXPECT_EQ(state::State::load(w.state_path)->uploaded.size(), 1u);
  EXPECT_TRUE(w.server.requests_to("/v1/check").empty());
  EXPECT_FALSE(stdfs::exists(w.inbox(w.retail)));
}

// The data path is a regular file, so saving the state fails. That ends the pass with a
// Server-kind error of status 0, whose display is its text alone.
TEST(Pass, AFailedSaveEndsThePassWithALocalMessage) {
  World w;
  swl_test::write(w.dir / "data", "a file where the data folder should be");
  w.game.saved_file("_retail_", "ACC", "Realm", "Ana", saved_text("Ana-Realm"));
  const auto report = w.run();
  ASSERT_FALSE(report.has_value());
  EXPECT_EQ(report.error().kind, Kind::Server);
  EXPECT_EQ(report.error().status, 0);
  EXPECT_FALSE(report.error().text.empty());
  EXPECT_EQ(report.error().display(), report.error().text);
}

// Each failing character-list reply ends the pass with its own error kind, and no inbox is
// written.
TEST(Pass, AFailedCharacterListEndsThePass) {
  for (const auto& [reply, kind] : std::vector<std::pair<Reply, Kind>>{
           {Reply::text("", 401), Kind::NotLinked},
           {Reply::text("", 502), Kind::Network},
           {Reply::busy(), Kind::ServerBusy},
           {Reply::text("nope", 403), Kind::Server}}) {
    World w;
    w.server.script("GET", "/v1/check", reply);
    const auto report = w.run();
    ASSERT_FALSE(report.has_value());
    EXPECT_EQ(report.error().kind, kind);
    EXPECT_FALSE(stdfs::exists(w.inbox(w.retail)));
  }
}

// The server lists Bob, Cy, Ana and Dee in the order they were created, and `server_keys` keeps
// that order. The inbox instead sorts entries by key, putting Ana before Bob. Cy's `_ptr_` flavour
// has no folder, so Cy is never downloaded. Dee's rejection gives a problem line but adds no inbox
// entry.
TEST(Deliver, WritesEachFlavoursJourneysSortedByKeyAndReportsTheServerEntries) {
  World w;
  const auto classic = w.game.with_addon("_classic_", "1.0.0", "11507");
  const auto bob = w.server.put_journey("_retail_", "Realm", "Bob", "Bob's journey\nline 2");
  const auto cy = w.server.put_journey("_ptr_", "Realm", "Cy", "no folder here");
  const auto ana = w.server.put_journey("_retail_", "Realm", "Ana", "Ana's journey");
  w.server.edit_character("_retail_", "Realm", "Ana", [](swl_test::CharacterRecord& r) {
    r.restore = 4;
    r.update_addon = true;
  });
  // Dee is only edited, with no journey put, so the classic inbox is written empty.
  w.server.edit_character("_classic_", "Realm", "Dee", [](swl_test::CharacterRecord& r) { r.rejected = "too old"; });

  const auto report = w.run();
  ASSERT_TRUE(report.has_value()) << report.error().display();
  EXPECT_EQ(report->server_keys, (std::vector<std::string>{"Bob-Realm", "Cy-Realm", "Ana-Realm", "Dee-Realm"}));
  EXPECT_EQ(report->addon_update_keys, std::vector<std::string>{"Ana-Realm"});
  EXPECT_EQ(report->pass_problems,
            (std::vector<Problem>{{"Dee-Realm", "Your last session here isn't backed up: the server couldn't take it (too old)"}}));
  // `written` lists flavours in folder order, and the empty classic inbox still counts as written.
  EXPECT_EQ(report->written, (std::vector<std::string>{"_classic_", "_retail_"}));
  EXPECT_EQ(report->pass_folders, w.folders());
  // Ana carries restore value 4 from her record; Bob has none.
  EXPECT_EQ(w.data_lua(w.retail), inbox::data_lua("Desk", {{4, "Ana-Realm", "Ana's journey", ana},
                                                         {std::nullopt, "Bob-Realm", "Bob's journey\nline 2", bob}}));
  EXPECT_EQ(w.data_lua(classic), inbox::data_lua("Desk", {}));
  EXPECT_TRUE(w.server.requests_to("/v1/versions/" + std::to_string(cy)).empty());
  // The cache holds only the downloaded versions, each named by its version id with a .lua suffix.
  std::vector<std::string> cache = {std::to_string(ana) + ".lua", std::to_string(bob) + ".lua"};
  std::sort(cache.begin(), cache.end());
  EXPECT_EQ(names_in(w.journeys), cache);
  EXPECT_EQ(swl_test::read(w.journeys / (std::to_string(bob) + ".lua")), "Bob's journey\nline 2");
}

// Both retail installs receive the same journey, but its version is downloaded only once.
TEST(Deliver, TwoInstallsWithTheSameFlavourBothGetTheJourneys) {
  World w;
  swl_test::GameTree other(w.dir / "wow2");
  const auto second = other.with_addon("_retail_");
  const auto v = w.server.put_journey("_retail_", "Realm", "Ana", "journey");
  auto folders = w.folders();
  folders.push_back({second, "_retail_"});
  const auto report = pass(w.client, w.st, w.state_path, folders, w.journeys, all_due);
  ASSERT_TRUE(report.has_value()) << report.error().display();
  // Each written install adds its flavour name, so `_retail_` appears twice.
  EXPECT_EQ(report->written, (std::vector<std::string>{"_retail_", "_retail_"}));
  const auto expected = inbox::data_lua("Desk", {{std::nullopt, "Ana-Realm", "journey", v}});
  EXPECT_EQ(w.data_lua(w.retail), expected);
  EXPECT_EQ(w.data_lua(second), expected);
  EXPECT_EQ(w.server.requests_to("/v1/versions/" + std::to_string(v)).size(), 1u);
}

// The second run finds a good cached copy and downloads nothing. Each damaged copy (wrong text, a
// non-UTF-8 byte, or empty) is downloaded again and rewritten. That makes 1 + 3 = 4 downloads, and
// the inbox is left alone because its text was already right.
TEST(Deliver, TheCacheSavesDownloadsUntilItsCopyIsDamaged) {
  World w;
  const auto v = w.server.put_journey("_retail_", "Realm", "Ana", "journey ✓");
  const auto cached = w.journeys / (std::to_string(v) + ".lua");
  const auto downloads = [&] { return w.server.requests_to("/v1/versions/" + std::to_string(v)).size(); };

  ASSERT_TRUE(w.run().has_value());
  EXPECT_EQ(downloads(), 1u);
  ASSERT_TRUE(w.run().has_value());
  EXPECT_EQ(downloads(), 1u);

  // The damages are applied one after another; each run must first find the copy damaged and then
  // repair it.
  for (const std::string damage : {"journey X", "journey \xff", ""}) {
    swl_test::write(cached, damage);
    const auto report = w.run();
    ASSERT_TRUE(report.has_value()) << report.error().display();
    EXPECT_EQ(swl_test::read(cached), "journey ✓");
    EXPECT_TRUE(report->written.empty());  // the inbox already held the right journey
  }
  EXPECT_EQ(downloads(), 4u);
  EXPECT_EQ(names_in(w.journeys), std::vector<std::string>{std::to_string(v) + ".lua"});

  // A copy already in the cache is used without any download.
  World fresh;
  const auto w2 = fresh.server.put_journey("_retail_", "Realm", "Ana", "journey two");
  swl_test::write(fresh.journeys / (std::to_string(w2) + ".lua"), "journey two");
  ASSERT_TRUE(fresh.run().has_value());
  EXPECT_TRUE(fresh.server.requests_to("/v1/versions/" + std::to_string(w2)).empty());
  EXPECT_EQ(fresh.data_lua(fresh.retail), inbox::data_lua("Desk", {{std::nullopt, "Ana-Realm", "journey two", w2}}));
}

// A journey this pass uploaded goes into the cache from the bytes sent, with
// no download, only while the character list gives the version the upload
// was stored as and the fingerprint of those bytes; the cache then holds
// exactly what a download gives. Otherwise the version is downloaded.
TEST(Deliver, AJourneyJustUploadedIsCachedFromTheSentBytesOnlyWhenTheListConfirmsIt) {
  // The cases decide whether the sent bytes may be cached. In "confirmed" the list's current
  // version is the upload, so there is no download. In the next two cases the upload reply names
  // another version or one holding other bytes, so a download follows. "not text" holds a
  // non-UTF-8 byte; its journey is downloaded and then rejected with a problem.
  struct Case {
    const char* what;
    std::string content;
    // Arranges the server; answers the version the list will give and its text.
    std::function<std::pair<std::int64_t, std::string>(World&, const std::string&)> arrange;
    bool downloads;
    std::optional<std::string> problem = {};  // the journey's problem line, for Ana
  };
  // Version 0 here means "the version this upload created". The real id is looked up after the
  // run.
  const auto as_stored = [](World&, const std::string& content) { return std::pair<std::int64_t, std::string>{0, content}; };
  const std::vector<Case> cases = {
      {"confirmed", saved_text("Ana-Realm", "  [\"t\"] = \"Zoë \\\"1\\\"\",\n") + std::string(70000, ' '), as_stored,
       false},
      {"another version is current",
       saved_text("Ana-Realm"),
       [](World& w, const std::string&) {
         // The upload reply claims version 999999, while a journey from another PC becomes the
         // current one that the list gives.
         w.server.script("POST", "/v1/upload", Reply::json({{"version", 999999}, {"status", "stored"}}));
         const auto v = w.server.put_journey("_retail_", "Realm", "Ana", "from another PC");
         return std::pair<std::int64_t, std::string>{v, "from another PC"};
       },
       true},
      {"the version holds other bytes",
       saved_text("Ana-Realm"),
       [](World& w, const std::string&) {
         const auto v = w.server.put_journey("_retail_", "Realm", "Ana", "stored before");
         // The upload reply claims an existing version whose stored bytes differ from what was
         // sent.
         w.server.script("POST", "/v1/upload", Reply::json({{"version", v}, {"status", "stored"}}));
         return std::pair<std::int64_t, std::string>{v, "stored before"};
       },
       true},
      {"not text", saved_text("Ana-Realm", "  [\"x\"] = \"\xff\",\n"), as_stored, true,
       "the server answered 200: the journey isn't text"},
  };
  for (const auto& c : cases) {
    World w;
    w.game.saved_file("_retail_", "ACC", "Realm", "Ana", c.content);
    auto [version, text] = c.arrange(w, c.content);
    const auto report = w.run();
    ASSERT_TRUE(report.has_value()) << c.what << ": " << report.error().display();
    // The version created by this case's upload is the last one in the first character's list.
    if (version == 0) version = w.server.characters().at(0).versions.back().id;
    // The server's current journey confirms which text the pass should have delivered.
    EXPECT_EQ(w.server.current_journey("_retail_", "Realm", "Ana"), text) << c.what;

    const auto downloads = w.server.requests_to("/v1/versions/" + std::to_string(version)).size();
    EXPECT_EQ(downloads, c.downloads ? 1u : 0u) << c.what;
    const auto cached = w.journeys / (std::to_string(version) + ".lua");
    // A journey that is not text is never cached or delivered, and Ana's entry leaves the inbox
    // empty.
    if (c.problem) {
      EXPECT_EQ(report->pass_problems, (std::vector<Problem>{{"Ana-Realm", *c.problem}})) << c.what;
      EXPECT_FALSE(stdfs::exists(cached)) << c.what;
      EXPECT_EQ(w.data_lua(w.retail), inbox::data_lua("Desk", {})) << c.what;
      continue;
    }
    EXPECT_TRUE(report->pass_problems.empty()) << c.what;
    // The cached file must equal the text the list confirms, whether it came from the sent bytes
    // or from a download.
    EXPECT_EQ(swl_test::read(cached), text) << c.what;
    EXPECT_EQ(names_in(w.journeys), std::vector<std::string>{std::to_string(version) + ".lua"}) << c.what;
    EXPECT_EQ(w.data_lua(w.retail), inbox::data_lua("Desk", {{std::nullopt, "Ana-Realm", text, version}})) << c.what;

    // The next pass finds the cached copy good: nothing is downloaded or written.
    w.server.clear_requests();
    const auto again = w.run();
    ASSERT_TRUE(again.has_value()) << c.what;
    EXPECT_TRUE(again->written.empty()) << c.what;
    EXPECT_EQ(w.server.requests().size(), 1u) << c.what;
  }
}

// An empty character list is still delivered. Every inbox is written with no entries, and the
// cache is emptied entirely, stray .tmp and unrelated files included.
TEST(Deliver, AServerWithoutCharactersEmptiesEveryInboxAndTheCache) {
  World w;
  const auto classic = w.game.with_addon("_classic_");
  w.server.put_journey("_retail_", "Realm", "Ana", "journey");
  w.server.put_journey("_classic_", "Realm", "Bob", "journey");
  ASSERT_TRUE(w.run().has_value());
  swl_test::write(w.journeys / "7.tmp", "leftover");
  swl_test::write(w.journeys / "notes.txt", "stray");

  // Only the character list is replaced; the earlier journeys still exist on the server but are no
  // longer listed.
  w.server.script("GET", "/v1/check", Reply::json({{"characters", nlohmann::json::array()}}));
  const auto report = w.run();
  ASSERT_TRUE(report.has_value()) << report.error().display();
  EXPECT_EQ(report->written, (std::vector<std::string>{"_classic_", "_retail_"}));
  EXPECT_TRUE(report->server_keys.empty());
  EXPECT_EQ(w.data_lua(w.retail), inbox::data_lua("Desk", {}));
  EXPECT_EQ(w.data_lua(classic), inbox::data_lua("Desk", {}));
  EXPECT_TRUE(names_in(w.journeys).empty());
}

// A link already sits at the temporary name the cache uses while writing a version. The pass must
// leave the link's target untouched and end with a regular .lua file and no .tmp entry.
TEST(Deliver, ALinkPlantedAtACacheFilesTemporaryNameIsNotFollowed) {
  World w;
  swl_test::TempDir home;
  swl_test::write(home / ".bashrc", "the user's own");
  const auto v = w.server.put_journey("_retail_", "Realm", "Ana", "a journey from the server");
  stdfs::create_directories(w.journeys);
  stdfs::create_symlink(home / ".bashrc", w.journeys / (std::to_string(v) + ".tmp"));

  const auto report = w.run();
  ASSERT_TRUE(report.has_value()) << report.error().display();
  EXPECT_EQ(swl_test::read(home / ".bashrc"), "the user's own");
  const auto cached = w.journeys / (std::to_string(v) + ".lua");
  // `symlink_status` inspects the entry itself, so a link at the final name would fail this check.
  EXPECT_TRUE(stdfs::is_regular_file(stdfs::symlink_status(cached)));
  EXPECT_EQ(swl_test::read(cached), "a journey from the server");
  EXPECT_EQ(names_in(w.journeys), std::vector<std::string>{std::to_string(v) + ".lua"});
}

// Ana (retail) had version 1 delivered; the server now has version 2, whose
// download meets `reply`. Bob (classic) downloads fine throughout.
TEST(Deliver, DownloadFailuresByKind) {
  // Each case makes the download of Ana's version 2 fail differently. 404 and busy give no line
  // and keep the old retail inbox and the whole cache. 401 and 503 end the pass before any inbox
  // is written. Every other failure gives a problem line and delivers retail without Ana.
  struct Case {
    const char* what;
    std::function<void(World&, std::int64_t)> arrange;  // makes the download of version 2 fail
    std::string why = {};                 // Ana's problem line, "{v}" standing for version 2; empty: no line
    bool keeps_retail = false;            // the retail inbox and the whole cache stay
    std::optional<Kind> ends_with = {};   // the pass fails
  };
  // Builds an arrange step that scripts one reply for the version's download path.
  const auto reply = [](Reply r) {
    return [r](World& w, std::int64_t v) { w.server.script("GET", "/v1/versions/" + std::to_string(v), r); };
  };
  const std::string again = "The server couldn't give this journey just now. It will try again.";
  const std::vector<Case> cases = {
      {"404", reply(Reply::text("no such version", 404)), "", true},
      {"busy", reply(Reply::busy()), "", true},
      {"410", reply(Reply::json({{"error", "this journey was removed"}}, 410)), "this journey was removed"},
      {"403", reply(Reply::text("forbidden", 403)), again},
      {"418 empty", reply(Reply::text("", 418)), again},
      {"200 but another journey",
       [](World& w, std::int64_t v) {
         // The body is validly compressed, with the right content type, but holds other text, so
         // only the fingerprint check can catch it.
         Reply r;
         r.body = FakeServer::compress("not what the fingerprint says");
         r.content_type = "application/zstd";
         w.server.script("GET", "/v1/versions/" + std::to_string(v), r);
       },
       "the server answered 200: version {v} doesn't match the server's fingerprint"},
      {"200 not zstd", reply(Reply::text("plain", 200)), "the server answered 200: not a journey: Unknown frame descriptor"},
      {"status 0: the cache cannot be kept",
       [](World& w, std::int64_t v) { stdfs::create_directories(w.journeys / (std::to_string(v) + ".tmp")); },
       "couldn't keep version {v}: Is a directory"},
      {"401", reply(Reply::text("", 401)), "", true, Kind::NotLinked},
      {"503", reply(Reply::text("", 503)), "", true, Kind::Network},
  };
  for (const auto& c : cases) {
    World w;
    const auto classic = w.game.with_addon("_classic_");
    const auto v1 = w.server.put_journey("_retail_", "Realm", "Ana", "Ana one");
    const auto b1 = w.server.put_journey("_classic_", "Realm", "Bob", "Bob one");
    // The first run delivers Ana one and Bob one, so the retail inbox has content to keep or
    // replace.
    ASSERT_TRUE(w.run().has_value()) << c.what;
    const std::string retail_before = w.data_lua(w.retail);
    // The leftover file shows whether cache cleanup ran: it survives only when cleanup is skipped.
    swl_test::write(w.journeys / "99.tmp", "leftover");
    // The retail inbox is aged so that keeping it shows as an unchanged modification time.
    age(w.inbox(w.retail));
    const auto retail_time = stdfs::last_write_time(w.inbox(w.retail));
    const auto v2 = w.server.put_journey("_retail_", "Realm", "Ana", "Ana two");
    const auto b2 = w.server.put_journey("_classic_", "Realm", "Bob", "Bob two");
    c.arrange(w, v2);

    const auto report = w.run();
    // When the pass ends with an error, even the classic inbox keeps version one, although Bob two
    // downloaded fine.
    if (c.ends_with) {
      ASSERT_FALSE(report.has_value()) << c.what;
      EXPECT_EQ(report.error().kind, *c.ends_with) << c.what;
      EXPECT_EQ(w.data_lua(w.retail), retail_before) << c.what;
      EXPECT_EQ(w.data_lua(classic), inbox::data_lua("Desk", {{std::nullopt, "Bob-Realm", "Bob one", b1}})) << c.what;
      continue;
    }
    ASSERT_TRUE(report.has_value()) << c.what << ": " << report.error().display();
    std::vector<Problem> problems;
    if (!c.why.empty()) {
      std::string why = c.why;
      // Only the first "{v}" is replaced, which is enough because each template holds at most one.
      if (const auto at = why.find("{v}"); at != std::string::npos) why.replace(at, 3, std::to_string(v2));
      problems.push_back({"Ana-Realm", why});
    }
    EXPECT_EQ(report->pass_problems, problems) << c.what;
    // The other game is delivered either way.
    EXPECT_EQ(w.data_lua(classic), inbox::data_lua("Desk", {{std::nullopt, "Bob-Realm", "Bob two", b2}})) << c.what;
    if (c.keeps_retail) {
      EXPECT_EQ(w.data_lua(w.retail), retail_before) << c.what;
      EXPECT_EQ(stdfs::last_write_time(w.inbox(w.retail)), retail_time) << c.what;
      EXPECT_EQ(report->written, std::vector<std::string>{"_classic_"}) << c.what;
      // When retail is kept, the cache is not cleaned at all: both first versions and the leftover
      // file remain.
      for (const auto& kept : {std::to_string(v1) + ".lua", std::to_string(b1) + ".lua", std::string("99.tmp")}) {
        EXPECT_TRUE(stdfs::exists(w.journeys / kept)) << c.what << " " << kept;
      }
    } else {
      // Left out of this pass: the retail inbox is written without Ana.
      EXPECT_EQ(w.data_lua(w.retail), inbox::data_lua("Desk", {})) << c.what;
      EXPECT_EQ(report->written, (std::vector<std::string>{"_classic_", "_retail_"})) << c.what;
      // Only what this pass used stays in the cache.
      EXPECT_EQ(names_in(w.journeys), std::vector<std::string>{std::to_string(b2) + ".lua"}) << c.what;
    }
  }
}

// The folders are taken before the addon folder is removed, so the pass still tries the retail
// inbox. It reports that failure with an empty name and writes the classic inbox anyway.
TEST(Deliver, AFolderThatCannotBeWrittenGivesAProblemAndTheOthersAreWritten) {
  World w;
  const auto classic = w.game.with_addon("_classic_");
  w.server.put_journey("_retail_", "Realm", "Ana", "journey");
  const auto folders = w.folders();
  stdfs::remove_all(w.retail / "Interface" / "AddOns" / "Stridewell");  // the addon went away
  const auto report = pass(w.client, w.st, w.state_path, folders, w.journeys, all_due);
  ASSERT_TRUE(report.has_value()) << report.error().display();
  EXPECT_EQ(report->written, std::vector<std::string>{"_classic_"});
  EXPECT_EQ(report->pass_problems,
            (std::vector<Problem>{{"", "Couldn't write the sync folder in _retail_: No such file or directory"}}));
  EXPECT_EQ(w.data_lua(classic), inbox::data_lua("Desk", {}));
}

// The expected lines show the order of problems. Read failures come first, then standing refusals
// in path order, then each server entry in list order, a rejection before its download failure,
// and last the inbox write failures.
TEST(Pass, ProblemLinesComeInTheirFixedOrder) {
  World w;
  const auto classic = w.game.with_addon("_classic_");
  // Upload phase: an unreadable classic file, then a refused retail file (the
  // refusal is reported with the standing ones).
  const auto unreadable = w.game.saved_file("_classic_", "ACC", "Realm", "Zed", "");
  stdfs::remove(unreadable);
  stdfs::create_symlink("/proc/self/mem", unreadable);
  w.game.saved_file("_retail_", "ACC", "Realm", "Ana", "no key\n");
  w.game.saved_file("_retail_", "ACC", "Realm", "Bob", "no key either\n");
  // Server entries: a rejected one with a journey that fails, then another rejected one.
  const auto v = w.server.put_journey("_retail_", "Realm", "Cy", "journey");
  w.server.edit_character("_retail_", "Realm", "Cy", [](swl_test::CharacterRecord& r) { r.rejected = "one"; });
  w.server.edit_character("_retail_", "Realm", "Dee", [](swl_test::CharacterRecord& r) { r.rejected = "two"; });
  w.server.script("GET", "/v1/versions/" + std::to_string(v), Reply::text("", 403));
  // And the classic inbox cannot be written.
  const auto folders = w.folders();
  // The folders were taken before this removal, so writing the classic inbox fails during the
  // pass.
  stdfs::remove_all(classic / "Interface" / "AddOns" / "Stridewell");

  const auto report = pass(w.client, w.st, w.state_path, folders, w.journeys, all_due);
  ASSERT_TRUE(report.has_value()) << report.error().display();
  const std::string log_in = "Log in once with the updated addon, then log out, so this character can be backed up";
  const std::string rejected = "Your last session here isn't backed up: the server couldn't take it ";
  EXPECT_EQ(report->pass_problems,
            (std::vector<Problem>{
                {"Zed", "Couldn't read the saved file; trying again when it changes"},
                {"Ana", log_in},
                {"Bob", log_in},
                {"Cy-Realm", rejected + "(one)"},
                {"Cy-Realm", "The server couldn't give this journey just now. It will try again."},
                {"Dee-Realm", rejected + "(two)"},
                {"", "Couldn't write the sync folder in _classic_: No such file or directory"},
            }));
}

// The server's realm, name and flavour strings contain path parts. The cache file is named by the
// version id alone, the key appears only inside the inbox text, and the `../../escape` flavour
// matches no folder, so it is never delivered.
TEST(Deliver, ServerGivenNamesNeverNameAFile) {
  World w;
  const auto v = w.server.put_journey("_retail_", "../../../../x", "../../pwned", "journey");
  w.server.put_journey("../../escape", "Realm", "Ana", "journey");
  const auto report = w.run();
  ASSERT_TRUE(report.has_value()) << report.error().display();
  EXPECT_EQ(names_in(w.journeys), std::vector<std::string>{std::to_string(v) + ".lua"});
  EXPECT_EQ(w.data_lua(w.retail), inbox::data_lua("Desk", {{std::nullopt, "../../pwned-../../../../x", "journey", v}}));
  std::vector<std::string> everything;
  // Every entry under the temporary directory is listed, so a file created anywhere in it with one
  // of the server's names would be counted.
  for (const auto& entry : stdfs::recursive_directory_iterator(w.dir.path())) {
    everything.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(std::count(everything.begin(), everything.end(), "pwned"), 0);
  EXPECT_EQ(std::count(everything.begin(), everything.end(), "escape"), 0);
  EXPECT_EQ(std::count(everything.begin(), everything.end(), "x"), 0);
}

}  // namespace
}  // namespace swl_sync::sync
