/*
 * Exercises the install-discovery module against real directory trees built in temporary folders.
 * It covers case-insensitive child lookup, folder listing, the parsers for product-database bytes
 * and for .build.info and .flavor.info text, choosing flavour folders and their versions, addon
 * file lookup, and walks over saved-variable files. It also covers the search for installs across
 * picked folders and Wine prefixes under a home directory. Where order depends on the filesystem,
 * expectations come from an independent listing instead of a hard-coded order. The find_installs
 * tests compare canonical paths and use a snapshot to show that discovery creates, removes and
 * writes nothing.
 */
#include "swl_sync/installs.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "game_tree.hpp"
#include "swl_sync/paths.hpp"
#include "temp_dir.hpp"

namespace installs = swl_sync::installs;
namespace stdfs = std::filesystem;
using swl_test::GameTree;
using swl_test::TempDir;

namespace {

// The folder's entry names in the order the system lists them, read
// independently of the code under test.
std::vector<std::string> listing(const stdfs::path& dir) {
  std::vector<std::string> out;
  // directory_iterator never yields "." or "..", so only real entries are returned. It throws when
  // the folder cannot be opened, so callers pass only folders they created.
  for (const auto& entry : stdfs::directory_iterator(dir)) out.push_back(entry.path().filename().string());
  return out;
}

// Reduces paths to their last component so results can be compared with listing(), which returns
// bare names.
std::vector<std::string> names_of(const std::vector<stdfs::path>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) out.push_back(p.filename().string());
  return out;
}

// ---------------------------------------------------------------------------
// child and dirs_in

TEST(Child, FindsTheEntryIgnoringAsciiCaseAndKeepsItsSpelling) {
  TempDir dir;
  stdfs::create_directories(dir / "INTERFACE");
  swl_test::write(dir / "read Me.txt", "x");
  // Each case pairs the name passed to child with the entry name the result must end in. When
  // nothing matches, the expected name is the one asked, because child then joins the asked name
  // as given.
  struct Case {
    std::string asked;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"Interface", "INTERFACE"},
      {"interface", "INTERFACE"},
      {"READ ME.TXT", "read Me.txt"},  // a file is found as well as a folder
      {"AddOns", "AddOns"},            // nothing matches: the name as asked
      {"Interfac", "Interfac"},        // same letters but shorter: no match
      {"read_me.txt", "read_me.txt"},  // only letters fold; "_" is not " "
  };
  // The asked name is streamed into the failure message so a failing case can be told apart from
  // the others.
  for (const auto& c : cases) {
    EXPECT_EQ(installs::child(dir.path(), c.asked), dir / c.expected) << c.asked;
  }
}

// Three folders differ only by case, so which one child returns depends on listing order, not on
// how closely the case matches.
TEST(Child, TwoCandidatesGiveTheOneListedFirst) {
  TempDir dir;
  for (const char* name : {"interface", "Interface", "INTERFACE", "other"}) stdfs::create_directories(dir / name);
  std::string first;
  // The first listed name that is not "other" is one of the three case variants, and it is the one
  // child must return.
  for (const auto& name : listing(dir.path())) {
    if (name != "other") {
      first = name;
      break;
    }
  }
  // Both spellings of the query must land on the same first-listed entry, which shows the choice
  // ignores case entirely.
  EXPECT_EQ(installs::child(dir.path(), "Interface"), dir / first);
  EXPECT_EQ(installs::child(dir.path(), "iNTERFACE"), dir / first);
}

// A missing folder and a plain file both fail to list. child then returns the parent joined with
// the asked name rather than failing.
TEST(Child, FolderThatCannotBeListedGivesTheNameAsAsked) {
  TempDir dir;
  swl_test::write(dir / "file", "x");
  EXPECT_EQ(installs::child(dir / "missing", "Interface"), dir / "missing" / "Interface");
  EXPECT_EQ(installs::child(dir / "file", "Interface"), dir / "file" / "Interface");
}

TEST(Child, NonUtf8NameIsMatchedAfterDecodingAndKeepsItsBytes) {
  TempDir dir;
  // The last byte is not valid UTF-8. The query spells it as the bytes expected after decoding,
  // and comparing native() checks that the returned path keeps the original raw byte.
  const std::string raw = "Add\xff";
  stdfs::create_directories(dir / raw);
  EXPECT_EQ(installs::child(dir.path(), "add\xEF\xBF\xBD").native(), (dir / raw).native());
}

TEST(DirsIn, KeepsFoldersAndLinksToFoldersInListingOrder) {
  TempDir dir;
  for (const char* name : {"b", "a", "c d", "zz", "_retail_"}) stdfs::create_directories(dir / name);
  swl_test::write(dir / "file", "x");
  stdfs::create_directory_symlink(dir / "a", dir / "link-to-a");
  stdfs::create_symlink(dir / "file", dir / "link-to-file");
  stdfs::create_directory_symlink(dir / "gone", dir / "dangling");

  // The expected names come from listing() filtered by is_directory, which follows links. So
  // link-to-a counts, while link-to-file and the dangling link do not.
  std::vector<std::string> expected;
  for (const auto& name : listing(dir.path())) {
    if (stdfs::is_directory(dir / name)) expected.push_back(name);
  }
  const auto found = installs::dirs_in(dir.path());
  EXPECT_EQ(names_of(found), expected);
  // Five real folders plus link-to-a make six. The count guards against listing() and dirs_in
  // agreeing on a wrong filter.
  EXPECT_EQ(found.size(), 6u);
  // Entries come back as children of the folder asked; links are not resolved to their targets.
  for (const auto& p : found) EXPECT_EQ(p.parent_path(), dir.path());
}

