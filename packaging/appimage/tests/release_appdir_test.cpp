// The release program packed as scripts/appimage.sh packs it, read file by
// file: what tells us that the AppImage starts on the other distributions it
// is made for (Debian 12+, Ubuntu 22.04+, Fedora 39+, Arch), none of which
// runs here.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "appdir_check.hpp"
#include "process.hpp"
#include "support.hpp"
#include "temp_dir.hpp"

namespace fs = std::filesystem;
using appimage_test::exited_with;

namespace {

TEST(ReleaseAppDir, carries_every_library_the_system_is_not_trusted_with_and_needs_nothing_newer_than_ubuntu_22_04_has) {
  swl_test::TempDir tmp;
  swl_test::ScopedEnv tmpdir("TMPDIR", tmp.path().string());
  fs::create_directories(tmp / "work");
  const auto made = swl_test::run_collecting({"bash", SWL_MAKE_APPIMAGE, "--program", SWL_RELEASE_PROGRAM,
                                              "--runtime", SWL_APPIMAGE_RUNTIME, "--apprun", SWL_APPIMAGE_APPRUN,
                                              "--version", "1.2.3", "--out", (tmp / "dist").string()});
  ASSERT_TRUE(exited_with(made, 0)) << made.err;
  const fs::path image = tmp / "dist/Stridewell-1.2.3-x86_64.AppImage";
  const auto extracted = swl_test::run_collecting({image.string(), "--appimage-extract"}, tmp / "work");
  ASSERT_TRUE(exited_with(extracted, 0)) << extracted.err;

  const fs::path appdir = tmp / "work/squashfs-root";
  const auto faults = appimage_test::appdir_faults(appdir, appimage_test::system_library_patterns());
  EXPECT_TRUE(faults.empty()) << ::testing::PrintToString(faults);
  EXPECT_TRUE(fs::is_regular_file(appdir / "usr/lib/libcurl.so.4"));

  // The runtime at the head of the image is static: it needs nothing of the
  // system's loader, and so no glibc version either.
  const auto runtime = appimage_test::read_elf_needs(SWL_APPIMAGE_RUNTIME);
  ASSERT_TRUE(runtime.has_value());
  EXPECT_TRUE(runtime->needed.empty()) << ::testing::PrintToString(runtime->needed);
  EXPECT_TRUE(runtime->versions.empty());
}

}  // namespace
