// The libraries an AppImage carries and the ones it leaves to the system, run
// for real: a stand-in program that needs both kinds (fixtures/libraries.c)
// is packed by the release packing step and started where the system lacks
// some of them, which a mount namespace hides (this needs root, as CI runs).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "appdir_check.hpp"
#include "hiding.hpp"
#include "process.hpp"
#include "support.hpp"
#include "temp_dir.hpp"

namespace fs = std::filesystem;
using appimage_test::exited_with;
using appimage_test::Hiding;
using appimage_test::system_library;

namespace {

// These three texts are compared with AppRun's standard error byte for byte, trailing newline
// included.
constexpr const char* kGtkMissing =
    "Stridewell cannot start: it needs GTK 3 from the system, and it is not installed. Install it, then start "
    "Stridewell again:\n"
    "  Debian, Ubuntu:  sudo apt install libgtk-3-0\n"
    "  Fedora:          sudo dnf install gtk3\n"
    "  Arch:            sudo pacman -S gtk3\n";
constexpr const char* kWebKitMissing =
    "Stridewell cannot start: it needs WebKitGTK 4.1 from the system, and it is not installed. Install it, then "
    "start Stridewell again:\n"
    "  Debian, Ubuntu:  sudo apt install libwebkit2gtk-4.1-0\n"
    "  Fedora:          sudo dnf install webkit2gtk4.1\n"
    "  Arch:            sudo pacman -S webkit2gtk-4.1\n";
constexpr const char* kBothMissing =
    "Stridewell cannot start: it needs GTK 3 and WebKitGTK 4.1 from the system, and they are not installed. "
    "Install them, then start Stridewell again:\n"
    "  Debian, Ubuntu:  sudo apt install libgtk-3-0 libwebkit2gtk-4.1-0\n"
    "  Fedora:          sudo dnf install gtk3 webkit2gtk4.1\n"
    "  Arch:            sudo pacman -S gtk3 webkit2gtk-4.1\n";
// What the dynamic loader says instead, which tells a player nothing.
constexpr const char* kLoaderSays = "cannot open shared object file";

// Returns the rest of every line that starts with `prefix`, in order, so "arg=[x]" with prefix
// "arg=" gives "[x]".
std::vector<std::string> lines_with(const std::string& report, const std::string& prefix) {
  std::vector<std::string> found;
  std::istringstream in(report);
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(prefix)) found.push_back(line.substr(prefix.size()));
  return found;
}

// The stand-in as the build packed it (SWL_FIXTURE_IMAGE), and its AppDir
// extracted once for the suite.
class LibrariesTest : public ::testing::Test {
 protected:
  // TMPDIR points into the suite's temporary folder for everything the suite runs.
  // --appimage-extract writes squashfs-root into work(), which is where appdir() looks.
  static void SetUpTestSuite() {
    tmp_ = std::make_unique<swl_test::TempDir>();
    tmpdir_ = std::make_unique<swl_test::ScopedEnv>("TMPDIR", tmp_->path().string());
    fs::create_directories(work());
    const auto extracted = swl_test::run_collecting({image().string(), "--appimage-extract"}, work());
    ASSERT_TRUE(exited_with(extracted, 0)) << extracted.err;
  }
  // TMPDIR is restored before its folder is removed, the reverse of the setup order.
  static void TearDownTestSuite() {
    tmpdir_.reset();
    tmp_.reset();
  }
  static fs::path image() { return SWL_FIXTURE_IMAGE; }
  static fs::path appdir() { return *tmp_ / "work/squashfs-root"; }
  static fs::path work() { return *tmp_ / "work"; }

  // Kept behind unique_ptr so the folder and the extraction are made once in SetUpTestSuite and
  // undone in TearDownTestSuite, not at program start.
  static std::unique_ptr<swl_test::TempDir> tmp_;
  static std::unique_ptr<swl_test::ScopedEnv> tmpdir_;
};

std::unique_ptr<swl_test::TempDir> LibrariesTest::tmp_;
std::unique_ptr<swl_test::ScopedEnv> LibrariesTest::tmpdir_;