TEST(DirsIn, MissingFolderOrFileHasNone) {
  TempDir dir;
  swl_test::write(dir / "file", "x");
  // A folder that does not exist and a plain file both give an empty result rather than an error.
  EXPECT_TRUE(installs::dirs_in(dir / "missing").empty());
  EXPECT_TRUE(installs::dirs_in(dir / "file").empty());
}

// ---------------------------------------------------------------------------
// Text rules

TEST(ProductDb, FindsWindowsPathsInByteRuns) {
  using namespace std::string_literals;
  struct Case {
    std::string name;
    std::string bytes;
    std::vector<std::string> expected;
  };
  // Input is split into runs at control bytes, DEL and NUL. Within a run, a path starts at an
  // ASCII letter followed by a colon and exactly one slash or backslash, and it takes every
  // printable byte to the run's end. Repeats, including one that differs only by a trailing slash,
  // keep just the first occurrence. The s suffix makes each literal a std::string of its full
  // length, so embedded NUL bytes stay in the input.
  const std::vector<Case> cases = {
      {"forward slashes", "\x0a\x29" "C:/Program Files (x86)/World of Warcraft\x12"s,
       {"C:/Program Files (x86)/World of Warcraft"}},
      {"backslashes", "\x01" "D:\\Games\\World of Warcraft\x02"s, {"D:\\Games\\World of Warcraft"}},
      {"lower-case drive", "\x01" "e:\\wow"s, {"e:\\wow"}},
      {"two slashes are no path", "\x01" "C://cdn.example/wow\x02"s, {}},
      {"a later letter of the run can still start a path", "\x01" "http://x D:/wow\x02"s, {"D:/wow"}},
      {"leading printable bytes are dropped", "\x01" "$*(junkC:\\wow\x02"s, {"C:\\wow"}},
      {"printable bytes after the path belong to it", "\x01" "C:\\wow enUS\x02"s, {"C:\\wow enUS"}},
      {"invalid UTF-8 at the end is dropped", "\x01" "C:\\wow\xff\xfe\x02"s, {"C:\\wow"}},
      {"invalid UTF-8 inside is replaced", "\x01" "C:\\w\xffow\x02"s, {"C:\\w\xEF\xBF\xBDow"}},
      {"valid UTF-8 is kept", "\x01" "C:\\Jeux\\W\xC3\xB6W\x02"s, {"C:\\Jeux\\W\xC3\xB6W"}},
      {"DEL separates runs", "C:/a\x7f" "D:/b"s, {"C:/a", "D:/b"}},
      {"NUL separates runs", "C:/a\x00" "D:/b"s, {"C:/a", "D:/b"}},
      {"a drive root", "\x01" "C:/\x02"s, {"C:/"}},
      {"a colon alone is no path", "\x01" "C:\x02" "C:x\x02"s, {}},
      {"a non-ASCII letter is no drive", "\x01\xC3\xA9:/x\x02"s, {}},
      {"repeats keep the first place", "C:/wow\x00" "D:/x\x00" "C:/wow\x00" "C:/wow/\x00" "C://wow"s,
       {"C:/wow", "D:/x"}},
      {"nothing at all", "", {}},
      {"only separators", "\x00\x01\x1f\x7f"s, {}},
  };
  // The case name labels a failing expectation.
  for (const auto& c : cases) {
    EXPECT_EQ(installs::installs_in_product_db(c.bytes), c.expected) << c.name;
  }
}

TEST(BuildInfo, ReadsProductAndVersionColumnsOfTheHeader) {
  using Rows = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::string name;
    std::string text;
    Rows expected;
  };
  // The header is the first non-blank line. A header cell names a column only if the text before
  // "!" is exactly Version or Product, untrimmed and case-sensitive. Data cells are trimmed but
  // not cut at "!". Rows with too few cells to reach both columns are skipped. Each result pair is
  // (product, version).
  const std::vector<Case> cases = {
      {"typed header cells",
       "Branch!STRING:0|Active!DEC:1|Version!STRING:0|Product!STRING:0\n"
       "eu|1|11.0.2.56421|wow\n"
       "eu|1|1.15.7.61582|wow_classic_era\n",
       {{"wow", "11.0.2.56421"}, {"wow_classic_era", "1.15.7.61582"}}},
      {"plain header cells, product first", "Product|Version\nwow| 11.0.2 \n", {{"wow", "11.0.2"}}},
      {"blank lines before the header and between rows, CRLF",
       "\r\n  \r\nVersion!S|Product!S\r\n\r\n1.2|wow\r\n \t\r\n3.4|wow_beta\r\n",
       {{"wow", "1.2"}, {"wow_beta", "3.4"}}},
      {"lower-case header gives no rows", "version!STRING:0|product!STRING:0\n1.2|wow\n", {}},
      {"header cells are not trimmed", " Version|Product\n1.2|wow\n", {}},
      {"no product column", "Branch|Version\neu|1.2\n", {}},
      {"the first of two equal columns counts", "Version|Product|Version\n1.2|wow|9.9\n", {{"wow", "1.2"}}},
      {"short rows are skipped", "Branch|Version|Product\neu|1.2\neu\neu|3.4|wow\n", {{"wow", "3.4"}}},
      {"data cells are not cut at !", "Version!S|Product!S\n1.2!x|wow!y\n", {{"wow!y", "1.2!x"}}},
      {"empty text", "", {}},
      {"blank text", " \n\t\n", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(installs::build_versions(c.text), c.expected) << c.name;
  }
}

