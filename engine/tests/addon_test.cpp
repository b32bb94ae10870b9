/*
 * Tests the addon module: unpacking a zip into a folder while refusing any entry that would land
 * outside the addon's own top folder, installing through staging folders and two renames with
 * rollback and start-up recovery, fetching over HTTP within size and time limits, and the small
 * helpers for links, error words, version numbers, signatures and the release description.
 * Archives are built in memory by make_zip, or on disk by the zip command-line tool when its own
 * way of storing permissions or links is what is tested. Each test works in its own TempDir, and
 * each fetch test runs its own local httplib server. Install failures between the renames are
 * produced by passing a Rename function to addon::detail::install.
 */
#include "swl_sync/addon.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>
#include <zip.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "minisign_tool.hpp"
#include "process.hpp"
#include "temp_dir.hpp"
#include "zip_maker.hpp"

namespace addon = swl_sync::addon;
namespace stdfs = std::filesystem;
using swl_sync::IoError;
using swl_sync::IoKind;
using swl_test::TempDir;
using namespace std::chrono_literals;

namespace {

// A default-constructed std::expected<void, std::string> holds a value, so EXPECT_EQ against it
// checks for success and prints the error text when there is one.
const std::expected<void, std::string> kOk;

// ---- archives built by the test ----

using Entry = swl_test::ZipEntry;
using swl_test::make_zip;

// libzip removes an archive without entries, so this one is spelt out: the
// end-of-central-directory record alone.
const std::string kEmptyZip = std::string("PK\x05\x06", 4) + std::string(18, '\0');

// The Version line is the one install compares with its version argument; ChecksTheDeclaredVersion
// shows that the key must be written exactly "## Version: ".
std::string toc(std::string_view version) {
  return "## Interface: 11507\n## Title: Stridewell\n## Version: " + std::string(version) + "\n";
}

// A valid release: a folder entry, the toc and one Lua file. The Lua file carries the version, so
// two releases differ in their bytes as well as in their toc.
std::vector<Entry> release_entries(std::string_view version) {
  return {
      {"Stridewell/", "", Entry::Folder},
      {"Stridewell/Stridewell.toc", toc(version)},
      {"Stridewell/core.lua", "-- core " + std::string(version) + "\n"},
  };
}

std::string release(std::string_view version) { return make_zip(release_entries(version)); }

// Every path below `root`, relative, links not followed.
std::set<std::string> tree(const stdfs::path& root) {
  // The result is empty for a missing root, because the iterator throws when its root does not
  // exist.
  std::set<std::string> out;
  if (!stdfs::exists(root)) return out;
  // recursive_directory_iterator does not descend into directory links by default, so a link
  // counts as one entry and its target's contents never appear.
  for (const auto& e : stdfs::recursive_directory_iterator(root)) {
    out.insert(stdfs::relative(e.path(), root).string());
  }
  return out;
}

// A game install's flavour folder inside a temporary folder.
struct Flavour {
  // Declared first so it is built before the two paths below, which are derived from it; nothing
  // is created on disk, and each test makes only the folders it needs.
  TempDir root;
  stdfs::path flavour = root / "_classic_era_";
  stdfs::path addons = flavour / "Interface" / "AddOns";
};

// ---- unpack ----

TEST(Unpack, WritesTheAddonAndCreatesMissingFolders) {
  // Needed as a directory, because the path operators below join onto it.
  TempDir dir;
  // "Stridewell/libs//./../loose.lua" resolves step by step: libs, then an empty part, then ".",
  // then ".." back up to Stridewell, ending at Stridewell/loose.lua.
  const auto archive = make_zip({
      {"Stridewell/Stridewell.toc", toc("1.0.0")},
      {"Stridewell/libs/deep/util.lua", "return 1\n"},  // no entries for the folders between
      {"Stridewell/media/", "", Entry::Folder},
      {"Stridewell/libs//./../loose.lua", "x"},  // a ".." that stays inside is enclosed
  });
  ASSERT_EQ(addon::unpack(archive, dir / "out"), kOk);
  EXPECT_EQ(swl_test::read(dir / "out/Stridewell/libs/deep/util.lua"), "return 1\n");
  EXPECT_TRUE(stdfs::is_directory(dir / "out/Stridewell/media"));
  // The exact tree shows that the folders between libs and deep were created and that nothing
  // appeared at the unresolved path.
  EXPECT_EQ(tree(dir / "out"), (std::set<std::string>{"Stridewell", "Stridewell/Stridewell.toc", "Stridewell/libs",
                                                      "Stridewell/libs/deep", "Stridewell/libs/deep/util.lua",
                                                      "Stridewell/media", "Stridewell/loose.lua"}));
}

TEST(Unpack, DoesNotApplyStoredPermissions) {
  TempDir dir;
  TempDir src;
  // The zip tool stores each file's mode: 0777 for run.sh and 0700 for the folder.
  swl_test::write(src / "Stridewell/Stridewell.toc", toc("1.0.0"));
  swl_test::write(src / "Stridewell/run.sh", "#!/bin/sh\n");
  stdfs::permissions(src / "Stridewell/run.sh", stdfs::perms::all);
  stdfs::permissions(src / "Stridewell", stdfs::perms::owner_all);
  // Run from inside src, so the entry names start at "Stridewell/" rather than at an absolute
  // path.
  ASSERT_EQ(swl_test::run({"zip", "-q", "-r", (src / "a.zip").string(), "Stridewell"}, src.path()), 0);
  ASSERT_TRUE(addon::unpack(swl_test::read(src / "a.zip").value(), dir.path()));

  // umask can only be read by setting it, so it is set to zero and then put straight back.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  const auto mode = [](const stdfs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 07777;
  };
  // The stored modes are ignored and the usual defaults apply; with a umask of 022 that gives 0644
  // for the file and 0755 for the folder.
  EXPECT_EQ(mode(dir / "Stridewell/run.sh"), 0666 & ~mask);
  EXPECT_EQ(mode(dir / "Stridewell"), 0777 & ~mask);
}

