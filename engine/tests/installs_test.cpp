#include "swl_sync/installs.hpp"

#include <gtest/gtest.h>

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
  for (const auto& entry : stdfs::directory_iterator(dir)) out.push_back(entry.path().filename().string());
  return out;
}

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
  for (const auto& c : cases) {
    EXPECT_EQ(installs::child(dir.path(), c.asked), dir / c.expected) << c.asked;
  }
}

TEST(Child, TwoCandidatesGiveTheOneListedFirst) {
  TempDir dir;
  for (const char* name : {"interface", "Interface", "INTERFACE", "other"}) stdfs::create_directories(dir / name);
  std::string first;
  for (const auto& name : listing(dir.path())) {
    if (name != "other") {
      first = name;
      break;
    }
  }
  EXPECT_EQ(installs::child(dir.path(), "Interface"), dir / first);
  EXPECT_EQ(installs::child(dir.path(), "iNTERFACE"), dir / first);
}

TEST(Child, FolderThatCannotBeListedGivesTheNameAsAsked) {
  TempDir dir;
  swl_test::write(dir / "file", "x");
  EXPECT_EQ(installs::child(dir / "missing", "Interface"), dir / "missing" / "Interface");
  EXPECT_EQ(installs::child(dir / "file", "Interface"), dir / "file" / "Interface");
}

TEST(Child, NonUtf8NameIsMatchedAfterDecodingAndKeepsItsBytes) {
  TempDir dir;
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

  std::vector<std::string> expected;
  for (const auto& name : listing(dir.path())) {
    if (stdfs::is_directory(dir / name)) expected.push_back(name);
  }
  const auto found = installs::dirs_in(dir.path());
  EXPECT_EQ(names_of(found), expected);
  EXPECT_EQ(found.size(), 6u);
  for (const auto& p : found) EXPECT_EQ(p.parent_path(), dir.path());
}

TEST(DirsIn, MissingFolderOrFileHasNone) {
  TempDir dir;
  swl_test::write(dir / "file", "x");
  EXPECT_TRUE(installs::dirs_in(dir / "missing").empty());
  EXPECT_TRUE(installs::dirs_in(dir / "file").empty());
}

}  // namespace