TEST(FlavorInfo, ProductCodeIsTheSecondNonBlankLine) {
  struct Case {
    std::string text;
    std::optional<std::string> expected;
  };
  // The first non-blank line is taken as the header and is not checked. The next non-blank line,
  // trimmed, is the product code, and later lines are ignored. With no second non-blank line the
  // result is absent.
  const std::vector<Case> cases = {
      {"Product Flavor!STRING:0\nwow_classic_era\n", "wow_classic_era"},
      {"\n  \nProduct Flavor!STRING:0\r\n\r\n  wow  \r\nthird\n", "wow"},
      {"Product Flavor!STRING:0\n", std::nullopt},
      {"Product Flavor!STRING:0\n \n\t\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(installs::flavor(c.text), c.expected) << c.text;
  }
}

// ---------------------------------------------------------------------------
// Flavour folders

TEST(FlavourFolders, OnlyNamesLongerThanTwoBytesWithUnderscoresAtBothEndsCount) {
  TempDir dir;
  GameTree game(dir / "World of Warcraft");
  // Only names of at least three bytes that begin and end with an underscore qualify. "___" counts
  // because its first and last underscores are distinct bytes, while "__" and "_" do not.
  for (const char* name : {"__", "_", "_a_", "___", "_retail", "retail_", "_classic_era_", "Interface"}) {
    game.with_addon(name);
  }
  std::vector<std::string> folder_names;
  for (const auto& f : installs::game_folders(game.path())) folder_names.push_back(f.name);
  // Byte order puts "___" first because "_" (0x5F) sorts before "a" (0x61) and "c" (0x63).
  EXPECT_EQ(folder_names, (std::vector<std::string>{"___", "_a_", "_classic_era_"}));

  std::vector<std::string> dir_names;
  for (const auto& d : installs::game_dirs(game.path())) dir_names.push_back(d.name);
  // With the addon in every folder, game_dirs keeps the same names; the two lists differ only
  // where the addon is missing.
  EXPECT_EQ(dir_names, folder_names);
}

TEST(FlavourFolders, AddonDecidesGameFolderButNotGameDir) {
  TempDir dir;
  GameTree game(dir / "wow");
  game.with_addon("_retail_");
  game.flavour("_beta_");                                           // no addon
  // _ptr_ holds a .toc of another name, and _xptr_ holds a folder named like the .toc. Neither
  // counts as holding the addon, though both are still flavour directories.
  swl_test::write(game.path() / "_ptr_" / "Interface" / "AddOns" / "Stridewell" / "Other.toc", "");
  stdfs::create_directories(game.path() / "_xptr_" / "Interface" / "AddOns" / "Stridewell" / "Stridewell.toc");
  // _file_ has a valid flavour name but is a plain file, so it is left out of both lists.
  swl_test::write(game.path() / "_file_", "not a folder");
  // The addon spelt in other cases is found all the same.
  swl_test::write(game.path() / "_classic_" / "interface" / "ADDONS" / "stridewell" / "STRIDEWELL.TOC", "");

  const auto folders = installs::game_folders(game.path());
  const std::vector<installs::GameFolder> expected_folders = {
      {game.path() / "_classic_", "_classic_"},
      {game.path() / "_retail_", "_retail_"},
  };
  EXPECT_EQ(folders, expected_folders);

  std::vector<std::string> dir_names;
  for (const auto& d : installs::game_dirs(game.path())) dir_names.push_back(d.name);
  // game_dirs skips the addon check but still requires a directory, so _beta_, _ptr_ and _xptr_
  // appear here but not in game_folders.
  EXPECT_EQ(dir_names, (std::vector<std::string>{"_beta_", "_classic_", "_ptr_", "_retail_", "_xptr_"}));
}

TEST(FlavourFolders, SortedByNameBytesWithLinksFollowed) {
  TempDir dir;
  GameTree game(dir / "wow");
  for (const char* name : {"_retail_", "_classic_", "_Z_", "_classic_era_", "_\xC3\xA9_"}) game.with_addon(name);
  const auto elsewhere = GameTree(dir / "elsewhere").with_addon("_x_");
  // The link is followed, so _linked_ qualifies through the addon in its target.
  stdfs::create_directory_symlink(elsewhere, game.path() / "_linked_");

  std::vector<std::string> names;
  for (const auto& f : installs::game_folders(game.path())) names.push_back(f.name);
  // Byte order: upper case before lower, a prefix before its extensions, non-ASCII last.
  EXPECT_EQ(names, (std::vector<std::string>{"_Z_", "_classic_", "_classic_era_", "_linked_", "_retail_",
                                             "_\xC3\xA9_"}));
}

TEST(FlavourFolders, NonUtf8NameIsDecodedButThePathKeepsTheListedBytes) {
  TempDir dir;
  GameTree game(dir / "wow");
  // The middle byte is not valid UTF-8, so the decoded name and the on-disk name differ.
  const std::string raw = "_cl\xff" "assic_";
  game.with_addon(raw);
  const auto folders = installs::game_folders(game.path());
  ASSERT_EQ(folders.size(), 1u);
  // name holds the decoded text, while path keeps the listed bytes, so the path still opens the
  // real folder, as is_directory confirms.
  EXPECT_EQ(folders[0].name, "_cl\xEF\xBF\xBD" "assic_");
  EXPECT_EQ(folders[0].path.native(), (game.path() / raw).native());
  EXPECT_TRUE(stdfs::is_directory(folders[0].path));

  const auto dirs = installs::game_dirs(game.path());
  ASSERT_EQ(dirs.size(), 1u);
  // game_dirs keeps the raw bytes in its path in the same way.
  EXPECT_EQ(dirs[0].path.native(), (game.path() / raw).native());
}

TEST(FlavourFolders, MissingOrUnlistableInstallHasNone) {
  TempDir dir;
  swl_test::write(dir / "file", "x");
  // A missing install and a plain file both yield empty lists from each function.
  for (const auto& install : {dir / "missing", dir / "file"}) {
    EXPECT_TRUE(installs::game_folders(install).empty());
    EXPECT_TRUE(installs::game_dirs(install).empty());
  }
}

TEST(GameDirs, VersionComesFromTheRowOfTheFlavourProduct) {
  struct Case {
    std::string version_text;
    std::optional<installs::GameVersion> expected;
  };
  // The version is read from the first two dot-separated parts as unsigned numbers. One leading
  // "+" per part is allowed, and anything after the second part is ignored. Each part must fit in
  // 32 bits, so 4294967295 passes and 4294967296 fails. A part that is missing, empty, signed or
  // padded with a space makes the version absent.
  const std::vector<Case> cases = {
      {"1.15.7.61582", installs::GameVersion{1, 15}},
      {"11.0", installs::GameVersion{11, 0}},
      {"+4.+3.x", installs::GameVersion{4, 3}},
      {"4294967295.0", installs::GameVersion{4294967295u, 0}},
      {"11", std::nullopt},
      {"1.x", std::nullopt},
      {"1.", std::nullopt},
      {".1", std::nullopt},
      {"-1.2", std::nullopt},
      {"1.-2", std::nullopt},
      {"++1.2", std::nullopt},
      {"+.2", std::nullopt},
      {"1 .2", std::nullopt},
      {"4294967296.0", std::nullopt},
      {"", std::nullopt},
  };
  TempDir dir;
  GameTree game(dir / "wow");
  // The folder gets a .flavor.info naming wow_classic_era but no addon. game_dirs still lists it,
  // so one entry is expected each round.
  game.flavor_info("_classic_era_", "wow_classic_era");
  for (const auto& c : cases) {
    // Each round rewrites .build.info with the case text in the first wow_classic_era row and
    // 9.9.9 in a second. The invalid cases still expect no version, which shows the first matching
    // row decides and the later row is never used as a fallback.
    game.build_info({{"wow", "11.0.2.56421"}, {"wow_classic_era", c.version_text}, {"wow_classic_era", "9.9.9"}});
    const auto dirs = installs::game_dirs(game.path());
    ASSERT_EQ(dirs.size(), 1u);
    EXPECT_EQ(dirs[0].version, c.expected) << c.version_text;
  }
}

TEST(GameDirs, VersionIsAbsentWhenTheInstallDoesNotTellIt) {
  TempDir dir;
  GameTree game(dir / "wow");
  game.build_info({{"wow", "11.0.2.56421"}, {"wow_classic", "4.4.1.57916"}});
  game.flavor_info("_retail_", "wow");
  game.flavor_info("_classic_", "wow_classic");
  game.flavor_info("_ptr_", "wowt");                                       // no row for it
  game.flavor_info("_beta_", "WOW");                                       // product compared exactly
  swl_test::write(game.path() / "_one_" / ".flavor.info", "Product Flavor!STRING:0\n");  // one line only
  swl_test::write(game.path() / "_bad_" / ".flavor.info", "Product Flavor!STRING:0\nwow\xff\n");  // not UTF-8
  game.flavour("_none_");                                                  // no .flavor.info

  // Names and versions are collected as pairs so one comparison checks membership, order and
  // version together.
  std::vector<std::pair<std::string, std::optional<installs::GameVersion>>> got;
  for (const auto& d : installs::game_dirs(game.path())) got.emplace_back(d.name, d.version);
  // Only _classic_ and _retail_ find a row whose product matches theirs exactly. Every other
  // folder stays listed with no version, in byte order of name.
  const std::vector<std::pair<std::string, std::optional<installs::GameVersion>>> expected = {
      {"_bad_", std::nullopt},   {"_beta_", std::nullopt},
      {"_classic_", std::pair{4u, 4u}}, {"_none_", std::nullopt},
      {"_one_", std::nullopt},   {"_ptr_", std::nullopt},
      {"_retail_", std::pair{11u, 0u}},
  };
  EXPECT_EQ(got, expected);

  // Without a usable .build.info every version is absent, and every folder stays.
  for (const std::string& text : {std::string(""), std::string("version|product\n11.0|wow\n"),
                                 std::string("Version|Product\n11.0|wow\xff\n")}) {
    // The three texts are empty, a header whose column names are lower case, and a data row that
    // is not valid UTF-8. Each leaves every folder in place with no version.
    swl_test::write(game.path() / ".build.info", text);
    const auto dirs = installs::game_dirs(game.path());
    EXPECT_EQ(dirs.size(), expected.size());
    for (const auto& d : dirs) EXPECT_EQ(d.version, std::nullopt) << d.name;
  }
  // Removing .build.info altogether must not drop any folder either.
  stdfs::remove(game.path() / ".build.info");
  EXPECT_EQ(installs::game_dirs(game.path()).size(), expected.size());
}

// ---------------------------------------------------------------------------
// The addon inside a flavour folder

TEST(AddonFiles, FoldersAreLookedUpIgnoringCaseAndFallBackToTheExactNames) {
  TempDir dir;
  const auto flavour = dir / "_retail_";
  stdfs::create_directories(flavour);
  // With nothing below the flavour folder, both lookups fall back to the exact spellings
  // Interface, AddOns, Stridewell and Stridewell.toc.
  EXPECT_EQ(installs::addons_folder(flavour), flavour / "Interface" / "AddOns");
  EXPECT_EQ(installs::addon_toc(flavour), flavour / "Interface" / "AddOns" / "Stridewell" / "Stridewell.toc");

  // Once every level exists in a different case, each lookup returns the spelling found on disk.
  swl_test::write(flavour / "INTERFACE" / "addons" / "StrideWell" / "stridewell.TOC", "");
  EXPECT_EQ(installs::addons_folder(flavour), flavour / "INTERFACE" / "addons");
  EXPECT_EQ(installs::addon_toc(flavour), flavour / "INTERFACE" / "addons" / "StrideWell" / "stridewell.TOC");

  // The addon's folder missing: the exact name below the folder that exists.
  stdfs::remove_all(flavour / "INTERFACE" / "addons" / "StrideWell");
  EXPECT_EQ(installs::addon_toc(flavour), flavour / "INTERFACE" / "addons" / "Stridewell" / "Stridewell.toc");
}

TEST(AddonFiles, VersionIsTheFirstVersionLineOfTheToc) {
  struct Case {
    std::string toc;
    std::optional<std::string> expected;
  };
  // Only a line that starts exactly with "## Version:" counts, and its value is trimmed. The first
  // such line decides: if its value is empty or the @project-version@ token, the result is absent
  // and later lines are not consulted. A .toc that is not valid UTF-8 yields no version at all.
  const std::vector<Case> cases = {
      {swl_test::addon_toc_text("1.4.2"), "1.4.2"},
      {"## Interface: 110002\r\n## Version:   2.0.0-beta \r\n", "2.0.0-beta"},
      {"## Version:1.0\n", "1.0"},
      {"## Version: @project-version@\n## Version: 2.0.0\n", std::nullopt},
      {"## Version:   \n## Version: 2.0.0\n", std::nullopt},
      {"## Version:\n", std::nullopt},
      {"## version: 1.0\n", std::nullopt},      // exact case only
      {"##Version: 1.0\n", std::nullopt},
      {" ## Version: 1.0\n", std::nullopt},     // must begin the line
      {"## Title: Stridewell\n", std::nullopt},
      {"## Version: 1.0 \xff\n", std::nullopt},  // not UTF-8: unreadable as text
      {"", std::nullopt},
  };
  TempDir dir;
  const auto flavour = dir / "_retail_";
  for (const auto& c : cases) {
    // Each round overwrites the .toc at the path addon_toc reports for the flavour folder.
    swl_test::write(installs::addon_toc(flavour), c.toc);
    EXPECT_EQ(installs::addon_version(flavour), c.expected) << c.toc;
  }
  // Once the whole Interface tree is gone, the version is absent rather than an error.
  stdfs::remove_all(flavour / "Interface");
  EXPECT_EQ(installs::addon_version(flavour), std::nullopt);
}

// ---------------------------------------------------------------------------
// Saved files

TEST(SavedFiles, SortedByAccountRealmAndCharacterComponentByComponent) {
  TempDir dir;
  GameTree game(dir / "wow");
  // with_addon returns the flavour folder's path, which is used below to write the files that must
  // not count.
  const auto flavour = game.with_addon("_retail_");
  // Written out of order; "Realm-EU" sorts after "Realm" by components
  // although "-" sorts before "/" as text.
  const auto c4 = game.saved_file("_retail_", "ACCOUNT2", "Draenor", "Aaa");
  const auto c3 = game.saved_file("_retail_", "ACCOUNT1", "Realm-EU", "Aaa");
  const auto c2 = game.saved_file("_retail_", "ACCOUNT1", "Realm", "Zed");
  const auto c1 = game.saved_file("_retail_", "ACCOUNT1", "Realm", "Bob");
  // The account-wide SavedVariables folder is walked like a realm and gives nothing.
  swl_test::write(flavour / "WTF" / "Account" / "ACCOUNT1" / "SavedVariables" / "Stridewell.lua", "x");
  // Not saved files of a character: another addon, wrong case, a folder of the name.
  swl_test::write(flavour / "WTF" / "Account" / "ACCOUNT1" / "Realm" / "Bob" / "SavedVariables" / "Other.lua", "x");
  swl_test::write(flavour / "WTF" / "Account" / "ACCOUNT1" / "Realm" / "Cid" / "savedvariables" / "Stridewell.lua",
                  "x");
  swl_test::write(flavour / "WTF" / "Account" / "ACCOUNT1" / "Realm" / "Dan" / "SavedVariables" / "stridewell.lua",
                  "x");
  stdfs::create_directories(flavour / "WTF" / "Account" / "ACCOUNT1" / "Realm" / "Eve" / "SavedVariables" /
                            "Stridewell.lua");
  swl_test::write(flavour / "WTF" / "Account" / "ACCOUNT1" / "Realm" / "Stridewell.lua", "x");

  // saved_files walks WTF/Account/<account>/<realm>/<character>/SavedVariables/Stridewell.lua,
  // with exact case at each fixed name. The extra entries written above each miss one of those
  // rules.
  const installs::GameFolder folder{flavour, "_retail_"};
  const std::vector<installs::SavedFile> expected = {
      {"_retail_", c1}, {"_retail_", c2}, {"_retail_", c3}, {"_retail_", c4}};
  // Sorting by components gives account, then realm, then character. For example,
  // ACCOUNT1/Realm/Bob and ACCOUNT1/Realm/Zed come before ACCOUNT1/Realm-EU, and ACCOUNT2 comes
  // last.
  EXPECT_EQ(installs::saved_files(folder), expected);
}

TEST(SavedFiles, LinksAreFollowedAndTheFolderNameIsCarried) {
  TempDir dir;
  GameTree game(dir / "wow");
  game.with_addon("_classic_");
  const auto real = game.saved_file("_classic_", "ACC", "Realm", "Kept");
  // Links the Kept character folder under the name Linked, so the same file is reached through a
  // second realm entry.
  stdfs::create_directory_symlink(real.parent_path().parent_path(),
                                  game.path() / "_classic_" / "WTF" / "Account" / "ACC" / "Realm" / "Linked");
  stdfs::create_symlink(real, dir / "outside.lua");
  const auto sv = game.path() / "_classic_" / "WTF" / "Account" / "ACC" / "Realm" / "Filelink" / "SavedVariables";
  stdfs::create_directories(sv);
  // Filelink's Stridewell.lua is a link to a link to the real file. It is followed to a regular
  // file and counts.
  stdfs::create_symlink(dir / "outside.lua", sv / "Stridewell.lua");

  // The folder name is free text: saved_files copies it into each result without checking it
  // against the path.
  const installs::GameFolder folder{game.path() / "_classic_", "shown name"};
  const auto files = installs::saved_files(folder);
  // Three results, sorted by character name (Filelink, Kept, Linked). Each path is kept as walked
  // rather than resolved through links.
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0].path, sv / "Stridewell.lua");
  EXPECT_EQ(files[1].path.parent_path().parent_path().filename(), "Kept");
  EXPECT_EQ(files[2].path.parent_path().parent_path().filename(), "Linked");
  for (const auto& f : files) EXPECT_EQ(f.folder, "shown name");
}