TEST(Unpack, RefusesEntriesOutsideTheAddonFolder) {
  TempDir outside;  // an absolute name points here
  const std::string absolute = (outside / "evil").string();
  struct Case {
    const char* what;
    std::vector<Entry> entries;
  };
  // Each bad entry is added to a complete release, so a refusal can only come from that entry and
  // never from a missing toc.
  const std::vector<Case> cases = {
      {"climbing out", {{"Stridewell/../../evil", "x"}}},
      {"climbing out of a folder", {{"Stridewell/a/../../../evil", "x"}}},
      {"climbing back beside the folder", {{"Stridewell/../evil", "x"}}},
      {"a folder climbing back beside it", {{"Stridewell/a/../../evil/", ""}, {"Stridewell/../evil/x", "x"}}},
      {"absolute name", {{absolute, "x"}}},
      {"top folder in lower case", {{"stridewell/Stridewell.toc", toc("1.0.0")}}},
      {"another top folder", {{"Other/Stridewell.toc", toc("1.0.0")}}},
      {"file beside the folder", {{"evil", "x"}}},
      {"dot first", {{"./Stridewell/Stridewell.toc", toc("1.0.0")}}},
      {"link inside the folder", {{"Stridewell/link", "/etc/passwd", Entry::Link}}},
  };
  // Every case must fail with the same text, and nothing may exist at any place an escaping entry
  // could have reached, including the link itself.
  for (const auto& c : cases) {
    TempDir dir;
    auto entries = release_entries("1.0.0");
    entries.insert(entries.end(), c.entries.begin(), c.entries.end());
    const auto result = addon::unpack(make_zip(entries), dir / "target");
    EXPECT_EQ(result, std::unexpected(std::string("the download has a file outside the addon's folder"))) << c.what;
    EXPECT_FALSE(stdfs::exists(dir / "evil")) << c.what;
    EXPECT_FALSE(stdfs::exists(dir / "target/evil")) << c.what;
    EXPECT_FALSE(stdfs::exists(outside / "evil")) << c.what;
    // symlink_status is used so that a created link is noticed even though its target cannot be
    // reached.
    EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(dir / "target/Stridewell/link"))) << c.what;
  }
}

TEST(Unpack, RefusesALinkMadeByTheZipTool) {
  TempDir src;
  swl_test::write(src / "Stridewell/Stridewell.toc", toc("1.0.0"));
  stdfs::create_symlink("/etc", src / "Stridewell/system");
  // -y stores the link as a link instead of storing the folder it points to.
  ASSERT_EQ(swl_test::run({"zip", "-q", "-r", "-y", (src / "a.zip").string(), "Stridewell"}, src.path()), 0);
  TempDir dir;
  EXPECT_EQ(addon::unpack(swl_test::read(src / "a.zip").value(), dir.path()),
            std::unexpected(std::string("the download has a file outside the addon's folder")));
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(dir / "Stridewell/system")));
}

TEST(Unpack, ReportsArchivesThatAreNotTheAddon) {
  struct Case {
    const char* what;
    std::string archive;
    std::string prefix;  // the error text starts with this
  };
  // Archives that open but hold no toc, or hold it under another letter case or as a folder, are
  // not the addon; bytes the zip reader cannot open get the reader's reason wrapped in
  // parentheses.
  const std::vector<Case> cases = {
      {"no entries", kEmptyZip, "the download isn't the addon"},
      {"no toc", make_zip({{"Stridewell/core.lua", "x"}}), "the download isn't the addon"},
      {"toc is a folder", make_zip({{"Stridewell/Stridewell.toc/", "", Entry::Folder}}),
       "the download isn't the addon"},
      {"toc in another case", make_zip({{"Stridewell/stridewell.toc", toc("1.0.0")}}),
       "the download isn't the addon"},
      {"not a zip", "this is not an archive at all, just some text", "the download isn't a zip ("},
      {"nothing", "", "the download isn't a zip ("},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const auto result = addon::unpack(c.archive, dir.path());
    ASSERT_FALSE(result.has_value()) << c.what;
    EXPECT_TRUE(result.error().starts_with(c.prefix)) << c.what << ": " << result.error();
    // Only the wrapped form is checked for its closing parenthesis.
    if (c.prefix.ends_with('(')) {
      EXPECT_TRUE(result.error().ends_with(')')) << c.what;
    }
  }
}

