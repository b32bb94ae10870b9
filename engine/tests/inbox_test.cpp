/*
 * Tests pin down how the inbox module turns deliveries into a Lua data file and a
 * table-of-contents file, and how it writes both into a game flavour folder. The text builders
 * lua_quote, data_lua and toc_text are checked against exact strings. replace_if_different and
 * write are checked through file contents and through modification times that age pushes back
 * first, so an untouched file keeps its old time. The InboxFolder fixture builds a game tree with
 * the Stridewell addon installed and drives write end to end. The last group loads the generated
 * file in a lua5.1 interpreter run through std::system and compares what Lua sees with what went
 * in, so those tests need lua5.1 reachable from the shell.
 */
#include "swl_sync/inbox.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "game_tree.hpp"
#include "temp_dir.hpp"

namespace inbox = swl_sync::inbox;
using inbox::Delivery;
using swl_test::GameTree;
using swl_test::TempDir;

namespace {

using namespace std::string_literals;
namespace stdfs = std::filesystem;

TEST(LuaQuote, EscapesExactlyFiveCharacters) {
  struct Case {
    std::string text;
    std::string expected;
  };
  // Only backslash, line feed, carriage return, double quote and NUL are escaped; tab, 0x01, 0x7f,
  // UTF-8 and Lua long-bracket text pass through raw inside double quotes. NUL becomes \000 with
  // three digits, so a following digit such as "1" cannot be read by Lua as part of the escape.
  const std::vector<Case> cases = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {R"(back\slash)", R"("back\\slash")"},
      {R"(a\n)", R"("a\\n")"},  // a backslash and n: three characters out
      {"a\nb", R"("a\nb")"},    // a real line feed
      {"a\rb", R"("a\rb")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {"a\0" "1"s, R"("a\0001")"},
      {"\t\x01\x7f", "\"\t\x01\x7f\""},
      {"Zoë 🐉", "\"Zoë 🐉\""},
      {"]] [[ ]=]", R"("]] [[ ]=]")"},
      {"'single'", R"("'single'")"},
  };
  for (const auto& c : cases) {
    // Streaming the input makes a failure name the case.
    EXPECT_EQ(inbox::lua_quote(c.text), c.expected) << c.text;
  }
}

// With no deliveries only the pc line carries data and the chars table is empty.
TEST(DataLua, WithoutDeliveriesIsFiveLines) {
  EXPECT_EQ(inbox::data_lua("Desk", {}),
            "StridewellSync = {\n"
            "    pc = \"Desk\",\n"
            "    chars = {\n"
            "    },\n"
            "}\n");
}

TEST(DataLua, WritesOneLinePerDeliveryInTheGivenOrderWithRestoreOnlyWhenPresent) {
  // Aggregate order is restore, key, journey, version, as the expected lines show. Lines follow
  // the input order, not key order (Bob before Ana); restore is printed whenever it is set, even
  // for -1, and negative versions pass through.
  const std::vector<Delivery> deliveries = {
      {std::nullopt, "Bob-Realm", "line 1\nline 2", 7},
      {5, "Ana-Realm", R"(x\n)", 12},
      {-1, "Cy-Realm", "", -3},
  };
  // The pc name goes through the same quoting, so Desk "1" becomes "Desk \"1\"".
  EXPECT_EQ(inbox::data_lua("Desk \"1\"", deliveries),
            "StridewellSync = {\n"
            "    pc = \"Desk \\\"1\\\"\",\n"
            "    chars = {\n"
            "        [\"Bob-Realm\"] = { version = 7, journey = \"line 1\\nline 2\" },\n"
            "        [\"Ana-Realm\"] = { version = 12, restore = 5, journey = \"x\\\\n\" },\n"
            "        [\"Cy-Realm\"] = { version = -3, restore = -1, journey = \"\" },\n"
            "    },\n"
            "}\n");
}