TEST(SavedFiles, FolderWithoutWtfHasNone) {
  TempDir dir;
  EXPECT_TRUE(installs::saved_files({dir / "_retail_", "_retail_"}).empty());
  swl_test::write(dir / "_retail_" / "wtf" / "Account" / "A" / "R" / "C" / "SavedVariables" / "Stridewell.lua", "x");
  EXPECT_TRUE(installs::saved_files({dir / "_retail_", "_retail_"}).empty());  // WTF is exact case
}

// ---------------------------------------------------------------------------
// Value types

TEST(Types, PathsCompareByComponents) {
  // Equality compares paths by components, so doubled or trailing separators do not matter, while
  // the name and the version must match as well.
  EXPECT_EQ((installs::GameFolder{"/g//_retail_/", "_retail_"}), (installs::GameFolder{"/g/_retail_", "_retail_"}));
  EXPECT_NE((installs::GameFolder{"/g/_retail_", "_retail_"}), (installs::GameFolder{"/g/_retail_", "_ptr_"}));
  EXPECT_NE((installs::GameFolder{"/g/_retail_", "_retail_"}), (installs::GameFolder{"/h/_retail_", "_retail_"}));
  EXPECT_EQ((installs::SavedFile{"_a_", "/x//y.lua"}), (installs::SavedFile{"_a_", "/x/y.lua"}));
  EXPECT_NE((installs::SavedFile{"_a_", "/x/y.lua"}), (installs::SavedFile{"_b_", "/x/y.lua"}));
  EXPECT_EQ((installs::GameDir{"/g/_a_/", "_a_", std::pair{1u, 2u}}), (installs::GameDir{"/g/_a_", "_a_", std::pair{1u, 2u}}));
  EXPECT_NE((installs::GameDir{"/g/_a_", "_a_", std::pair{1u, 2u}}), (installs::GameDir{"/g/_a_", "_a_", std::nullopt}));
}