TEST(Unpack, ReportsACorruptEntryWithTheZipReadersText) {
  const std::string payload(5000, 'a');
  auto archive = make_zip({{"Stridewell/Stridewell.toc", toc("1.0.0")}, {"Stridewell/big.lua", payload}});
  // The payload can be found verbatim only because the entry is stored as written; the assertion
  // makes sure the edit below lands inside the entry's data.
  const auto at = archive.find(payload);
  ASSERT_NE(at, std::string::npos);
  archive[at + 100] = 'b';  // the stored CRC no longer matches
  TempDir dir;
  const auto result = addon::unpack(archive, dir.path());
  zip_error_t crc;
  zip_error_init_with_code(&crc, ZIP_ER_CRC);
  const std::string crc_text = zip_error_strerror(&crc);
  zip_error_fini(&crc);
  // An entry that fails while being read gives the reader's bare text, unlike an archive that
  // fails to open, which gets the "isn't a zip (" wrapping.
  EXPECT_EQ(result, std::unexpected(crc_text));  // the zip reader's own text, nothing added
}

// ---- install ----

TEST(Install, IntoAFlavourWithoutAddOnsCreatesTheFolders) {
  Flavour f;
  stdfs::create_directories(f.flavour);
  // Only the flavour folder exists here, so install has to create Interface and AddOns itself.
  ASSERT_EQ(addon::install(f.addons, release("1.2.0"), "1.2.0"), kOk);
  EXPECT_EQ(swl_test::read(f.addons / "Stridewell/Stridewell.toc"), toc("1.2.0"));
  // The exact tree also shows that no staging folder remains after a successful install.
  EXPECT_EQ(tree(f.addons), (std::set<std::string>{"Stridewell", "Stridewell/Stridewell.toc", "Stridewell/core.lua"}));
}

TEST(Install, ReplacesTheAddonAndKeepsItsLetterCase) {
  Flavour f;
  // The existing folder is named in lower case; install finds it anyway and keeps that name, while
  // the old file inside is gone and the other addon is left alone.
  swl_test::write(f.addons / "stridewell/Stridewell.toc", toc("1.0.0"));
  swl_test::write(f.addons / "stridewell/old.lua", "-- gone after the update\n");
  swl_test::write(f.addons / "Other/Other.toc", "## Version: 9\n");
  ASSERT_EQ(addon::install(f.addons, release("1.1.0"), "1.1.0"), kOk);
  EXPECT_EQ(tree(f.addons), (std::set<std::string>{"stridewell", "stridewell/Stridewell.toc", "stridewell/core.lua",
                                                   "Other", "Other/Other.toc"}));
  EXPECT_EQ(swl_test::read(f.addons / "stridewell/Stridewell.toc"), toc("1.1.0"));
}

TEST(Install, ChecksTheDeclaredVersion) {
  struct Case {
    const char* what;
    std::string toc;
    bool ok;
  };
  // The first Version line decides; blanks and a CR after the version are ignored, but any other
  // text, a different key case, a missing blank or an indent fails the check, as does a toc that
  // is not UTF-8.
  const std::vector<Case> cases = {
      {"exact", "## Version: 2.0.1\n", true},
      {"blanks after the version", "## Title: x\n## Version:\t2.0.1  \n", true},
      {"CRLF lines", "## Title: x\r\n## Version: 2.0.1\r\n", true},
      {"no final line break", "## Version: 2.0.1", true},
      {"first version line is older", "## Version: 2.0.0\n## Version: 2.0.1\n", false},
      {"other version", "## Version: 2.0.2\n", false},
      {"suffix", "## Version: 2.0.1-beta\n", false},
      {"lower-case key", "## version: 2.0.1\n", false},
      {"no blank after ##", "##Version: 2.0.1\n", false},
      {"indented", " ## Version: 2.0.1\n", false},
      {"no version line", "## Title: x\n", false},
      {"not UTF-8", "## Version: 2.0.1\n\xff\n", false},
  };
  for (const auto& c : cases) {
    Flavour f;
    swl_test::write(f.addons / "Stridewell/Stridewell.toc", toc("1.0.0"));
    const auto archive = make_zip({{"Stridewell/Stridewell.toc", c.toc}});
    const auto result = addon::install(f.addons, archive, "2.0.1");
    // A passing toc is written byte for byte; a failing one leaves the old toc in place.
    if (c.ok) {
      EXPECT_TRUE(result.has_value()) << c.what;
      EXPECT_EQ(swl_test::read(f.addons / "Stridewell/Stridewell.toc"), c.toc) << c.what;
    } else {
      EXPECT_EQ(result, std::unexpected(std::string("the download isn't the version it says it is"))) << c.what;
      EXPECT_EQ(swl_test::read(f.addons / "Stridewell/Stridewell.toc"), toc("1.0.0")) << c.what;
    }
    // In both outcomes no staging folder may remain.
    EXPECT_EQ(tree(f.addons), (std::set<std::string>{"Stridewell", "Stridewell/Stridewell.toc"})) << c.what;
  }
}