TEST_F(LibrariesTest, starts_where_the_system_lacks_the_libraries_it_carries) {
  // What the program needs beyond the system's, directly (libcurl, libzip)
  // and through a carried library only (librtmp, libcurl's), and nothing of
  // the system's.
  for (const std::string soname : {"libcurl.so.4", "libzip.so.4", "librtmp.so.1"})
    EXPECT_TRUE(fs::is_regular_file(appdir() / "usr/lib" / soname)) << soname;
  // libgtk-3 is one of the system's libraries, so its absence from usr/lib shows the packing left
  // it out.
  EXPECT_FALSE(fs::exists(appdir() / "usr/lib/libgtk-3.so.0"));
  const auto faults = appimage_test::appdir_faults(appdir(), appimage_test::system_library_patterns());
  EXPECT_TRUE(faults.empty()) << ::testing::PrintToString(faults);

  if (!Hiding::possible()) GTEST_SKIP() << "hiding system libraries needs root";
  // Hidden: every carried library but the three that this machine's own
  // libraries need too (carried all the same, for systems whose copies are
  // missing or too old); hiding those would stop the system's libraries here.
  const std::set<std::string> shared = {"libnghttp2.so.14", "libbz2.so.1.0", "libunistring.so.2"};
  std::vector<fs::path> carried;
  for (const auto& entry : fs::directory_iterator(appdir() / "usr/lib")) {
    const std::string soname = entry.path().filename();
    // Each carried library is hidden by the path of this machine's copy; system_library throws if
    // this machine lacks one.
    if (!shared.contains(soname)) carried.push_back(system_library(soname));
  }
  const Hiding hiding(carried);
  // Running the program outside the image first proves the hiding took effect: its loader must
  // fail to find a library.
  const auto bare = hiding.run({SWL_FIXTURE_PROGRAM});
  EXPECT_NE(bare.err.find(kLoaderSays), std::string::npos) << "the system's copies were not hidden: " << bare.err;

  // Started from work() with one argument; that argument is the last arg= line, since the first
  // one is the program's own path.
  const auto ran = hiding.run({image().string(), "one"}, work());
  EXPECT_TRUE(exited_with(ran, 0)) << ran.err;
  EXPECT_EQ(lines_with(ran.out, "curl=").size(), 1u) << ran.out;
  EXPECT_EQ(lines_with(ran.out, "zip=").size(), 1u) << ran.out;
  const auto args = lines_with(ran.out, "arg=");
  ASSERT_FALSE(args.empty()) << ran.out;
  EXPECT_EQ(args.back(), "[one]");
}