// ---------------------------------------------------------------------------
// Install folders

std::string vdf_listing(const std::vector<stdfs::path>& libraries) {
  // Builds a libraryfolders.vdf text with one numbered block per library giving its path. The apps
  // block is the same in every entry.
  std::string out = "\"libraryfolders\"\n{\n";
  for (std::size_t i = 0; i < libraries.size(); ++i) {
    out += "\t\"" + std::to_string(i) + "\"\n\t{\n\t\t\"path\"\t\t\"" + libraries[i].string() +
           "\"\n\t\t\"label\"\t\t\"\"\n\t\t\"apps\"\n\t\t{\n\t\t\t\"2357570\"\t\t\"1234\"\n\t\t}\n\t}\n";
  }
  return out + "}\n";
}

// Every entry below `root` (links not followed) with its type, size and
// modification time: equal snapshots mean nothing was created, removed or written.
std::vector<std::string> snapshot(const stdfs::path& root) {
  std::vector<std::string> out;
  for (const auto& entry : stdfs::recursive_directory_iterator(root)) {
    const auto status = entry.symlink_status();
    // The numeric file type is part of each line, so a file replaced by a folder or a link shows
    // up as a change.
    std::string line = entry.path().string() + " " + std::to_string(static_cast<int>(status.type()));
    // Time and size are skipped for links, because those calls follow the link and would describe
    // its target instead.
    if (!entry.is_symlink()) {
      line += " " + std::to_string(entry.last_write_time().time_since_epoch().count());
      if (entry.is_regular_file()) line += " " + std::to_string(entry.file_size());
    }
    out.push_back(std::move(line));
  }
  // Sorting makes the result independent of the order recursive_directory_iterator visits entries.
  std::sort(out.begin(), out.end());
  return out;
}

