#include "swl_sync/inotify.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "temp_dir.hpp"

namespace fsys = std::filesystem;
using swl_sync::IoError;
using swl_sync::IoKind;
using swl_sync::inotify::Event;
using swl_sync::inotify::Watcher;
using swl_test::TempDir;
using namespace std::chrono_literals;

namespace {

// How long a test waits for an event it caused: inotify delivers at once,
// so this only matters on a machine loaded by other tests.
constexpr auto kPatience = 60s;

// Records every event of a watcher. `settle` writes a marker file and waits
// for its event: inotify keeps order, so everything caused before the marker
// has been seen once it returns.
class Recorder {
 public:
  explicit Recorder(fsys::path marker_dir) : marker_dir_(std::move(marker_dir)) {}

  swl_sync::inotify::Handler handler() {
    return [this](const std::expected<Event, IoError>& event) {
      std::unique_lock lock(mutex_);
      gate_.wait(lock, [&] { return open_; });
      if (!event) {
        ++errors_;
      } else if (event->need_rescan) {
        ++rescans_;
      } else {
        for (const auto& p : event->paths) seen_.push_back(p);
      }
      changed_.notify_all();
    };
  }

  // Paths seen since the last call, the marker's events left out.
  std::vector<fsys::path> settle() {
    const std::string marker = "marker-" + std::to_string(++markers_);
    swl_test::write(marker_dir_ / marker, "x");
    std::unique_lock lock(mutex_);
    const bool arrived = changed_.wait_for(lock, kPatience, [&] {
      return std::any_of(seen_.begin(), seen_.end(), [&](const fsys::path& p) { return p.filename() == marker; });
    });
    EXPECT_TRUE(arrived) << "the marker's event never came";
    std::vector<fsys::path> out;
    for (auto& p : seen_) {
      if (p.filename().string().rfind("marker-", 0) != 0) out.push_back(p);
    }
    seen_.clear();
    return out;
  }

  bool wait_for_rescan() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kPatience, [&] { return rescans_ > 0; });
  }

  // While closed, the handler blocks, and so does the watcher's reading thread.
  void close_gate() {
    const std::lock_guard lock(mutex_);
    open_ = false;
  }
  void open_gate() {
    {
      const std::lock_guard lock(mutex_);
      open_ = true;
    }
    gate_.notify_all();
  }

 private:
  fsys::path marker_dir_;
  int markers_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::condition_variable gate_;
  bool open_ = true;
  std::vector<fsys::path> seen_;
  int errors_ = 0;
  int rescans_ = 0;
};

std::vector<fsys::path> unique_sorted(std::vector<fsys::path> v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
  return v;
}

class InotifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fsys::create_directories(root());
    auto made = Watcher::create(recorder_.handler());
    ASSERT_TRUE(made.has_value()) << made.error().message;
    watcher_.emplace(std::move(*made));
  }
  // A test that fails while the gate is closed must not leave the watcher's
  // thread blocked in the handler: its destructor joins that thread.
  void TearDown() override { recorder_.open_gate(); }
  fsys::path root() const { return tmp_ / "root"; }
  Watcher& watcher() { return *watcher_; }

  TempDir tmp_;
  Recorder recorder_{tmp_ / "root"};
  std::optional<Watcher> watcher_;
};

TEST_F(InotifyTest, EventPathsAreTheGivenRootJoinedWithNamesNotCanonical) {
  fsys::create_directories(root() / "a" / "b" / "c");
  fsys::create_directory_symlink(root(), tmp_ / "via-link");
  // The root is given through a link and with a doubled separator.
  const fsys::path given = (tmp_ / "via-link").string() + "//";
  ASSERT_TRUE(watcher().add(given, true).has_value());
  recorder_.settle();

  swl_test::write(root() / "a" / "b" / "c" / "Stridewell.lua", "1");
  const auto seen = unique_sorted(recorder_.settle());
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].native(), given.native() + "a/b/c/Stridewell.lua");
}

TEST_F(InotifyTest, FoldersCreatedLaterAreWatchedAndWhatIsAlreadyInsideIsReported) {
  ASSERT_TRUE(watcher().add(root(), true).has_value());
  // Created in one go: the file may exist before its folder is watched.
  swl_test::write(root() / "n1" / "n2" / "n3" / "f.lua", "1");
  auto seen = recorder_.settle();
  EXPECT_NE(std::find(seen.begin(), seen.end(), root() / "n1" / "n2" / "n3" / "f.lua"), seen.end());

  swl_test::write(root() / "n1" / "n2" / "n3" / "g.lua", "2");
  seen = unique_sorted(recorder_.settle());
  EXPECT_EQ(seen, std::vector<fsys::path>{root() / "n1" / "n2" / "n3" / "g.lua"});
}