TEST(TocText, TakesTheFirstInterfaceLineOfTheInstalledAddon) {
  struct Case {
    const char* what;
    std::string installed;
    std::string interface;
  };
  // The value after "## Interface:" has spaces and a CR trimmed from both ends. Only lines
  // starting in column zero with that exact case count, and the first one wins even when its value
  // is empty; with no such line the value is "0".
  const std::vector<Case> cases = {
      {"plain", "## Interface: 110002\n## Title: Stridewell\n", "110002"},
      {"CRLF line ends", "## Title: Stridewell\r\n## Interface: 11507\r\n", "11507"},
      {"last line without line feed", "## Title: x\n## Interface: 40400", "40400"},
      {"several values and spaces kept inside", "## Interface:   110002, 11507  \n", "110002, 11507"},
      {"no space after the colon", "## Interface:110002\n", "110002"},
      {"first of two lines", "## Interface: 1\n## Interface: 2\n", "1"},
      {"lower case keyword skipped", "## interface: 9\n## Interface: 3\n", "3"},
      {"leading space skipped", " ## Interface: 9\n## Interface: 4\n", "4"},
      {"empty value", "## Interface:\n## Interface: 5\n", ""},
      {"no interface line", "## Title: Stridewell\n", "0"},
      {"empty file", "", "0"},
  };
  for (const auto& c : cases) {
    // Every case expects the same four-line file, with only the interface value varying and
    // data.lua as the one file listed.
    EXPECT_EQ(inbox::toc_text(c.installed),
              "## Interface: " + c.interface +
                  "\n## Title: Stridewell Sync\n"
                  "## Notes: Journeys from your other PCs, written by the Stridewell app\n"
                  "data.lua\n")
        << c.what;
  }
}

// Sets a file's modification time far in the past, so that any rewrite shows.
void age(const stdfs::path& path) {
  // Two days back means a rewrite in the same clock tick as the earlier write still shows up as a
  // changed time.
  stdfs::last_write_time(path, stdfs::file_time_type::clock::now() - std::chrono::hours(48));
}

// The result holds true when the file was written and false when its bytes already matched; errors
// come back in place of a value.
TEST(ReplaceIfDifferent, WritesOnlyWhenTheBytesDiffer) {
  TempDir dir;
  const auto path = dir / "data.lua";

  // A missing file counts as different.
  ASSERT_EQ(inbox::replace_if_different(path, "one"), true);  // missing file
  EXPECT_EQ(swl_test::read(path), "one");
  // The temporary file is the target with its extension replaced by .tmp, and it is gone after a
  // successful write.
  EXPECT_FALSE(stdfs::exists(dir / "data.tmp"));

  age(path);
  const auto before = stdfs::last_write_time(path);
  // Equal bytes: false is returned and the aged time is kept.
  ASSERT_EQ(inbox::replace_if_different(path, "one"), false);
  EXPECT_EQ(stdfs::last_write_time(path), before);

  // Longer, same-length and shorter contents are each detected.
  ASSERT_EQ(inbox::replace_if_different(path, "one\n"), true);  // longer
  EXPECT_EQ(swl_test::read(path), "one\n");
  ASSERT_EQ(inbox::replace_if_different(path, "ONE\n"), true);  // same length
  EXPECT_EQ(swl_test::read(path), "ONE\n");
  ASSERT_EQ(inbox::replace_if_different(path, ""), true);  // shorter
  EXPECT_EQ(swl_test::read(path), "");
  EXPECT_NE(stdfs::last_write_time(path), before);
}

// The leftover is longer than the new text, so reading exactly "new" shows the temporary file is
// truncated, not overwritten in place.
TEST(ReplaceIfDifferent, GoesThroughTheTmpSiblingAndReusesAStaleOne) {
  TempDir dir;
  const auto path = dir / "Stridewell_Sync.toc";
  swl_test::write(dir / "Stridewell_Sync.tmp", "a much longer stale leftover");
  ASSERT_EQ(inbox::replace_if_different(path, "new"), true);
  EXPECT_EQ(swl_test::read(path), "new");
  EXPECT_FALSE(stdfs::exists(dir / "Stridewell_Sync.tmp"));
}

TEST(ReplaceIfDifferent, AFailedReplacementLeavesTheTargetAsItWas) {
  TempDir dir;
  const auto path = dir / "data.lua";
  swl_test::write(path, "old");
  // A directory at the temporary name makes creating it fail with IsADirectory, and the target
  // keeps its old bytes.
  stdfs::create_directory(dir / "data.tmp");  // the temporary file cannot be created
  const auto result = inbox::replace_if_different(path, "new");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, swl_sync::IoKind::IsADirectory);
  EXPECT_EQ(swl_test::read(path), "old");
}

// --- Writing the inbox addon into a flavour folder -------------------------

struct InboxFolder : ::testing::Test {
  // Each test gets its own temporary game tree under dir/wow.
  TempDir dir;
  GameTree game{dir / "wow"};
  // Installs the addon with version 1.2.3 and interface 110002 in _retail_; the returned flavour
  // folder is what write takes.
  stdfs::path flavour = game.with_addon("_retail_", "1.2.3", "110002");
  // The inbox addon folder that write fills.
  stdfs::path inbox_dir = flavour / "Interface" / "AddOns" / "Stridewell_Sync";
  std::vector<Delivery> deliveries = {{std::nullopt, "Ana-Realm", "journey A", 3}};
};