TEST(Install, ARefusedArchiveLeavesTheOldAddonAndNoStaging) {
  struct Case {
    const char* what;
    std::string archive;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"climbing out", make_zip({{"Stridewell/Stridewell.toc", toc("1.1.0")}, {"Stridewell/../../evil", "x"}}),
       "the download has a file outside the addon's folder"},
      {"link", make_zip({{"Stridewell/Stridewell.toc", toc("1.1.0")}, {"Stridewell/l", "/", Entry::Link}}),
       "the download has a file outside the addon's folder"},
      {"not the addon", make_zip({{"Stridewell/core.lua", "x"}}), "the download isn't the addon"},
      {"empty", kEmptyZip, "the download isn't the addon"},
  };
  for (const auto& c : cases) {
    Flavour f;
    swl_test::write(f.addons / "Stridewell/Stridewell.toc", toc("1.0.0"));
    EXPECT_EQ(addon::install(f.addons, c.archive, "1.1.0"), std::unexpected(c.error)) << c.what;
    // The tree is taken from the temporary root, so a leftover staging folder anywhere under the
    // flavour would also show up.
    EXPECT_EQ(tree(f.root.path()),
              (std::set<std::string>{"_classic_era_", "_classic_era_/Interface", "_classic_era_/Interface/AddOns",
                                     "_classic_era_/Interface/AddOns/Stridewell",
                                     "_classic_era_/Interface/AddOns/Stridewell/Stridewell.toc"}))
        << c.what;
  }
}

TEST(Install, RefusesADevelopersLinkedAddonUntouched) {
  Flavour f;
  TempDir dev;
  swl_test::write(dev / "Stridewell/Stridewell.toc", "## Version: dev\n");
  stdfs::create_directories(f.addons);
  stdfs::create_directory_symlink(dev / "Stridewell", f.addons / "Stridewell");
  // Even this leftover must survive: the link check comes before any cleanup.
  swl_test::write(f.addons / ".Stridewell-new/Stridewell/x", "leftover");  // not even cleaned

  EXPECT_EQ(addon::install(f.addons, release("1.1.0"), "1.1.0"),
            std::unexpected(std::string("the addon folder is a link to a developer copy")));
  EXPECT_TRUE(addon::is_link(f.addons / "Stridewell"));
  // The developer copy that the link points to is left exactly as it was.
  EXPECT_EQ(tree(dev.path()), (std::set<std::string>{"Stridewell", "Stridewell/Stridewell.toc"}));
  EXPECT_TRUE(stdfs::exists(f.addons / ".Stridewell-new/Stridewell/x"));
}

TEST(Install, RemovesLeftoversWithoutFollowingLinks) {
  Flavour f;
  TempDir elsewhere;
  swl_test::write(elsewhere / "keep.txt", "mine");
  swl_test::write(f.addons / "Stridewell/Stridewell.toc", toc("1.0.0"));
  // .Stridewell-new is a link to a folder outside; removing it must remove only the link, and
  // keep.txt must stay.
  stdfs::create_directory_symlink(elsewhere.path(), f.addons / ".Stridewell-new");
  // An old staging folder without a toc is not restored by recover, so install removes it.
  swl_test::write(f.addons / ".Stridewell-old/stale.lua", "stale");

  ASSERT_EQ(addon::install(f.addons, release("1.1.0"), "1.1.0"), kOk);
  EXPECT_EQ(tree(f.addons), (std::set<std::string>{"Stridewell", "Stridewell/Stridewell.toc", "Stridewell/core.lua"}));
  EXPECT_EQ(tree(elsewhere.path()), std::set<std::string>{"keep.txt"});
}

TEST(Install, DanglingLinksAtTheStagingNamesAreRemovedAsLinks) {
  for (const char* staging : {".Stridewell-new", ".Stridewell-old"}) {
    Flavour f;
    swl_test::write(f.addons / "Stridewell/Stridewell.toc", toc("1.0.0"));
    // The link's target never exists; the check below shows that install removed the link and did
    // not write through it.
    stdfs::create_symlink(f.root / "nowhere", f.addons / staging);

    ASSERT_EQ(addon::install(f.addons, release("1.1.0"), "1.1.0"), kOk) << staging;
    EXPECT_EQ(tree(f.addons), (std::set<std::string>{"Stridewell", "Stridewell/Stridewell.toc", "Stridewell/core.lua"}))
        << staging;
    EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(f.root / "nowhere"))) << staging;
  }
}