TEST_F(InotifyTest, OpeningReadingAndListingReportNothing) {
  swl_test::write(root() / "a" / "f.lua", "content");
  ASSERT_TRUE(watcher().add(root(), true).has_value());
  recorder_.settle();

  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(swl_test::read(root() / "a" / "f.lua"), "content");
    for (const auto& entry : fsys::recursive_directory_iterator(root())) (void)fsys::status(entry.path());
  }
  EXPECT_TRUE(recorder_.settle().empty());
}

TEST_F(InotifyTest, LinkLoopsAreNotEnteredAndTwoPathsToOneFolderBothReport) {
  fsys::create_directories(root() / "a");
  fsys::create_directory_symlink(root(), root() / "a" / "loop");  // back to an ancestor
  fsys::create_directory_symlink(root() / "a", root() / "b");     // a second way into a
  ASSERT_TRUE(watcher().add(root(), true).has_value());
  recorder_.settle();

  swl_test::write(root() / "a" / "x", "1");
  EXPECT_EQ(unique_sorted(recorder_.settle()), (std::vector<fsys::path>{root() / "a" / "x", root() / "b" / "x"}));
}

TEST_F(InotifyTest, FoldersMovedOutAreForgottenAndFoldersMovedInAreWatched) {
  fsys::create_directories(root() / "a");
  fsys::create_directories(tmp_ / "outside" / "in");
  swl_test::write(tmp_ / "outside" / "in" / "old.lua", "1");
  ASSERT_TRUE(watcher().add(root(), true).has_value());
  recorder_.settle();

  fsys::rename(root() / "a", tmp_ / "gone");
  recorder_.settle();
  swl_test::write(tmp_ / "gone" / "x", "1");
  EXPECT_TRUE(recorder_.settle().empty());

  fsys::rename(tmp_ / "outside", root() / "moved");
  auto seen = recorder_.settle();
  EXPECT_NE(std::find(seen.begin(), seen.end(), root() / "moved" / "in" / "old.lua"), seen.end());
  swl_test::write(root() / "moved" / "in" / "new.lua", "1");
  seen = unique_sorted(recorder_.settle());
  EXPECT_EQ(seen, std::vector<fsys::path>{root() / "moved" / "in" / "new.lua"});
}

TEST_F(InotifyTest, TheWatchedFolderGoingAwayIsReported) {
  fsys::create_directories(tmp_ / "other");
  ASSERT_TRUE(watcher().add(tmp_ / "other", false).has_value());
  ASSERT_TRUE(watcher().add(root(), false).has_value());
  recorder_.settle();
  fsys::remove(tmp_ / "other");
  const auto seen = recorder_.settle();
  EXPECT_NE(std::find(seen.begin(), seen.end(), tmp_ / "other"), seen.end());
}

TEST_F(InotifyTest, NonRecursiveWatchesSeeTheirOwnEntriesOnly) {
  fsys::create_directories(root() / "sub");
  ASSERT_TRUE(watcher().add(root(), false).has_value());
  recorder_.settle();
  swl_test::write(root() / "sub" / "deep", "1");
  fsys::create_directory(root() / "WTF");
  EXPECT_EQ(unique_sorted(recorder_.settle()), std::vector<fsys::path>{root() / "WTF"});
}

TEST_F(InotifyTest, LostEventsAskForARescan) {
  ASSERT_TRUE(watcher().add(root(), false).has_value());
  recorder_.settle();
  fsys::create_directories(tmp_ / "burst");
  ASSERT_TRUE(watcher().add(tmp_ / "burst", false).has_value());
  // With the reading thread held up, more events than the kernel queues.
  recorder_.close_gate();
  swl_test::write(root() / "first", "1");
  // Two events per file (creation, close after writing): twice the limit.
  const int queue_limit = std::stoi(swl_test::read("/proc/sys/fs/inotify/max_queued_events").value_or("16384"));
  if (queue_limit > 200000) GTEST_SKIP() << "the kernel queues too many events to overflow quickly";
  for (int i = 0; i < queue_limit; ++i) {
    const auto p = tmp_ / "burst" / std::to_string(i);
    const int fd = ::open(p.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  recorder_.open_gate();
  EXPECT_TRUE(recorder_.wait_for_rescan());
}

TEST(InotifyAdd, FailsOnAMissingFolderOrAFile) {
  TempDir tmp;
  swl_test::write(tmp / "file", "x");
  auto watcher = Watcher::create([](const std::expected<Event, IoError>&) {});
  ASSERT_TRUE(watcher.has_value());
  const auto missing = watcher->add(tmp / "missing", true);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, IoKind::NotFound);
  const auto file = watcher->add(tmp / "file", true);
  ASSERT_FALSE(file.has_value());
  EXPECT_EQ(file.error().kind, IoKind::NotADirectory);
}

}  // namespace
