#include "swl_sync/fs.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "temp_dir.hpp"

namespace fs = swl_sync::fs;
using swl_sync::IoError;
using swl_sync::IoKind;
using swl_test::TempDir;

namespace {

namespace stdfs = std::filesystem;

ino_t inode(const stdfs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Whatever sits at the temporary name must not carry the new bytes anywhere
// but into the target, which ends up a regular file of its own.
TEST(ReplaceViaTmp, NeverWritesThroughWhatIsPlantedAtTheTemporaryName) {
  struct Case {
    const char* what;
    std::function<void(const stdfs::path& tmp, const stdfs::path& user)> plant;
  };
  const std::vector<Case> cases = {
      {"link to a file", [](auto& tmp, auto& user) { stdfs::create_symlink(user, tmp); }},
      {"dangling link",
       [](auto& tmp, auto& user) { stdfs::create_symlink(user.parent_path() / "created-by-nobody", tmp); }},
      {"link to a folder", [](auto& tmp, auto& user) { stdfs::create_directory_symlink(user.parent_path(), tmp); }},
      {"hard link to a file", [](auto& tmp, auto& user) { stdfs::create_hard_link(user, tmp); }},
      {"FIFO", [](auto& tmp, auto&) { ASSERT_EQ(::mkfifo(tmp.c_str(), 0600), 0) << std::strerror(errno); }},
  };
  for (const auto& c : cases) {
    TempDir game;
    TempDir home;
    const auto target = game / "data.lua";
    const auto tmp = game / "data.tmp";
    const auto user = home / ".bashrc";
    swl_test::write(target, "old");
    swl_test::write(user, "the user's own");
    c.plant(tmp, user);

    ASSERT_TRUE(fs::replace_via_tmp(target, "new text").has_value()) << c.what;
    EXPECT_EQ(swl_test::read(user), "the user's own") << c.what;
    EXPECT_FALSE(stdfs::exists(home / "created-by-nobody")) << c.what;
    EXPECT_TRUE(stdfs::is_regular_file(stdfs::symlink_status(target))) << c.what;
    EXPECT_EQ(swl_test::read(target), "new text") << c.what;
    EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(tmp))) << c.what;
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_nlink, 1u) << c.what;
  }
}

TEST(ReplaceViaTmp, ALeftoverRegularFileIsEmptiedAndReused) {
  TempDir dir;
  const auto target = dir / "state.json";
  swl_test::write(dir / "state.tmp", std::string(100, 'x'));
  const ino_t leftover = inode(dir / "state.tmp");

  ASSERT_TRUE(fs::replace_via_tmp(target, "short", {.fsync = true}).has_value());
  EXPECT_EQ(swl_test::read(target), "short");
  EXPECT_EQ(inode(target), leftover);
}

TEST(ReplaceViaTmp, AFolderAtTheTemporaryNameFailsAndLeavesTheTarget) {
  TempDir dir;
  swl_test::write(dir / "data.lua", "old");
  stdfs::create_directories(dir / "data.tmp" / "inside");
  const auto result = fs::replace_via_tmp(dir / "data.lua", "new");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, IoKind::IsADirectory);
  EXPECT_EQ(swl_test::read(dir / "data.lua"), "old");
  EXPECT_TRUE(stdfs::exists(dir / "data.tmp" / "inside"));
}

// A regular file is read into a buffer of the size it reports; files whose
// size says nothing (the kernel's) and folders still read as before.
TEST(ReadFile, GivesEveryByteWhateverTheSizeTheFileReports) {
  TempDir dir;
  std::string big;
  for (int i = 0; big.size() < 200000; ++i) big += std::to_string(i) + '\0';
  for (const std::string& content : {std::string(), std::string("x"), big}) {
    swl_test::write(dir / "f", content);
    EXPECT_EQ(fs::read_file(dir / "f"), content) << content.size();
  }
  // /proc files report a size of 0 and still hold text.
  const auto status = fs::read_file("/proc/self/status");
  ASSERT_TRUE(status.has_value());
  EXPECT_NE(status->find("Name:"), std::string::npos);

  const auto folder = fs::read_file(dir.path());
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error().kind, IoKind::IsADirectory);
  EXPECT_EQ(fs::read_file(dir / "missing").error().kind, IoKind::NotFound);
}

TEST(IoErrorKind, OnlyAFullDeviceIsStorageFull) {
  EXPECT_EQ(IoError::from_errno(ENOSPC).kind, IoKind::StorageFull);
  const IoError quota = IoError::from_errno(EDQUOT);
  EXPECT_EQ(quota.kind, IoKind::Other);
  EXPECT_EQ(quota.message, std::strerror(EDQUOT));
}

}  // namespace