TEST(FindInstalls, WithoutHomeOnlyExistingPickedFoldersCountOnceEachCanonical) {
  TempDir dir;
  const auto a = dir / "a";
  const auto b = dir / "b b";
  stdfs::create_directories(a);
  stdfs::create_directories(b);
  swl_test::write(dir / "file", "x");
  stdfs::create_directory_symlink(a, dir / "link-to-a");
  stdfs::create_directory_symlink(dir / "gone", dir / "dangling");

  const std::vector<stdfs::path> picked = {
      dir / "link-to-a",       // stands as a, at the first place
      dir / "missing",         // no longer exists
      dir / "file",            // not a directory
      dir / "dangling",
      b / "",                  // trailing separator
      a / ".." / "a",          // a again
      a,
      b,
  };
  // With no home, only the picked folders are searched. Those that are not existing directories
  // are dropped, and the rest are canonicalised and deduplicated, each keeping its first place.
  const auto found = installs::find_installs(picked, std::nullopt);
  // link-to-a canonicalises to a and takes first place. "a/../a" and the later a are repeats, and
  // "b b/" equals b.
  EXPECT_EQ(found, (std::vector<stdfs::path>{stdfs::canonical(a), stdfs::canonical(b)}));
  // An empty pick with no home yields nothing.
  EXPECT_TRUE(installs::find_installs({}, std::nullopt).empty());
}