TEST(Install, AFailedFirstRenameLeavesTheOldAddon) {
  Flavour f;
  swl_test::write(f.addons / "Stridewell/Stridewell.toc", toc("1.0.0"));
  // Every rename fails, so the first one, which would move the old addon away, never happens.
  const addon::detail::Rename rename = [](const stdfs::path&, const stdfs::path&) { return ENOTDIR; };

  const auto result = addon::detail::install(f.addons, release("1.1.0"), "1.1.0", rename);
  // The error is the same words() text that the real errno would produce.
  EXPECT_EQ(result, std::unexpected(addon::words(IoError::from_errno(ENOTDIR))));
  EXPECT_EQ(tree(f.addons), (std::set<std::string>{"Stridewell", "Stridewell/Stridewell.toc"}));
  EXPECT_EQ(swl_test::read(f.addons / "Stridewell/Stridewell.toc"), toc("1.0.0"));
}

TEST(Install, AFailedSecondRenameRollsBack) {
  Flavour f;
  swl_test::write(f.addons / "Stridewell/Stridewell.toc", toc("1.0.0"));
  int calls = 0;
  // The first call moves the old addon away for real, the second reports a full disk, and the
  // third moves the old addon back.
  const addon::detail::Rename rename = [&calls](const stdfs::path& from, const stdfs::path& to) {
    if (++calls == 2) return ENOSPC;
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
  };
  EXPECT_EQ(addon::detail::install(f.addons, release("1.1.0"), "1.1.0", rename),
            std::unexpected(std::string("the disk is full")));
  // Three calls means exactly one rollback rename was made after the failed one.
  EXPECT_EQ(calls, 3);  // away, in (failed), back
  EXPECT_EQ(tree(f.addons), (std::set<std::string>{"Stridewell", "Stridewell/Stridewell.toc"}));
  EXPECT_EQ(swl_test::read(f.addons / "Stridewell/Stridewell.toc"), toc("1.0.0"));
}

TEST(Install, ReportsAFileWhereTheAddOnsFolderShouldBe) {
  Flavour f;
  // A file where Interface should be makes creating AddOns fail with ENOTDIR, which words() passes
  // on as the system's own text.
  swl_test::write(f.flavour / "Interface", "a file, not a folder");
  const auto result = addon::install(f.addons, release("1.1.0"), "1.1.0");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), addon::words(IoError::from_errno(ENOTDIR))) << result.error();
}

// ---- recover ----

TEST(Recover, RestoresASwapInterruptedBetweenItsRenames) {
  struct Case {
    const char* what;
    std::vector<std::string> files;  // relative to AddOns
    std::set<std::string> after;
  };
  // Recover moves .Stridewell-old back only when no addon folder exists, looked up
  // case-insensitively, and when the old folder holds a toc; .Stridewell-new is not touched.
  const std::vector<Case> cases = {
      {"old addon waiting", {".Stridewell-old/Stridewell.toc", ".Stridewell-new/Stridewell/Stridewell.toc"},
       {"Stridewell", "Stridewell/Stridewell.toc", ".Stridewell-new", ".Stridewell-new/Stridewell",
        ".Stridewell-new/Stridewell/Stridewell.toc"}},
      {"no toc in the old folder", {".Stridewell-old/core.lua"}, {".Stridewell-old", ".Stridewell-old/core.lua"}},
      {"addon folder present", {"stridewell/Stridewell.toc", ".Stridewell-old/Stridewell.toc"},
       {"stridewell", "stridewell/Stridewell.toc", ".Stridewell-old", ".Stridewell-old/Stridewell.toc"}},
      {"clean", {"Stridewell/Stridewell.toc"}, {"Stridewell", "Stridewell/Stridewell.toc"}},
  };
  for (const auto& c : cases) {
    Flavour f;
    for (const auto& file : c.files) swl_test::write(f.addons / file, "x");
    addon::recover(f.addons);
    EXPECT_EQ(tree(f.addons), c.after) << c.what;
  }
  Flavour missing;
  // recover on a missing AddOns folder must not create it.
  addon::recover(missing.addons);  // no AddOns folder at all: nothing to do, nothing created
  EXPECT_FALSE(stdfs::exists(missing.addons));
}

TEST(Recover, RunsFirstInEveryInstall) {
  Flavour f;
  // An interrupted swap is first restored by recover, then replaced by the new release, so
  // saved.lua is gone in the final tree.
  swl_test::write(f.addons / ".Stridewell-old/Stridewell.toc", toc("1.0.0"));
  swl_test::write(f.addons / ".Stridewell-old/saved.lua", "kept until the swap succeeds");
  ASSERT_TRUE(addon::install(f.addons, release("1.1.0"), "1.1.0"));
  EXPECT_EQ(tree(f.addons), (std::set<std::string>{"Stridewell", "Stridewell/Stridewell.toc", "Stridewell/core.lua"}));
}