TEST_F(InboxFolder, FirstWriteCreatesBothFilesAndASecondIdenticalWriteTouchesNothing) {
  // The first write returns true because both files are new.
  ASSERT_EQ(inbox::write(flavour, "Desk", deliveries), true);
  // The toc is derived from the installed addon's toc text.
  EXPECT_EQ(swl_test::read(inbox_dir / "Stridewell_Sync.toc"), inbox::toc_text(swl_test::addon_toc_text("1.2.3")));
  EXPECT_EQ(swl_test::read(inbox_dir / "data.lua"), inbox::data_lua("Desk", deliveries));

  age(inbox_dir / "Stridewell_Sync.toc");
  age(inbox_dir / "data.lua");
  const auto toc_time = stdfs::last_write_time(inbox_dir / "Stridewell_Sync.toc");
  const auto data_time = stdfs::last_write_time(inbox_dir / "data.lua");
  ASSERT_EQ(inbox::write(flavour, "Desk", deliveries), false);
  EXPECT_EQ(stdfs::last_write_time(inbox_dir / "Stridewell_Sync.toc"), toc_time);
  EXPECT_EQ(stdfs::last_write_time(inbox_dir / "data.lua"), data_time);
  // Exactly two entries: no temporary file is left behind.
  EXPECT_EQ(std::distance(stdfs::directory_iterator(inbox_dir), stdfs::directory_iterator()), 2);
}

// Only the journey changes while the version stays 3, so data.lua must be rewritten and the toc,
// whose interface is unchanged, must keep its time.
TEST_F(InboxFolder, AChangedJourneyWithTheSameVersionRewritesOnlyDataLua) {
  ASSERT_TRUE(inbox::write(flavour, "Desk", deliveries).has_value());
  age(inbox_dir / "Stridewell_Sync.toc");
  const auto toc_time = stdfs::last_write_time(inbox_dir / "Stridewell_Sync.toc");
  deliveries[0].journey = "journey A, one more step";
  ASSERT_EQ(inbox::write(flavour, "Desk", deliveries), true);
  EXPECT_EQ(swl_test::read(inbox_dir / "data.lua"), inbox::data_lua("Desk", deliveries));
  EXPECT_EQ(stdfs::last_write_time(inbox_dir / "Stridewell_Sync.toc"), toc_time);
}

// data.lua is compared with the text as it is made, in pieces; a file that
// differs anywhere, by one byte or in length, is rewritten whole.
TEST_F(InboxFolder, DataLuaDifferingAnywhereIsRewrittenAndAnEqualOneIsLeftAlone) {
  // Repeating a record that holds escapes and a NUL past 300000 bytes, in two deliveries, makes
  // data.lua span more than three 65536-byte pieces.
  std::string big;
  while (big.size() < 300000) big += "{ [\"t\"] = 1750000000, [\"zone\"] = \"Tanaris\\n\" }\n\0"s;
  deliveries = {{std::nullopt, "Ana-Realm", big, 3}, {5, "Bo-Realm", big.substr(7), 4}};
  const std::string text = inbox::data_lua("Desk", deliveries);
  ASSERT_GT(text.size(), 3 * 65536u);

  // Toggling the lowest bit changes one byte and keeps the length, so only a byte-wise comparison
  // catches it.
  const auto flip = [](std::string s, std::size_t at) {
    s[at] = static_cast<char>(s[at] ^ 1);
    return s;
  };
  struct Case {
    std::string what;
    std::string on_disk;
    bool rewritten;
  };
  // Flips sit at both edges of the first piece boundary and at both ends of the file; the length
  // cases cover one byte and one whole piece.
  const std::vector<Case> cases = {
      {"the same bytes", text, false},
      {"first byte", flip(text, 0), true},
      {"last byte of a piece", flip(text, 65535), true},
      {"first byte of the next piece", flip(text, 65536), true},
      {"last byte", flip(text, text.size() - 1), true},
      {"one byte short", text.substr(0, text.size() - 1), true},
      {"a piece short", text.substr(0, text.size() - 65536), true},
      {"one byte more", text + "\n", true},
      {"twice as long", text + text, true},
      {"empty", "", true},
  };
  // The first write creates the folder so each case can plant its own bytes.
  ASSERT_TRUE(inbox::write(flavour, "Desk", deliveries).has_value());
  for (const Case& c : cases) {
    swl_test::write(inbox_dir / "data.lua", c.on_disk);
    age(inbox_dir / "data.lua");
    const auto before = stdfs::last_write_time(inbox_dir / "data.lua");
    ASSERT_EQ(inbox::write(flavour, "Desk", deliveries), c.rewritten) << c.what;
    EXPECT_EQ(swl_test::read(inbox_dir / "data.lua"), text) << c.what;
    // The time changes only when the file was rewritten.
    EXPECT_EQ(stdfs::last_write_time(inbox_dir / "data.lua") != before, c.rewritten) << c.what;
  }

  // Something that cannot be read as a file is replaced too.
  stdfs::remove(inbox_dir / "data.lua");
  // A directory at data.lua cannot be compared or replaced, so write returns an error.
  stdfs::create_directories(inbox_dir / "data.lua" / "inside");
  EXPECT_FALSE(inbox::write(flavour, "Desk", deliveries).has_value());
}