// A home directory holding every kind of Wine prefix discovery searches, and
// the installs each should yield.
struct FixtureHome {
  TempDir dir;
  stdfs::path home = dir / "home";
  stdfs::path steam = home / ".local" / "share" / "Steam";
  // A second library outside the home, reachable only through the libraryfolders.vdf listing.
  stdfs::path library2 = dir / "mnt" / "games" / "SteamLibrary";
  stdfs::path steam_prefix = steam / "steamapps" / "compatdata" / "2357570" / "pfx";
  stdfs::path library_prefix = library2 / "steamapps" / "compatdata" / "1001" / "pfx";
  // A prefix under ~/Games, found by searching that folder rather than through any listing.
  stdfs::path games_prefix = home / "Games" / "x";
  stdfs::path bottle = home / ".var" / "app" / "com.usebottles.bottles" / "data" / "bottles" / "bottles" / "WoW";
  stdfs::path dot_wine = home / ".wine";
  stdfs::path native = dir / "native" / "World of Warcraft";
  stdfs::path bottle_install = bottle / "drive_c" / "Games" / "World of Warcraft";

  FixtureHome() {
    stdfs::create_directories(home / ".steam");
    stdfs::create_directories(steam);
    // ~/.steam/steam links to the same Steam folder, so that prefix is reachable through two roots
    // and must still be found once.
    stdfs::create_directory_symlink(steam, home / ".steam" / "steam");
    swl_test::write(steam / "steamapps" / "libraryfolders.vdf", vdf_listing({steam, library2}));

    // Proton prefix whose product.db names the default path: found through
    // dosdevices/c: and as drive_c, and through both Steam roots.
    swl_test::wine_prefix(steam_prefix);
    swl_test::product_db(steam_prefix, {"C:\\Program Files (x86)\\World of Warcraft"});
    GameTree retail(swl_test::default_wine_install(steam_prefix));
    retail.build_info({{"wow", "11.0.2.56421"}, {"wow_classic_era", "1.15.7.61582"}});
    retail.with_addon("_retail_", "1.4.2");
    retail.flavor_info("_retail_", "wow");
    retail.with_addon("_classic_era_", "1.4.1");
    retail.flavor_info("_classic_era_", "wow_classic_era");
    retail.flavour("_ptr_");
    retail.saved_file("_retail_", "ACCOUNT", "Silvermoon", "Thrall");
    retail.saved_file("_retail_", "ACCOUNT", "Draenor", "Jaina");
    // A compatibility-data folder without drive_c is no prefix.
    stdfs::create_directories(steam / "steamapps" / "compatdata" / "228980" / "pfx" / "dosdevices");

    swl_test::wine_prefix(library_prefix);
    // This prefix gets no product.db entry, so its install is expected at the default path inside
    // drive_c.
    GameTree(swl_test::default_wine_install(library_prefix)).with_addon("_classic_");

    swl_test::wine_prefix(games_prefix);
    GameTree(swl_test::default_wine_install(games_prefix)).with_addon("_retail_");

    // A bottle whose product.db names a folder elsewhere on drive C.
    swl_test::wine_prefix(bottle);
    swl_test::product_db(bottle, {"C:\\Games\\World of Warcraft"});
    GameTree(bottle_install).with_addon("_retail_");

    swl_test::wine_prefix(dot_wine);
    GameTree(swl_test::default_wine_install(dot_wine)).with_addon("_anniversary_");

    GameTree(native).with_addon("_retail_");
    // picked-link points at the library install, which discovery already finds through the
    // listing, so it must not add a second entry.
    stdfs::create_directory_symlink(swl_test::default_wine_install(library_prefix), dir / "picked-link");
  }

  // A link to a Wine install, a path that was never created, and the native install.
  std::vector<stdfs::path> picked() const { return {dir / "picked-link", dir / "gone", native}; }
};