// ---- fetch ----

// A download server on 127.0.0.1 (ephemeral port) for one test.
class DownloadServer {
 public:
  DownloadServer() {
    // Port 0 is requested, so the system picks a free port and this call returns it.
    port_ = server_.bind_to_any_port("127.0.0.1");
    // The socket listens from the bind on, so a request made before the
    // thread runs simply waits in the queue.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~DownloadServer() {
    // Set before stop(), so handlers that loop on stopping() return; otherwise stop() and join()
    // would wait for them forever.
    stopping_ = true;  // releases handlers that stall
    server_.stop();
    thread_.join();
  }
  httplib::Server& routes() { return server_; }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  bool stopping() const { return stopping_; }

 private:
  httplib::Server server_;
  int port_ = 0;
  // Atomic because the handler threads read it while the test thread writes it.
  std::atomic<bool> stopping_ = false;
  std::thread thread_;
};

// 33554432 bytes, the same value as the default max_bytes checked below.
constexpr std::size_t k32MiB = 32 * 1024 * 1024;

// Sends `total` bytes of 'x' in chunks of 1 MiB, without a Content-Length.
void send_chunked(httplib::Response& res, std::size_t total) {
  // httplib calls the provider with the number of bytes already sent; for example, a total of 32
  // MiB plus 1 gives 32 full chunks, then a 1-byte chunk, then done().
  res.set_chunked_content_provider("application/octet-stream", [total](std::size_t offset, httplib::DataSink& sink) {
    // Built once and shared by every call of every provider, since it is only read.
    static const std::string chunk(1024 * 1024, 'x');
    if (offset >= total) {
      sink.done();
      return true;
    }
    const std::size_t n = std::min(chunk.size(), total - offset);
    return sink.write(chunk.data(), n);
  });
}

TEST(Fetch, ByDefaultAllowsAMinuteAnd32MiB) {
  const addon::FetchLimits defaults;
  EXPECT_EQ(defaults.timeout, 60s);
  EXPECT_EQ(defaults.max_bytes, 33554432u);
}

TEST(Fetch, ReturnsTheBodyOfAGoodAnswer) {
  DownloadServer server;
  const std::string bytes("PK\x03\x04 with \0 inside", 21);
  server.routes().Get("/addon/Stridewell.zip", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(bytes, "application/zip");
  });
  server.routes().Get("/moved", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("/addon/Stridewell.zip");
  });
  // The second fetch shows that a redirect on the same server is followed to the same body.
  EXPECT_EQ(addon::fetch(server.url("/addon/Stridewell.zip")), bytes);
  EXPECT_EQ(addon::fetch(server.url("/moved")), bytes);
}

TEST(Fetch, AnErrorStatusFails) {
  DownloadServer server;
  server.routes().Get(R"(/status/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    res.status = std::stoi(req.matches[1]);
    // A body that parses as JSON, so a fetch that ignored the status would return something
    // plausible.
    res.set_content("{\"version\":\"9.9.9\"}", "application/json");  // a body that must not be taken
  });
  for (const int status : {400, 404, 429, 500, 503}) {
    const auto got = addon::fetch(server.url("/status/" + std::to_string(status)));
    ASSERT_FALSE(got.has_value()) << status;
    EXPECT_NE(got.error().find(std::to_string(status)), std::string::npos) << got.error();
  }
  // A success status with no body still counts as success.
  EXPECT_TRUE(addon::fetch(server.url("/status/204")).has_value());
}

TEST(Fetch, ABodyOver32MiBFailsAsItArrives) {
  DownloadServer server;
  server.routes().Get("/at-limit", [](const httplib::Request&, httplib::Response& res) { send_chunked(res, k32MiB); });
  server.routes().Get("/over", [](const httplib::Request&, httplib::Response& res) { send_chunked(res, k32MiB + 1); });
  server.routes().Get("/endless", [&server](const httplib::Request&, httplib::Response& res) {
    // The size is read when the request arrives, so once the server is stopping a new request ends
    // at once instead of sending 2^40 bytes.
    send_chunked(res, server.stopping() ? 0 : std::size_t{1} << 40);
  });
  const auto at_limit = addon::fetch(server.url("/at-limit"));
  ASSERT_TRUE(at_limit.has_value()) << at_limit.error();
  // Exactly the limit is accepted; one byte more is refused.
  EXPECT_EQ(at_limit->size(), k32MiB);
  EXPECT_FALSE(addon::fetch(server.url("/over")).has_value());
  // A body with no end is cut off at the limit, not read until the time-out.
  const auto start = std::chrono::steady_clock::now();
  // The 30-second time-out is longer than the 20 seconds allowed, so passing shows the fetch
  // stopped at the size limit rather than at the time-out.
  EXPECT_FALSE(addon::fetch(server.url("/endless"), {.timeout = 30s}).has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
}

TEST(Fetch, AStalledAnswerEndsAtTheTimeOut) {
  DownloadServer server;
  // Each handler stays in this loop until the server's destructor sets stopping_.
  const auto stall = [&server] {
    while (!server.stopping()) std::this_thread::sleep_for(10ms);
  };
  server.routes().Get("/no-head", [&](const httplib::Request&, httplib::Response& res) {
    stall();
    res.set_content("late", "text/plain");
  });
  server.routes().Get("/half-body", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/zip", [&](std::size_t, httplib::DataSink& sink) {
      sink.write("PK", 2);
      stall();
      return false;
    });
  });
  // One server never sends headers; the other sends two bytes of body and then stalls, so both
  // phases of the answer are covered by the time-out.
  for (const char* path : {"/no-head", "/half-body"}) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(addon::fetch(server.url(path), {.timeout = 300ms}).has_value()) << path;
    // A loaded machine adds seconds; a fetch that kept to no time-out would
    // wait for the server's end.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s) << path;
  }
}