TEST_F(InboxFolder, ANewAddonInterfaceRewritesTheToc) {
  ASSERT_TRUE(inbox::write(flavour, "Desk", deliveries).has_value());
  // Reinstalling with interface 110005 changes the installed toc, so the next write must rewrite
  // the inbox toc.
  game.with_addon("_retail_", "1.2.4", "110005");
  ASSERT_EQ(inbox::write(flavour, "Desk", deliveries), true);
  EXPECT_TRUE(swl_test::read(inbox_dir / "Stridewell_Sync.toc").value().starts_with("## Interface: 110005\n"));
}

// On a case-sensitive file system stridewell_sync and Stridewell_Sync are two distinct folders, so
// the case shows which one write picks.
TEST_F(InboxFolder, FoldersAreFoundIgnoringCaseButOurFolderKeepsItsSpelling) {
  TempDir other;
  const auto odd = other / "_classic_";
  // The installed addon is found under INTERFACE/addons/stridewell as STRIDEWELL.TOC despite the
  // different case.
  swl_test::write(odd / "INTERFACE" / "addons" / "stridewell" / "STRIDEWELL.TOC", "## Interface: 11507\n");
  stdfs::create_directories(odd / "INTERFACE" / "addons" / "stridewell_sync");
  // The parent folders are matched ignoring case, but the inbox folder keeps the exact spelling
  // Stridewell_Sync.
  ASSERT_EQ(inbox::sync_folder(odd), odd / "INTERFACE" / "addons" / "Stridewell_Sync");
  ASSERT_EQ(inbox::write(odd, "Desk", {}), true);
  EXPECT_TRUE(swl_test::read(odd / "INTERFACE" / "addons" / "Stridewell_Sync" / "Stridewell_Sync.toc")
                  .value()
                  .starts_with("## Interface: 11507\n"));
  // The lower-case look-alike is left empty.
  EXPECT_TRUE(stdfs::is_empty(odd / "INTERFACE" / "addons" / "stridewell_sync"));
}

TEST_F(InboxFolder, WithoutTheInstalledAddonsTocNeitherFileIsWritten) {
  stdfs::remove_all(flavour / "Interface" / "AddOns" / "Stridewell");
  // Without the installed toc the write fails with NotFound.
  const auto result = inbox::write(flavour, "Desk", deliveries);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, swl_sync::IoKind::NotFound);
  // The inbox folder is created before the installed toc is read, yet nothing is put in it.
  EXPECT_TRUE(stdfs::is_directory(inbox_dir));
  EXPECT_TRUE(stdfs::is_empty(inbox_dir));
}

TEST_F(InboxFolder, AnInstalledTocThatIsNotUtf8IsAnError) {
  // Byte 0xff is not valid UTF-8, so the installed toc is rejected and neither file appears.
  swl_test::write(flavour / "Interface" / "AddOns" / "Stridewell" / "Stridewell.toc", "## Interface: 1\xff\n");
  const auto result = inbox::write(flavour, "Desk", deliveries);
  ASSERT_FALSE(result.has_value());
  EXPECT_FALSE(stdfs::exists(inbox_dir / "Stridewell_Sync.toc"));
  EXPECT_FALSE(stdfs::exists(inbox_dir / "data.lua"));
}