TEST(FindInstalls, FixtureHomeYieldsEachInstallOnceInSearchOrder) {
  FixtureHome f;
  // Taken before any discovery, so the final comparison can show that nothing was written.
  const auto before = snapshot(f.dir.path());

  const auto found = installs::find_installs(f.picked(), f.home);
  // Expected order: Steam prefixes in library order, then ~/Games, then the bottle, then ~/.wine,
  // then picked folders not already found. picked-link adds nothing, and gone does not exist.
  const std::vector<stdfs::path> expected = {
      stdfs::canonical(swl_test::default_wine_install(f.steam_prefix)),
      stdfs::canonical(swl_test::default_wine_install(f.library_prefix)),
      stdfs::canonical(swl_test::default_wine_install(f.games_prefix)),
      stdfs::canonical(f.bottle_install),
      stdfs::canonical(swl_test::default_wine_install(f.dot_wine)),
      stdfs::canonical(f.native),
  };
  EXPECT_EQ(found, expected);

  // $HOME is the home directory when none is given.
  {
    // HOME is set only for this block, so the call without a home argument must reach the same
    // result.
    swl_test::ScopedEnv home("HOME", f.home.string());
    EXPECT_EQ(installs::find_installs(f.picked()), expected);
  }

  ASSERT_EQ(found.size(), expected.size());
  const auto retail = found[0];
  EXPECT_EQ(installs::game_folders(retail), (std::vector<installs::GameFolder>{
                                                {retail / "_classic_era_", "_classic_era_"},
                                                {retail / "_retail_", "_retail_"}}));
  // _ptr_ has no addon and no .flavor.info, so it appears only here, with no version. _retail_
  // maps to 11.0 and _classic_era_ to 1.15 through their .build.info rows.
  EXPECT_EQ(installs::game_dirs(retail),
            (std::vector<installs::GameDir>{{retail / "_classic_era_", "_classic_era_", std::pair{1u, 15u}},
                                            {retail / "_ptr_", "_ptr_", std::nullopt},
                                            {retail / "_retail_", "_retail_", std::pair{11u, 0u}}}));
  const installs::GameFolder retail_folder{retail / "_retail_", "_retail_"};
  const auto account = retail / "_retail_" / "WTF" / "Account" / "ACCOUNT";
  // Draenor sorts before Silvermoon although its file was written second.
  EXPECT_EQ(installs::saved_files(retail_folder),
            (std::vector<installs::SavedFile>{
                {"_retail_", account / "Draenor" / "Jaina" / "SavedVariables" / "Stridewell.lua"},
                {"_retail_", account / "Silvermoon" / "Thrall" / "SavedVariables" / "Stridewell.lua"}}));
  EXPECT_EQ(installs::addon_version(retail / "_retail_"), "1.4.2");
  EXPECT_EQ(installs::addon_version(retail / "_classic_era_"), "1.4.1");

  std::vector<std::string> other_names;
  for (std::size_t i = 1; i < found.size(); ++i) {
    for (const auto& g : installs::game_folders(found[i])) other_names.push_back(g.name);
  }
  // Folder names of the other five installs in found order: the library's _classic_, ~/Games'
  // _retail_, the bottle's _retail_, ~/.wine's _anniversary_, and the native _retail_.
  EXPECT_EQ(other_names, (std::vector<std::string>{"_classic_", "_retail_", "_retail_", "_anniversary_", "_retail_"}));

  // Two scans of an unchanged disk compare equal, and discovery wrote nothing.
  EXPECT_EQ(installs::find_installs(f.picked(), f.home), found);
  EXPECT_EQ(installs::game_folders(retail), installs::game_folders(retail));
  // An equal snapshot means no entry below the fixture was created, removed or modified by any
  // call above.
  EXPECT_EQ(snapshot(f.dir.path()), before);
}

TEST(FindInstalls, HomeFallsBackToThePasswordDatabase) {
  TempDir dir;
  const std::vector<stdfs::path> picked = {dir.path()};
  // getpwuid reads the password database entry for the current user. Its pw_dir is the home that
  // find_installs should fall back to.
  const passwd* pw = ::getpwuid(::getuid());
  ASSERT_NE(pw, nullptr);
  const auto from_passwd = installs::find_installs(picked, stdfs::path(pw->pw_dir));
  ASSERT_FALSE(from_passwd.empty());
  // Whatever the real home contains, the picked folder comes after every Wine install.
  EXPECT_EQ(from_passwd.back(), stdfs::canonical(dir.path()));
  // HOME unset and HOME set to an empty string must both behave like the explicit
  // password-database home.
  for (const std::optional<std::string>& home : {std::optional<std::string>{}, std::optional<std::string>{""}}) {
    swl_test::ScopedEnv env("HOME", home);
    EXPECT_EQ(installs::find_installs(picked), from_passwd);
  }
}

TEST(FindInstalls, PickedFoldersFollowTheWineInstalls) {
  FixtureHome f;
  // Picked first in the list, still after every Wine install; and a picked
  // folder naming a Wine install by its drive link stands at the Wine place.
  const std::vector<stdfs::path> picked = {
      f.native, f.bottle / "dosdevices" / "c:" / "Games" / "World of Warcraft"};
  // The fixture's five Wine installs plus the native one make six.
  const auto found = installs::find_installs(picked, f.home);
  ASSERT_EQ(found.size(), 6u);
  // The drive-link path canonicalises to the bottle install, which keeps its Wine place at index 3
  // instead of a picked place.
  EXPECT_EQ(found[3], stdfs::canonical(f.bottle_install));
  // native comes last although it was picked first.
  EXPECT_EQ(found.back(), stdfs::canonical(f.native));
}

}  // namespace