TEST(Fetch, OnlyHttpsOrLoopbackHttpInTestBuilds) {
  DownloadServer server;
  server.routes().Get("/to-file", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("file:///etc/passwd");
  });
  // Other schemes in any letter case, a userinfo part that makes the real host example.invalid, a
  // bare path, an empty string, and a redirect to file: are all refused.
  const std::vector<std::string> refused = {
      "file:///etc/passwd",
      "FILE:///etc/passwd",
      "ftp://127.0.0.1/Stridewell.zip",
      "http://127.0.0.1@example.invalid/Stridewell.zip",
      "gopher://127.0.0.1/",
      "/etc/passwd",
      "",
      server.url("/to-file"),
  };
  for (const auto& address : refused) EXPECT_FALSE(addon::fetch(address).has_value()) << address;
  // Plain http to any other host is refused by its scheme, before a name is looked up.
  const auto other_host = addon::fetch("http://example.invalid/Stridewell.zip");
  ASSERT_FALSE(other_host.has_value());
  // The error names the scheme in quotes, which shows the refusal came from the scheme check.
  EXPECT_NE(other_host.error().find("\"http\""), std::string::npos) << other_host.error();
}

// ---- small helpers ----

TEST(IsLink, OnlyALinkItself) {
  TempDir dir;
  swl_test::write(dir / "file", "x");
  stdfs::create_directory(dir / "folder");
  stdfs::create_directory_symlink(dir / "folder", dir / "link");
  stdfs::create_symlink(dir / "nowhere", dir / "dangling");
  // A link counts even when its target is missing.
  EXPECT_TRUE(addon::is_link(dir / "link"));
  EXPECT_TRUE(addon::is_link(dir / "dangling"));
  EXPECT_FALSE(addon::is_link(dir / "file"));
  EXPECT_FALSE(addon::is_link(dir / "folder"));
  EXPECT_FALSE(addon::is_link(dir / "missing"));
  // A path that only passes through a link is not itself a link.
  EXPECT_FALSE(addon::is_link(dir / "link/inner"));
}

TEST(Words, NamesWhatThePlayerCanDoSomethingAbout) {
  // Both of these map to the same text about the folder.
  EXPECT_EQ(addon::words({IoKind::PermissionDenied, "Permission denied"}), "the folder can't be written to");
  EXPECT_EQ(addon::words({IoKind::ReadOnlyFilesystem, "Read-only file system"}), "the folder can't be written to");
  EXPECT_EQ(addon::words(IoError::from_errno(ENOSPC)), "the disk is full");
  // A quota reached is not a full disk: the system's own text says which.
  EXPECT_EQ(addon::words(IoError::from_errno(EDQUOT)), std::strerror(EDQUOT));
  EXPECT_EQ(addon::words(IoError::from_errno(ENOTDIR)), "Not a directory");
}

