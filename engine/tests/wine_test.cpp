/*
 * Tests the Wine helpers in swl_sync::wine: mapping a Windows path through a prefix's dosdevices
 * links, reading Steam's libraryfolders.vdf, finding prefixes under a home folder, and listing
 * game installs per prefix and across all prefixes. Each test builds a real folder tree in a
 * TempDir with the swl_test helpers, then compares the returned paths with an expected list. The
 * comparison uses exact order, so each expectation also fixes the order of the search and where
 * repeats are dropped.
 */
#include "swl_sync/wine.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "game_tree.hpp"
#include "temp_dir.hpp"

namespace wine = swl_sync::wine;
namespace stdfs = std::filesystem;
using swl_test::TempDir;

namespace {

TEST(WindowsPath, MapsThroughTheDriveLinkOfThePrefix) {
  struct Case {
    std::string text;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"C:\\Program Files (x86)\\World of Warcraft", "/p/dosdevices/c:/Program Files (x86)/World of Warcraft"},
      {"C:/Program Files (x86)/World of Warcraft", "/p/dosdevices/c:/Program Files (x86)/World of Warcraft"},
      {"c:\\Program Files (x86)\\World of Warcraft", "/p/dosdevices/c:/Program Files (x86)/World of Warcraft"},
      {"D:\\\\\\Games\\WoW", "/p/dosdevices/d:/Games/WoW"},  // leading separators after the drive dropped
      {"Z:\\home\\me\\wow\\", "/p/dosdevices/z:/home/me/wow/"},
      {"C:\\", "/p/dosdevices/c:"},
      {"C:\\Jeux\\W\xC3\xB6W", "/p/dosdevices/c:/Jeux/W\xC3\xB6W"},
      {"CD:\\Games", std::nullopt},
      {":\\Games", std::nullopt},
      {"1:\\Games", std::nullopt},
      {"\xC3\xA9:\\Games", std::nullopt},
      {"C:Games", std::nullopt},
      {"C:", std::nullopt},
      {"\\\\server\\share\\wow", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    // The prefix /p does not exist, so these results come from the text alone.
    const auto got = wine::windows_path("/p", c.text);
    if (!c.expected) {
      EXPECT_EQ(got, std::nullopt) << c.text;
    } else {
      // ASSERT stops the test here, so got-> is never dereferenced on nullopt.
      ASSERT_TRUE(got.has_value()) << c.text;
      EXPECT_EQ(got->string(), *c.expected) << c.text;
    }
  }
}

// The root itself comes first, even with no file, followed by each value whose key is exactly
// "path" (case-sensitive), in file order. Escapes are not undone and an empty value is kept. A
// file holding any non-UTF-8 byte contributes nothing, not even its valid lines.
TEST(SteamLibraries, RootThenThePathLinesInFileOrder) {
  struct Case {
    std::string name;
    std::optional<std::string> vdf;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"no file", std::nullopt, {"/root"}},
      {"Steam's layout",
       "\"libraryfolders\"\n{\n\t\"0\"\n\t{\n\t\t\"path\"\t\t\"/home/me/.local/share/Steam\"\n"
       "\t\t\"label\"\t\t\"\"\n\t\t\"contentid\"\t\t\"42\"\n\t}\n\t\"1\"\n\t{\n"
       "\t\t\"path\"\t\t\"/mnt/games/SteamLibrary\"\n\t}\n}\n",
       {"/root", "/home/me/.local/share/Steam", "/mnt/games/SteamLibrary"}},
      {"CRLF and spaces around", "  \"path\" \"/a\"  \r\n\"path\"\"/b\"\r\n", {"/root", "/a", "/b"}},
      {"other keys list nothing",
       "\"Path\"\t\"/a\"\n\"paths\"\t\"/b\"\n\"label\"\t\"/c\"\n\"apppath\"\t\"/d\"\n x\"path\"\t\"/e\"\n",
       {"/root", "/e"}},  // the second piece is what counts, whatever is before the first quote
      {"a key without a value lists nothing", "\"path\"\n\"path\"\t\n", {"/root"}},
      {"escapes are kept", "\"path\"\t\t\"D:\\\\Steam Library\"\n", {"/root", "D:\\\\Steam Library"}},
      {"an empty value is listed as it is", "\"path\"\t\"\"\n", {"/root", ""}},
      {"not UTF-8", "\"path\"\t\"/a\"\n\"path\"\t\"/b\xff\"\n", {"/root"}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const auto root = dir / "root";
    stdfs::create_directories(root);
    if (c.vdf) swl_test::write(root / "steamapps" / "libraryfolders.vdf", *c.vdf);
    std::vector<std::string> got;
    for (const auto& p : wine::steam_libraries(root)) {
      const auto text = p.string();
      // The temporary root is rewritten to /root so the expected lists do not depend on where
      // TempDir lives; other paths are compared as they are.
      got.push_back(text.starts_with(root.string()) ? "/root" + text.substr(root.string().size()) : text);
    }
    EXPECT_EQ(got, c.expected) << c.name;
  }
}

// Steam's compatdata pfx folders come first, then Games/battlenet, then Bottles, and finally
// .wine. Repeats are judged by path text: the same prefix under .steam/steam and under
// .local/share/Steam is listed twice. A later pass that produces an already-listed path adds
// nothing.
TEST(Prefixes, SearchOrderWithoutRepeatsAndOnlyFoldersHoldingDriveC) {
  TempDir dir;
  const auto home = dir / "home";
  const auto steam = home / ".local" / "share" / "Steam";
  const auto flatpak = home / ".var" / "app" / "com.valvesoftware.Steam" / ".local" / "share" / "Steam";
  const auto library = dir / "library";
  const auto bottles = home / ".var" / "app" / "com.usebottles.bottles" / "data" / "bottles" / "bottles";
  stdfs::create_directories(home / ".steam");
  stdfs::create_directories(steam);
  stdfs::create_directory_symlink(steam, home / ".steam" / "steam");
  swl_test::write(steam / "steamapps" / "libraryfolders.vdf",
                  "\"path\"\t\"" + steam.string() + "\"\n\"path\"\t\"" + library.string() + "\"\n");

  swl_test::wine_prefix(steam / "steamapps" / "compatdata" / "100" / "pfx");
  swl_test::wine_prefix(library / "steamapps" / "compatdata" / "200" / "pfx");
  swl_test::wine_prefix(flatpak / "steamapps" / "compatdata" / "300" / "pfx");
  stdfs::create_directories(steam / "steamapps" / "compatdata" / "400" / "pfx");  // no drive_c
  // A file named drive_c does not make pfx a prefix.
  swl_test::write(steam / "steamapps" / "compatdata" / "500" / "pfx" / "drive_c", "a file");
  stdfs::create_directories(steam / "steamapps" / "compatdata" / "600" / "drive_c");  // not below pfx
  swl_test::wine_prefix(home / "Games" / "battlenet");
  // A folder under Games without drive_c is skipped.
  stdfs::create_directories(home / "Games" / "not-a-prefix");
  swl_test::wine_prefix(bottles / "WoW");
  swl_test::wine_prefix(dir / "real-bottle");
  // This bottle is expected under its link name, bottles/Linked, not under the folder the link
  // points to.
  stdfs::create_directory_symlink(dir / "real-bottle", bottles / "Linked");
  swl_test::wine_prefix(home / ".wine");

  const auto found = wine::prefixes(home);
  // Bottles come in listing order, which the test reads the same way.
  std::vector<stdfs::path> bottle_order;
  // directory_iterator order is unspecified, so the expected tail is built from the same listing.
  for (const auto& e : stdfs::directory_iterator(bottles)) bottle_order.push_back(bottles / e.path().filename());

  std::vector<stdfs::path> expected = {
      // .steam/steam: itself, then its file's libraries (itself again under its
      // other name, and the second library).
      home / ".steam" / "steam" / "steamapps" / "compatdata" / "100" / "pfx",
      steam / "steamapps" / "compatdata" / "100" / "pfx",
      library / "steamapps" / "compatdata" / "200" / "pfx",
      // .local/share/Steam repeats all of these; then the Flatpak Steam.
      flatpak / "steamapps" / "compatdata" / "300" / "pfx",
      home / "Games" / "battlenet",
  };
  expected.insert(expected.end(), bottle_order.begin(), bottle_order.end());
  expected.push_back(home / ".wine");
  EXPECT_EQ(found, expected);
}

// A home that is empty or does not exist yields empty lists rather than an error.
TEST(Prefixes, EmptyHomeHasNone) {
  TempDir dir;
  EXPECT_TRUE(wine::prefixes(dir.path()).empty());
  EXPECT_TRUE(wine::installs(dir.path()).empty());
  EXPECT_TRUE(wine::prefixes(dir / "missing").empty());
}

// The product.db paths are mapped through windows_path in file order, with a repeated entry listed
// once. The prefix's default install folder is always appended last.
TEST(InstallsInPrefix, ProductDbPathsThenTheDefaultFolder) {
  TempDir dir;
  const auto prefix = swl_test::wine_prefix(dir / "pfx");
  const auto fallback = swl_test::default_wine_install(prefix);

  EXPECT_EQ(wine::installs_in_prefix(prefix), (std::vector<stdfs::path>{fallback}));

  swl_test::product_db(prefix, {"D:\\Games\\World of Warcraft", "C:\\Program Files (x86)\\World of Warcraft",
                                "D:\\Games\\World of Warcraft"});
  EXPECT_EQ(wine::installs_in_prefix(prefix),
            (std::vector<stdfs::path>{prefix / "dosdevices" / "d:" / "Games" / "World of Warcraft",
                                      prefix / "dosdevices" / "c:" / "Program Files (x86)" / "World of Warcraft",
                                      fallback}));

  // A product.db that can't be read yields nothing but the default.
  const auto db = prefix / "drive_c" / "ProgramData" / "Battle.net" / "Agent" / "product.db";
  // A folder in place of product.db makes reading fail, which must fall back to the default alone.
  stdfs::remove(db);
  stdfs::create_directories(db);
  EXPECT_EQ(wine::installs_in_prefix(prefix), (std::vector<stdfs::path>{fallback}));
}

// Games/bnet comes before .wine, following the order of prefixes(). Each prefix contributes its
// product.db entries and then its default folder.
TEST(Installs, ConcatenatesThePrefixesInOrder) {
  TempDir dir;
  const auto home = dir / "home";
  const auto games = swl_test::wine_prefix(home / "Games" / "bnet");
  const auto dot_wine = swl_test::wine_prefix(home / ".wine");
  swl_test::product_db(dot_wine, {"E:\\WoW"});
  EXPECT_EQ(wine::installs(home), (std::vector<stdfs::path>{swl_test::default_wine_install(games),
                                                           dot_wine / "dosdevices" / "e:" / "WoW",
                                                           swl_test::default_wine_install(dot_wine)}));
}

}  // namespace