TEST_F(LibrariesTest, apprun_names_a_missing_gtk_or_webkitgtk_with_the_packages_to_install) {
  if (!Hiding::possible()) GTEST_SKIP() << "hiding system libraries needs root";
  // A control run: the bare program's loader error must name libgtk-3.so.0 before AppRun's own
  // message is checked.
  const Hiding gtk({system_library("libgtk-3.so.0")});
  const auto bare = gtk.run({SWL_FIXTURE_PROGRAM});
  EXPECT_NE(bare.err.find(std::string("libgtk-3.so.0: ") + kLoaderSays), std::string::npos) << bare.err;

  struct Case {
    const char* name;
    std::vector<std::string> hidden;
    const char* says;
  };
  const Case cases[] = {
      {"GTK 3", {"libgtk-3.so.0"}, kGtkMissing},
      {"WebKitGTK 4.1", {"libwebkit2gtk-4.1.so.0"}, kWebKitMissing},
      {"both", {"libgtk-3.so.0", "libwebkit2gtk-4.1.so.0"}, kBothMissing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<fs::path> hidden;
    for (const auto& soname : c.hidden) hidden.push_back(system_library(soname));
    const auto ran = Hiding(hidden).run({image().string()}, work());
    // Empty standard output shows the program itself never ran, only AppRun's check.
    EXPECT_TRUE(exited_with(ran, 127)) << ran.status << " " << ran.err;
    EXPECT_EQ(ran.err, c.says);
    EXPECT_EQ(ran.out, "") << "the program started";
  }
}

TEST_F(LibrariesTest, apprun_leaves_the_last_word_to_the_loader_where_it_finds_the_library_or_cannot_tell) {
  if (!Hiding::possible()) GTEST_SKIP() << "hiding system libraries needs root";
  const fs::path gtk = system_library("libgtk-3.so.0");
  // A copy the loader finds through LD_LIBRARY_PATH counts.
  const fs::path own = work() / "own-libs";
  fs::create_directories(own);
  // canonical so the real library file is copied rather than a link to it.
  fs::copy_file(fs::canonical(gtk), own / "libgtk-3.so.0", fs::copy_options::overwrite_existing);
  // The value starts with a folder that does not exist and an empty entry, so the copy is reached
  // only through the third entry.
  const auto found = Hiding({gtk}).run({"env", "LD_LIBRARY_PATH=/nowhere::" + own.string(),
                                        (appdir() / "AppRun").string()});
  EXPECT_TRUE(exited_with(found, 0)) << found.err;
  EXPECT_EQ(lines_with(found.out, "gtk=").size(), 1u) << found.out;

  // Without the loader's cache AppRun cannot tell what the loader would find,
  // so it starts the program, and the loader speaks.
  const auto untold = Hiding({gtk, "/etc/ld.so.cache"}).run({(appdir() / "AppRun").string()});
  EXPECT_NE(untold.err.find(kLoaderSays), std::string::npos) << untold.err;
  EXPECT_EQ(untold.err.find("Stridewell cannot start"), std::string::npos) << untold.err;
}

TEST_F(LibrariesTest, apprun_becomes_the_program_with_its_arguments_and_environment_unchanged) {
  const std::string apprun = (appdir() / "AppRun").string();
  // env -i clears the environment so only A and B remain, and the arguments include one with a
  // space and an empty one, all of which must arrive unchanged.
  const auto ran = swl_test::run_collecting({"env", "-i", "A=1", "B=two words", apprun, "x", "y z", ""});
  ASSERT_TRUE(exited_with(ran, 0)) << ran.err;
  EXPECT_EQ(lines_with(ran.out, "exe="),
            std::vector<std::string>{fs::canonical(appdir() / "usr/bin/stridewell").string()});
  // The first arg= is AppRun's path as invoked, so argument zero is passed through as well.
  EXPECT_EQ(lines_with(ran.out, "arg="), (std::vector<std::string>{"[" + apprun + "]", "[x]", "[y z]", "[]"}));
  EXPECT_EQ(lines_with(ran.out, "env="), (std::vector<std::string>{"A=1", "B=two words"}));
}

TEST(PackingLibraries, refuses_to_carry_a_library_that_the_systems_libraries_load_too) {
  swl_test::TempDir tmp;
  swl_test::ScopedEnv tmpdir("TMPDIR", tmp.path().string());
  // An older image at the output path must be left as it was when the packing refuses.
  swl_test::write(tmp / "dist/Stridewell-1.2.3-x86_64.AppImage", "the previous build");
  // The stand-in linked with libxml2 too, which WebKitGTK also needs: carried,
  // it would serve WebKitGTK as well.
  const auto made = swl_test::run_collecting({"bash", SWL_MAKE_APPIMAGE, "--program", SWL_FIXTURE_MIXING, "--runtime",
                                              SWL_APPIMAGE_RUNTIME, "--apprun", SWL_APPIMAGE_APPRUN, "--version",
                                              "1.2.3", "--out", (tmp / "dist").string()});
  // Exit status 1, the summary line, and the line naming libxml2.so.2 are each checked separately.
  EXPECT_TRUE(exited_with(made, 1)) << made.status;
  EXPECT_NE(made.err.find("would be carried, but the system's own libraries need them too"), std::string::npos)
      << made.err;
  EXPECT_NE(made.err.find("libxml2.so.2 (the system's "), std::string::npos) << made.err;
  EXPECT_EQ(swl_test::slurp(tmp / "dist/Stridewell-1.2.3-x86_64.AppImage"), "the previous build");
}

TEST(AppDirCheck, names_each_kind_of_fault) {
  swl_test::TempDir tmp;
  const auto system = appimage_test::system_library_patterns();
  // copy_file follows links, so each layout gets real files; appdir_faults skips symbolic links.
  const auto install = [](const fs::path& from, const fs::path& to) {
    fs::create_directories(to.parent_path());
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  };
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> lay_out;
    std::vector<std::string> faults;
  };
  // Each case checks only that its listed faults appear; other faults in the same layout are not
  // counted against it.
  const Case cases[] = {
      {"a library neither carried nor the system's",
       [&](const fs::path& d) { install(SWL_FIXTURE_PROGRAM, d / "usr/bin/stridewell"); },
       {"usr/bin/stridewell: needs libcurl.so.4, which is neither carried in usr/lib nor the system's",
        "usr/bin/stridewell: needs libzip.so.4, which is neither carried in usr/lib nor the system's"}},
      {"a carried library out of the run path's reach, and one of the system's carried",
       [&](const fs::path& d) {
         install(SWL_FIXTURE_PROGRAM, d / "usr/bin/stridewell");
         // libzip is carried but unreachable by the program's run path. Its own need for libcrypto
         // shows that carried libraries are read too.
         install(system_library("libzip.so.4"), d / "usr/lib/libzip.so.4");
         install(system_library("libz.so.1"), d / "usr/lib/libz.so.1");
       },
       {"usr/bin/stridewell: needs the carried libzip.so.4, but its run path does not lead to usr/lib",
        "usr/lib/libz.so.1: is the system's to provide, yet the AppDir carries it",
        "usr/lib/libzip.so.4: needs libcrypto.so.3, which is neither carried in usr/lib nor the system's"}},
      {"a glibc newer than 2.35",
       [&](const fs::path& d) { install(SWL_FIXTURE_NEW_GLIBC, d / "usr/bin/stridewell"); },
       {"usr/bin/stridewell: needs GLIBC_2.36 of libc.so.6, newer than Ubuntu 22.04 has (GLIBC_2.35)"}},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    // Each case lays out its own numbered AppDir, so files from one case never reach another.
    const fs::path appdir = tmp / std::to_string(i);
    cases[i].lay_out(appdir);
    const auto faults = appimage_test::appdir_faults(appdir, system);
    for (const auto& fault : cases[i].faults)
      EXPECT_NE(std::find(faults.begin(), faults.end(), fault), faults.end())
          << fault << "\nnot among\n" << ::testing::PrintToString(faults);
  }
}

}  // namespace