TEST(Numbers, TakesTheFirstThreeNumbers) {
  using T = addon::Triple;
  // Up to three numbers are taken, split by single non-digit characters, with leading zeros and a
  // plus sign allowed; each must fit in 32 bits, and anything after the third number must begin
  // with a separator, never a letter.
  const std::vector<std::pair<std::string, std::optional<T>>> cases = {
      {"1.2.3", T{1, 2, 3}},
      {"1.2.3-beta.1", T{1, 2, 3}},
      {"1-2-3", T{1, 2, 3}},
      {"1.2.3.4", T{1, 2, 3}},
      {"+1.+2.3", T{1, 2, 3}},
      {"01.002.3", T{1, 2, 3}},
      {"4294967295.0.0", T{4294967295u, 0, 0}},
      {"1.2.3-", T{1, 2, 3}},
      {"1.2", std::nullopt},
      {"2.0", std::nullopt},
      {"v1.2.3", std::nullopt},
      {"1..3", std::nullopt},
      {"1.2.", std::nullopt},
      {"1.2.x", std::nullopt},
      {"1.2.3beta", std::nullopt},
      {"4294967296.0.0", std::nullopt},
      {"-1.2.3", std::nullopt},
      {"1.+.3", std::nullopt},
      {"1.2. 3", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(addon::numbers(text), expected) << text;
}

TEST(Newer, ComparesTriplesOnly) {
  struct Case {
    const char* a;
    const char* b;
    bool newer;
  };
  // Comparison is by number, so 1.10.0 is newer than 1.9.9; suffixes are ignored, so 1.2.3-beta
  // and 1.2.3 are equal and neither is newer; a version without three numbers is never newer.
  const std::vector<Case> cases = {
      {"1.10.0", "1.9.9", true},  {"1.9.9", "1.10.0", false}, {"2.0.0", "1.99.99", true},
      {"1.2.4", "1.2.3", true},   {"1.2.3-beta", "1.2.3", false}, {"1.2.3", "1.2.3-beta", false},
      {"1.2.3", "1.2.3", false},  {"2.0", "1.0.0", false},    {"1.0.0", "2.0", false},
  };
  for (const auto& c : cases) EXPECT_EQ(addon::newer(c.a, c.b), c.newer) << c.a << " vs " << c.b;
}

TEST(Verify, GivesThePlayersTextForEachStep) {
  const swl_test::MinisignKey key;
  const std::string data = release("1.0.0");
  const auto sig = key.sign_base64(data);
  EXPECT_EQ(addon::verify(data, sig, key.public_base64()), kOk);
  // The signature made with the second argument set to true verifies as well.
  EXPECT_EQ(addon::verify(data, key.sign_base64(data, true), key.public_base64()),
            kOk);
  // Each failing input gives its own text: an unreadable public key, an unreadable signature, and
  // data that does not match the signature.
  EXPECT_EQ(addon::verify(data, sig, ""), std::unexpected(std::string("the app's key can't be read")));
  EXPECT_EQ(addon::verify(data, "", key.public_base64()),
            std::unexpected(std::string("the download's signature can't be read")));
  EXPECT_EQ(addon::verify(data + " ", sig, key.public_base64()),
            std::unexpected(std::string("the download isn't signed by Stridewell")));
}

TEST(Latest, ReadsTheReleaseDescriptionStrictly) {
  const std::string good =
      R"({"version":"1.2.3","interface":11507,"zip":"https://d.example/a.zip","signature":"c2ln","notes":[1]})";
  auto latest = addon::Latest::parse(good);
  ASSERT_TRUE(latest.has_value()) << latest.error();
  EXPECT_EQ(*latest, (addon::Latest{"1.2.3", 11507, "https://d.example/a.zip", "c2ln"}));
  // Text after the object may be only whitespace; 4294967295 is the largest interface accepted.
  EXPECT_TRUE(addon::Latest::parse(R"({"version":"1","interface":4294967295,"zip":"","signature":""}  )" "\n"));
  // Keys that are not read may repeat, inside an ignored member too.
  EXPECT_EQ(addon::Latest::parse(R"({"version":"1.2.3","notes":1,"interface":11507,"zip":"https://d.example/a.zip",)"
                                 R"("signature":"c2ln","notes":{"en":"a","en":"b"}})"),
            latest);

  // Any missing key, a wrong type, a number that is not a whole 32-bit value, a repeated key that
  // is read, trailing text, even after a NUL byte, and any top level that is not an object are all
  // refused.
  const std::vector<std::pair<const char*, std::string>> bad = {
      {"missing key", R"({"version":"1.2.3","interface":11507,"zip":"z"})"},
      {"negative", R"({"version":"1","interface":-1,"zip":"z","signature":"s"})"},
      {"fraction", R"({"version":"1","interface":1.5,"zip":"z","signature":"s"})"},
      {"float form", R"({"version":"1","interface":11507.0,"zip":"z","signature":"s"})"},
      {"above 32 bits", R"({"version":"1","interface":4294967296,"zip":"z","signature":"s"})"},
      {"text number", R"({"version":"1","interface":"11507","zip":"z","signature":"s"})"},
      {"null version", R"({"version":null,"interface":1,"zip":"z","signature":"s"})"},
      {"repeated key", R"({"version":"1","version":"2","interface":1,"zip":"z","signature":"s"})"},
      {"trailing text", R"({"version":"1","interface":1,"zip":"z","signature":"s"} x)"},
      {"text after a NUL byte", std::string(R"({"version":"1","interface":1,"zip":"z","signature":"s"})") +
                                    std::string("\0{}", 3)},
      {"array", R"([1,2])"},
      {"empty", ""},
  };
  for (const auto& [what, text] : bad) EXPECT_FALSE(addon::Latest::parse(text).has_value()) << what;
  // The error for a wrong top-level type names the struct being read.
  EXPECT_NE(addon::Latest::parse("[1,2]").error().find("struct Latest"), std::string::npos);
}

}  // namespace