TEST_F(InboxFolder, LinksPlantedAtTheTemporaryNamesAreNotFollowed) {
  // data.lua runs in the game, and the journeys in it come from the server:
  // a planted link must not carry them into, say, a shell start-up file.
  TempDir home;
  swl_test::write(home / ".profile", "the user's own");
  swl_test::write(home / "notes.txt", "also the user's");
  stdfs::create_directories(inbox_dir);
  // Links sit at both temporary names and point at the user's files.
  stdfs::create_symlink(home / ".profile", inbox_dir / "data.tmp");
  stdfs::create_symlink(home / "notes.txt", inbox_dir / "Stridewell_Sync.tmp");

  ASSERT_EQ(inbox::write(flavour, "Desk", deliveries), true);
  EXPECT_EQ(swl_test::read(home / ".profile"), "the user's own");
  EXPECT_EQ(swl_test::read(home / "notes.txt"), "also the user's");
  for (const char* name : {"data.lua", "Stridewell_Sync.toc"}) {
    // symlink_status does not follow links, so this proves each final name is a plain file and not
    // a link left in place.
    EXPECT_TRUE(stdfs::is_regular_file(stdfs::symlink_status(inbox_dir / name))) << name;
  }
  EXPECT_EQ(swl_test::read(inbox_dir / "data.lua"), inbox::data_lua("Desk", deliveries));
  EXPECT_EQ(swl_test::read(inbox_dir / "Stridewell_Sync.toc"), inbox::toc_text(swl_test::addon_toc_text("1.2.3")));
}

TEST_F(InboxFolder, AFailedDataLuaKeepsTheReplacedToc) {
  // A directory at data.tmp makes only the data file fail.
  stdfs::create_directories(inbox_dir / "data.tmp");  // data.lua cannot be replaced
  const auto result = inbox::write(flavour, "Desk", deliveries);
  ASSERT_FALSE(result.has_value());
  // The toc is written before data.lua and is not rolled back when data.lua fails.
  EXPECT_TRUE(stdfs::is_regular_file(inbox_dir / "Stridewell_Sync.toc"));
  EXPECT_FALSE(stdfs::exists(inbox_dir / "data.lua"));
}

// --- The game's Lua reads what we write -------------------------------------

// Loads `data.lua` into a fresh Lua 5.1 and writes back, for each character,
// its key, journey, version and restore into numbered files, plus every
// global that appeared besides the builtins. No server text names a file.
constexpr const char* kReader = R"lua(
local data, out = arg[1], arg[2]
local before = {}
for k in pairs(_G) do before[k] = true end
local chunk = assert(loadfile(data))
chunk()
local function put(name, text)
  local f = assert(io.open(out .. "/" .. name, "wb"))
  f:write(text)
  f:close()
end
local globals = {}
for k in pairs(_G) do
  if not before[k] then globals[#globals + 1] = tostring(k) end
end
table.sort(globals)
put("globals", table.concat(globals, "\n"))
put("pc", StridewellSync.pc)
local n = 0
for k, v in pairs(StridewellSync.chars) do
  n = n + 1
  put(n .. ".key", k)
  put(n .. ".journey", v.journey)
  put(n .. ".meta", string.format("%d %s", v.version, tostring(v.restore)))
end
put("count", tostring(n))
)lua";

// What the Lua reader recovered from one data file.
struct LuaRead {
  std::string globals;
  std::string pc;
  // Keyed by character key, because the reader walks the Lua table with pairs in no fixed order.
  std::map<std::string, Delivery> chars;  // by key
};

// Writes the reader script next to the data, runs it, and turns its numbered output files back
// into Delivery values.
LuaRead read_with_lua(const TempDir& dir, const stdfs::path& data) {
  const auto script = dir / "reader.lua";
  const auto out = dir / "lua-out";
  swl_test::write(script, kReader);
  stdfs::create_directories(out);
  const std::string command = "lua5.1 '" + script.string() + "' '" + data.string() + "' '" + out.string() + "'";
  const int rc = std::system(command.c_str());
  // EXPECT rather than ASSERT: the caller gets an empty result and its own checks report the
  // mismatch.
  EXPECT_EQ(rc, 0) << "lua5.1 could not load " << data;
  LuaRead read;
  if (rc != 0) return read;
  // A missing output file reads as "?", which never equals an expected value.
  read.globals = swl_test::read(out / "globals").value_or("?");
  read.pc = swl_test::read(out / "pc").value_or("?");
  const int count = std::stoi(swl_test::read(out / "count").value_or("0"));
  for (int i = 1; i <= count; ++i) {
    const std::string n = std::to_string(i);
    Delivery d;
    d.key = swl_test::read(out / (n + ".key")).value();
    d.journey = swl_test::read(out / (n + ".journey")).value();
    // meta is "%d %s" from the reader: the version, one space, then the restore number or nil.
    const std::string meta = swl_test::read(out / (n + ".meta")).value();
    const auto space = meta.find(' ');
    d.version = std::stoll(meta.substr(0, space));
    const std::string restore = meta.substr(space + 1);
    // "nil" means the Lua entry had no restore, matching an unset optional.
    if (restore != "nil") d.restore = std::stoll(restore);
    read.chars[d.key] = d;
  }
  return read;
}

