/*
 * Tests the engine's file helpers: replace_via_tmp, which writes new content under a temporary
 * name beside the target (data.tmp for data.lua) and puts it in the target's place; read_file,
 * with and without a size hint; read_up_to over files and pipes; and how IoError classifies an
 * errno. Each test works in fresh TempDirs, so no state passes between tests. The replace tests
 * plant things at the temporary name and check that nothing outside the target changes and that
 * the target ends up a regular file of its own.
 */
#include "swl_sync/fs.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "temp_dir.hpp"

namespace fs = swl_sync::fs;
using swl_sync::IoError;
using swl_sync::IoKind;
using swl_test::TempDir;

namespace {

namespace stdfs = std::filesystem;

// lstat gives a symlink's own inode rather than its target's; 0 stands for a path that cannot be
// stat'ed.
ino_t inode(const stdfs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Whatever sits at the temporary name must not carry the new bytes anywhere
// but into the target, which ends up a regular file of its own.
TEST(ReplaceViaTmp, NeverWritesThroughWhatIsPlantedAtTheTemporaryName) {
  // Each case plants at data.tmp something through which a write would reach the user's file in
  // another folder, create a file there, or block an open for writing.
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
    // The temporary name is gone afterwards, the planted thing included.
    EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(tmp))) << c.what;
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    // A link count of 1 shows the target does not share its inode with the user's file.
    EXPECT_EQ(st.st_nlink, 1u) << c.what;
  }
}

TEST(ReplaceViaTmp, ALeftoverRegularFileIsEmptiedAndReused) {
  TempDir dir;
  const auto target = dir / "state.json";
  // The leftover is longer than the new content, so it must be truncated, or "short" would be
  // followed by leftover x's.
  swl_test::write(dir / "state.tmp", std::string(100, 'x'));
  const ino_t leftover = inode(dir / "state.tmp");

  ASSERT_TRUE(fs::replace_via_tmp(target, "short", {.fsync = true}).has_value());
  EXPECT_EQ(swl_test::read(target), "short");
  // Same inode: the leftover file itself was renamed onto the target.
  EXPECT_EQ(inode(target), leftover);
}

TEST(ReplaceViaTmp, AFolderAtTheTemporaryNameFailsAndLeavesTheTarget) {
  TempDir dir;
  swl_test::write(dir / "data.lua", "old");
  // A non-empty folder at the temporary name is neither removed nor written into; the call fails
  // with IsADirectory and the target keeps "old".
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
  // Decimal numbers separated by NUL bytes give over 200000 bytes whose content changes all along,
  // so a chunk out of place or a read cut at a NUL would show.
  for (int i = 0; big.size() < 200000; ++i) big += std::to_string(i) + '\0';
  // Empty, one byte and large cover the zero-size, tiny and multi-read cases.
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

// With the size a stat gave: the whole file still, when it has grown or
// shrunk since.
TEST(ReadFile, WithAKnownSizeGivesEveryByteEvenWhenTheSizeChanged) {
  TempDir dir;
  std::string big;
  for (int i = 0; big.size() < 200000; ++i) big += std::to_string(i) + '\0';
  for (const std::string& content : {std::string(), std::string("x"), big}) {
    swl_test::write(dir / "f", content);
    // The size hint is the true size, zero, half, one over, and more than double, so the read can
    // trust it neither to stop nor to size the result.
    for (const std::uint64_t size : {std::uint64_t{content.size()}, std::uint64_t{0}, std::uint64_t{content.size() / 2},
                                     std::uint64_t{content.size() + 1}, std::uint64_t{content.size() * 2 + 10}}) {
      EXPECT_EQ(fs::read_file(dir / "f", size), content) << content.size() << " read as " << size;
    }
  }
  // /proc files report a size of 0 and still hold text.
  EXPECT_NE(fs::read_file("/proc/self/status", 0).value().find("Name:"), std::string::npos);
  EXPECT_EQ(fs::read_file(dir.path(), 4096).error().kind, IoKind::IsADirectory);
  EXPECT_EQ(fs::read_file(dir / "missing", 1).error().kind, IoKind::NotFound);
}

TEST(ReadUpTo, StopsAtTheSizeAskedOrTheEnd) {
  TempDir dir;
  swl_test::write(dir / "f", "abcdef");
  struct Case {
    std::size_t size;
    std::string expected;
  };
  // Asking for 0 bytes reads nothing; asking past the end stops at 6.
  const Case cases[] = {{0, ""}, {3, "abc"}, {6, "abcdef"}, {10, "abcdef"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    fs::UniqueFd fd(::open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    // The buffer is filled with '?' so only the first *got bytes are compared.
    std::string into(c.size, '?');
    const auto got = fs::read_up_to(fd.get(), into.data(), into.size());
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(into.substr(0, *got), c.expected);
  }
  // A second read goes on where the first stopped.
  fs::UniqueFd fd(::open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC));
  char first[4];
  char rest[4];
  ASSERT_EQ(fs::read_up_to(fd.get(), first, sizeof first), 4u);
  ASSERT_EQ(fs::read_up_to(fd.get(), rest, sizeof rest), 2u);
  EXPECT_EQ(std::string(rest, 2), "ef");
}

// A pipe hands its bytes over in the pieces they were written in: the read
// keeps going until it has them all, and stops short only where the writer ends.
TEST(ReadUpTo, GathersShortReadsUntilFull) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  fs::UniqueFd reader(ends[0]);
  fs::UniqueFd writer(ends[1]);
  // The writer pauses 20 ms between pieces so each arrives as its own short read; closing the
  // write end is what lets the last read return short.
  std::thread writing([&] {
    for (const std::string_view piece : {"ab", "cd", "ef"}) {
      EXPECT_TRUE(fs::write_all(writer.get(), piece).has_value());
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(writer.close().has_value());
  });
  char into[8] = {};
  // Five bytes need three pieces, ab, cd and the e of ef; the second read then gets only f before
  // end of file.
  const auto full = fs::read_up_to(reader.get(), into, 5);
  const auto tail = fs::read_up_to(reader.get(), into + 5, 3);
  writing.join();
  EXPECT_EQ(full, 5u);
  EXPECT_EQ(tail, 1u);
  EXPECT_EQ(std::string(into, 6), "abcdef");
}

TEST(ReadUpTo, AFailedReadIsAnError) {
  TempDir dir;
  // A directory opens read-only, but reading from it fails with EISDIR, which must map to
  // IsADirectory.
  fs::UniqueFd fd(::open(dir.path().c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  char into[4];
  const auto got = fs::read_up_to(fd.get(), into, sizeof into);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind, IoKind::IsADirectory);
}

TEST(IoErrorKind, OnlyAFullDeviceIsStorageFull) {
  EXPECT_EQ(IoError::from_errno(ENOSPC).kind, IoKind::StorageFull);
  // EDQUOT keeps the system's own text as its message while its kind stays Other.
  const IoError quota = IoError::from_errno(EDQUOT);
  EXPECT_EQ(quota.kind, IoKind::Other);
  EXPECT_EQ(quota.message, std::strerror(EDQUOT));
}

}  // namespace