TEST(DataLuaInLua, HostileJourneysKeysAndPcNameReadBackUnchangedAndRunNothing) {
  TempDir dir;
  const auto marker = dir / "pwned";
  std::string every_byte;
  // All 256 byte values in order, 0 through 255.
  for (int b = 0; b < 256; ++b) every_byte += static_cast<char>(b);

  // Journeys include quote and bracket break-outs, escaped-looking text, CR and CRLF, embedded
  // NULs, UTF-8, and two attempts to run os.execute on a marker path.
  const std::vector<std::string> journeys = {
      R"(He said "hi" and left)",
      R"(C:\Games\World of Warcraft\new)",
      "line 1\nline 2\n\nline 4\n",
      R"(escaped \n is not a line feed)",
      "lone\rcarriage return",
      "windows\r\nline ends\r\n",
      "nul\0" "1 then \0" "123 and \0"s,
      "long brackets ]] [[ ]=] [==[ --[[",
      "tabs\tand\x01control\x7f bytes",
      "Zoë 🐉 日本語 Ελληνικά",
      R"("; Pwned = true; x = ")",
      "\\\"; os.execute(\"touch " + marker.string() + "\") --",
      "\"\n os.execute(\"touch " + marker.string() + "\")\n x = \"",
      "trailing backslash \\",
      "",
      every_byte,
      // Long enough that escapes fall across the pieces the text is made in.
      [&] {
        std::string s;
        // 1200 copies make 307200 bytes, so escaped bytes fall on both sides of several piece
        // boundaries.
        for (int i = 0; i < 1200; ++i) s += every_byte;
        return s;
      }(),
      std::string(70000, '\0'),
  };
  std::vector<Delivery> deliveries;
  for (std::size_t i = 0; i < journeys.size(); ++i) {
    // Keys are K0-Realm, K1-Realm and so on, each with its index as the version, so a swapped
    // entry shows.
    deliveries.push_back({std::nullopt, "K" + std::to_string(i) + "-Realm", journeys[i], static_cast<std::int64_t>(i)});
  }
  // A key that tries to close its own quote and add table fields.
  deliveries.push_back({-7, R"(Bad"] = 1, Pwned = { x = "-Realm)", "key escape", -2});
  deliveries.push_back({0, "Esc\\-Realm\n", "key with backslash and line feed", 99});
  const std::string pc = "Desk \"1\" \\ \n Pwned = 1";

  const auto data = dir / "data.lua";
  swl_test::write(data, inbox::data_lua(pc, deliveries));

  const LuaRead read = read_with_lua(dir, data);
  // Only StridewellSync may appear as a new global, so no injected assignment such as Pwned ran.
  EXPECT_EQ(read.globals, "StridewellSync");
  EXPECT_EQ(read.pc, pc);
  // An injected key would add or merge entries and change the count.
  ASSERT_EQ(read.chars.size(), deliveries.size());
  for (const Delivery& d : deliveries) {
    const auto it = read.chars.find(d.key);
    ASSERT_NE(it, read.chars.end()) << d.key;
    EXPECT_EQ(it->second.journey, d.journey) << d.key;
    EXPECT_EQ(it->second.version, d.version) << d.key;
    EXPECT_EQ(it->second.restore, d.restore) << d.key;
  }
  // The marker file would exist if either os.execute had run.
  EXPECT_FALSE(stdfs::exists(marker));
}

// An empty delivery list must still give a loadable file with an empty chars table.
TEST(DataLuaInLua, NoDeliveriesGiveAnEmptyCharacterTable) {
  TempDir dir;
  const auto data = dir / "data.lua";
  swl_test::write(data, inbox::data_lua("Desk", {}));
  const LuaRead read = read_with_lua(dir, data);
  EXPECT_EQ(read.globals, "StridewellSync");
  EXPECT_EQ(read.pc, "Desk");
  EXPECT_TRUE(read.chars.empty());
}

}  // namespace
