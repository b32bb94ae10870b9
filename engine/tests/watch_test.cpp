#include "swl_sync/watch.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <clocale>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "fake_server.hpp"
#include "game_tree.hpp"
#include "process.hpp"
#include "swl_sync/installs.hpp"
#include "swl_sync/sync.hpp"
#include "temp_dir.hpp"

extern char** environ;

namespace fsys = std::filesystem;
namespace watch = swl_sync::watch;
using swl_sync::IoError;
using swl_sync::IoKind;
using swl_test::TempDir;
using watch::PathSet;
using watch::Time;
using namespace std::chrono_literals;

namespace {

// An arbitrary point of the monotonic clock, far enough from its epoch for
// times before it.
const Time kT = Time{} + 100000s;

using Paths = std::vector<fsys::path>;

// ---- Schedule, Pace, Starts ------------------------------------------------

TEST(ScheduleDue, Table) {
  struct Change {
    fsys::path path;
    std::chrono::seconds at;
  };
  struct Case {
    std::string name;
    std::vector<Change> changes;
    std::vector<Change> sends;  // applied before the changes
    PathSet running;
    std::chrono::seconds now;
    Paths due;
  };
  const fsys::path a = "/g/World of Warcraft/_retail_/WTF/Account/A/R/Alpha/SavedVariables/Stridewell.lua";
  const fsys::path b = "/g/World of Warcraft/_retail_/WTF/Account/A/R/Beta/SavedVariables/Stridewell.lua";
  const fsys::path c = "/g/World of Warcraft/_classic_/WTF/Account/A/R/Gamma/SavedVariables/Stridewell.lua";
  const fsys::path retail = "/g/World of Warcraft/_retail_";
  const std::vector<Case> cases = {
      {"quiet 9 s is not enough", {{a, 0s}}, {}, {}, 9s, {}},
      {"quiet 10 s is due", {{a, 0s}}, {}, {}, 10s, {a}},
      {"a second change at t+8 waits until t+18", {{a, 0s}, {a, 8s}}, {}, {}, 17s, {}},
      {"and is due at t+18", {{a, 0s}, {a, 8s}}, {}, {}, 18s, {a}},
      {"due paths come in path order", {{b, 0s}, {a, 0s}, {c, 0s}}, {}, {}, 10s, {c, a, b}},
      {"running, never sent: due after 10 s", {{a, 0s}}, {}, {retail}, 10s, {a}},
      {"running, sent 100 s ago: held back", {{a, 80s}}, {{a, 0s}}, {retail}, 100s, {}},
      {"running, sent 899 s ago: held back", {{a, 80s}}, {{a, 0s}}, {retail}, 899s, {}},
      {"running, sent 900 s ago: due", {{a, 80s}}, {{a, 0s}}, {retail}, 900s, {a}},
      {"sent 100 s ago, game not running: due", {{a, 80s}}, {{a, 0s}}, {}, 100s, {a}},
      {"the game runs in another folder only", {{a, 80s}, {c, 80s}}, {{a, 0s}, {c, 0s}}, {retail}, 100s, {c}},
      {"a running folder is matched by components, not text",
       {{a, 80s}},
       {{a, 0s}},
       {"/g/World of Warcraft/_ret"},
       100s,
       {a}},
      {"a running folder given with a trailing slash",
       {{a, 80s}},
       {{a, 0s}},
       {"/g/World of Warcraft//_retail_/"},
       100s,
       {}},
      {"a change time 50 s ahead is not due at once", {{a, 50s}}, {}, {}, 0s, {}},
      {"nor 9 s after it", {{a, 50s}}, {}, {}, 59s, {}},
      {"but 10 s after it", {{a, 50s}}, {}, {}, 60s, {a}},
      {"a change time 890 s ahead is due at 900 s", {{a, 890s}}, {}, {}, 900s, {a}},
      {"and not before", {{a, 890s}}, {}, {}, 899s, {}},
  };
  for (const auto& tc : cases) {
    watch::Schedule schedule;
    for (const auto& s : tc.sends) schedule.sent({s.path}, kT + s.at);
    for (const auto& ch : tc.changes) schedule.changed(ch.path, kT + ch.at);
    EXPECT_EQ(schedule.due(kT + tc.now, tc.running), tc.due) << tc.name;
  }
}

TEST(Schedule, SentRemovesTheChangeUntilTheNextOne) {
  watch::Schedule schedule;
  const fsys::path a = "/w/WTF/a/Stridewell.lua";
  schedule.changed(a, kT);
  schedule.sent({a}, kT + 10s);
  EXPECT_TRUE(schedule.due(kT + 100s, {}).empty());
  EXPECT_EQ(schedule.sent_at.at(a), kT + 10s);
  schedule.changed(a, kT + 20s);
  schedule.changed(fsys::path("/w//WTF/a/Stridewell.lua/"), kT + 25s);  // the same path, spelt otherwise
  EXPECT_EQ(schedule.changed_at.size(), 1u);
  EXPECT_TRUE(schedule.due(kT + 30s, {}).empty());
  EXPECT_EQ(schedule.due(kT + 35s, {}).size(), 1u);
}

TEST(PaceLook, AtMostEveryFiveSeconds) {
  struct Step {
    std::chrono::seconds at;
    bool looks;
  };
  const std::vector<Step> steps = {{0s, true},
                                   {1s, false},
                                   {4s, false},
                                   {5s, true},
                                   {9s, false},
                                   {11s, true},
                                   // a time before the last look gives no span at all
                                   {3s, false},
                                   {16s, true}};
  watch::Pace pace{std::nullopt, kT};
  for (const auto& step : steps) {
    EXPECT_EQ(pace.look(kT + step.at), step.looks) << "at +" << step.at.count();
  }
}

TEST(PaceScan, EveryThreeHundredSecondsOrWhenForced) {
  struct Step {
    std::chrono::seconds at;
    bool force;
    bool scans;
  };
  const std::vector<Step> steps = {{1s, false, false},  {299s, false, false}, {300s, false, true},
                                   {301s, true, true},  {302s, false, false}, {600s, false, false},
                                   {601s, false, true}, {100s, false, false}, {100s, true, true}};
  watch::Pace pace{std::nullopt, kT};  // the loop's start counts as a rescan
  for (const auto& step : steps) {
    EXPECT_EQ(pace.scan(kT + step.at, step.force), step.scans) << "at +" << step.at.count();
  }
}

TEST(StartsSaw, OnlyANewFolderCountsAsAStart) {
  struct Step {
    PathSet running;
    bool started;
  };
  const std::vector<Step> steps = {
      {{}, false},
      {{"/g/_retail_"}, true},
      {{"/g/_retail_/"}, false},  // still running, spelt otherwise
      {{"/g/_retail_", "/g/_classic_"}, true},
      {{"/g/_classic_"}, false},  // one stopped
      {{}, false},
      {{"/g/_classic_"}, true},  // started again
  };
  watch::Starts starts;
  int i = 0;
  for (const auto& step : steps) {
    EXPECT_EQ(starts.saw(step.running), step.started) << "step " << i++;
  }
}

TEST(Stamp, EqualOnlyWithTheSameSizeAndTime) {
  TempDir tmp;
  const auto f = tmp / "Stridewell.lua";
  swl_test::write(f, "abc");
  const auto first = watch::stamp_of(f);
  EXPECT_EQ(first.size, 3u);
  ASSERT_TRUE(first.modified.has_value());
  EXPECT_EQ(watch::stamp_of(f), first);

  fsys::last_write_time(f, fsys::last_write_time(f) + 1s);
  EXPECT_NE(watch::stamp_of(f), first);
  EXPECT_EQ(watch::stamp_of(tmp / "missing"), (watch::Stamp{0, std::nullopt}));
  EXPECT_NE((watch::Stamp{3, std::nullopt}), (watch::Stamp{3, first.modified}));
  EXPECT_EQ((watch::Stamp{3, std::nullopt}), (watch::Stamp{3, std::nullopt}));
}

// ---- The queue and the handler -----------------------------------------------

TEST(PathQueue, KeepsOrderAndDropsWhatIsSentAfterTheReceiverWent) {
  const auto queue = std::make_shared<watch::PathQueue>();
  const watch::PathSender sender(queue);
  {
    const watch::PathReceiver receiver(queue);
    sender.send("/a");
    sender.send("/b");
    EXPECT_EQ(receiver.drain(), (Paths{"/a", "/b"}));
    EXPECT_TRUE(receiver.drain().empty());
    sender.send("/unread");
  }
  // Once the receiver went, what waited and what comes later is dropped,
  // without waiting for anyone.
  sender.send("/c");
  EXPECT_TRUE(queue->drain().empty());
}

TEST(OnEvent, Table) {
  struct Case {
    std::string name;
    std::expected<swl_sync::inotify::Event, IoError> event;
    Paths queued;
    bool rescan;
  };
  const fsys::path saved = "/g/_retail_/WTF/Account/A/R/C/SavedVariables/Stridewell.lua";
  const auto event = [](Paths p) { return swl_sync::inotify::Event{std::move(p), false}; };
  const std::vector<Case> cases = {
      {"a saved file", event({saved}), {saved}, false},
      {"every path of the event",
       event({saved, "/h/_classic_/WTF/x/Stridewell.lua"}),
       {saved, "/h/_classic_/WTF/x/Stridewell.lua"},
       false},
      {"the name is case sensitive", event({"/g/_retail_/WTF/Account/A/R/C/SavedVariables/stridewell.lua"}), {}, false},
      {"another file inside WTF", event({"/g/_retail_/WTF/Config.wtf"}), {}, false},
      {"a folder inside WTF", event({"/g/_retail_/WTF/Account/A/R/New"}), {}, false},
      {"the WTF folder itself", event({"/g/_retail_/WTF"}), {}, true},
      {"the flavour folder", event({"/g/_retail_"}), {}, true},
      {"an entry of the install", event({"/g/.build.info"}), {}, true},
      {"wtf in another case is not WTF", event({"/g/_retail_/wtf/Config.wtf"}), {}, true},
      {"lost events", swl_sync::inotify::Event{{saved}, true}, {}, true},
      {"an error", std::unexpected(IoError{IoKind::Other, "broken"}), {}, true},
  };
  for (const auto& tc : cases) {
    auto [sender, receiver] = watch::path_queue();
    watch::RescanFlag rescan;
    watch::on_event(tc.event, sender, rescan);
    EXPECT_EQ(receiver.drain(), tc.queued) << tc.name;
    EXPECT_EQ(rescan.get(), tc.rescan) << tc.name;
  }
}

// ---- Running programs ----------------------------------------------------------

TEST(FolderNames, LastTwoLastFirstInUnicodeLowerCase) {
  struct Case {
    fsys::path path;
    std::vector<std::string> names;
  };
  const std::vector<Case> cases = {
      {"/g/World of Warcraft/_Classic_", {"_classic_", "world of warcraft"}},
      {"/g/ÉPOQUE/ÄÖÜ_", {"äöü_", "époque"}},
      {"/g/World of Warcraft/_retail_/", {"_retail_", "world of warcraft"}},
      {"/only", {"only", "/"}},
      {"one", {"one"}},
      {"/g/bad\xff/_x_", {"_x_", "bad\xEF\xBF\xBD"}},
  };
  for (const auto& tc : cases) EXPECT_EQ(watch::folder_names(tc.path), tc.names) << tc.path;
}

// Under a Turkish locale the locale's own rules lower-case "I" to a dotless
// "ı"; folder names must compare the same whatever the player's locale.
TEST(FolderNames, LowerCaseIsTheSameUnderATurkishLocale) {
  // The locale is built for this test: most machines have only C.UTF-8.
  swl_test::TempDir locales;
  swl_test::run({"localedef", "-i", "tr_TR", "-f", "UTF-8", (locales / "tr_TR.UTF-8").string()});
  const swl_test::ScopedEnv locpath("LOCPATH", locales.path().string());
  const std::string before = std::setlocale(LC_ALL, nullptr);
  if (std::setlocale(LC_ALL, "tr_TR.UTF-8") == nullptr)
    GTEST_SKIP() << "the tr_TR.UTF-8 locale could not be made (localedef and the locales package are needed)";

  const std::vector<std::string> names = watch::folder_names("/g/Wow Install/_CLASSIC_");
  const std::vector<std::string> dotted = watch::folder_names("/g/\xC4\xB0NDIR/\xCE\x9F\xCE\xA3");  // İNDIR/ΟΣ
  const bool running = watch::game_running("/home/p/Games/Wow Install/_CLASSIC_",
                                           {"C:/Program Files/Wow Install/_classic_/WowClassic.exe"});
  std::setlocale(LC_ALL, before.c_str());

  EXPECT_EQ(names, (std::vector<std::string>{"_classic_", "wow install"}));
  // The full mapping that holds in every language: İ keeps its dot as a
  // combining mark, and a capital sigma ending a word becomes a final sigma.
  EXPECT_EQ(dotted, (std::vector<std::string>{"\xCE\xBF\xCF\x82", "i\xCC\x87ndir"}));
  EXPECT_TRUE(running);
}

TEST(GameRunning, Table) {
  struct Case {
    std::string name;
    fsys::path folder;
    std::string program;
    bool running;
  };
  const fsys::path classic = "/home/p/Games/world of warcraft/_CLASSIC_";
  const std::vector<Case> cases = {
      {"a native program inside the folder", "/g/World of Warcraft/_retail_", "/g/World of Warcraft/_retail_/Wow",
       true},
      {"deeper inside", "/g/World of Warcraft/_retail_", "/g/World of Warcraft/_retail_/bin/x", true},
      {"a folder whose name only begins the same", "/g/World of Warcraft/_retail_",
       "/g/World of Warcraft/_retail_x/Wow", false},
      {"a Windows program under folders of the same names", classic,
       "C:/Program Files (x86)/World of Warcraft/_classic_/WowClassic.EXE", true},
      {"on another drive and prefix", classic, "Z:/x/y/WORLD OF WARCRAFT/_classic_/wow.exe", true},
      {"in another flavour", "/home/p/Games/World of Warcraft/_retail_",
       "C:/Program Files (x86)/World of Warcraft/_classic_/WowClassic.EXE", false},
      {"under an install of another name", classic, "C:/Games/Warcraft/_classic_/WowClassic.exe", false},
      {"not directly inside the flavour folder", classic, "C:/World of Warcraft/_classic_/bin/Wow.exe", false},
      {"not a Windows program", classic, "C:/World of Warcraft/_classic_/Wow.exe.bak", false},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(watch::game_running(tc.folder, {"/usr/bin/unrelated", tc.program}), tc.running) << tc.name;
  }
  EXPECT_FALSE(watch::game_running(classic, {}));
}

// A child process that waits on its standard input (a pipe that never
// delivers) until it is ended by its process id.
class Child {
 public:
  Child(const fsys::path& program, std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::pipe2(pipe_, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, pipe_[0], 0);
    started_ = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) == 0;
    ::posix_spawn_file_actions_destroy(&actions);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (started_) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    for (const int fd : pipe_) {
      if (fd >= 0) ::close(fd);
    }
  }
  bool started() const { return started_; }

 private:
  int pipe_[2] = {-1, -1};
  pid_t pid_ = 0;
  bool started_ = false;
};

TEST(RunningPrograms, AWineStyleCommandLineRunsTheGameInFoldersOfThoseNames) {
  TempDir tmp;
  const auto classic = tmp / "Games" / "world of warcraft" / "_CLASSIC_";
  const auto retail = tmp / "Games" / "world of warcraft" / "_retail_";
  fsys::create_directories(classic);
  fsys::create_directories(retail);
  // The shell's own `read` waits without starting another process; its
  // argv[0] is the Windows path, as under Wine.
  const Child child("/bin/sh", {"C:\\Program Files (x86)\\World of Warcraft\\_classic_\\WowClassic.EXE", "-c",
                                "read line", "sh", "D:\\Other\\Tool.exe", "E:\\bad\xff.exe"});
  ASSERT_TRUE(child.started());

  swl_sync::procs::ProcessList list;
  const auto programs = watch::running_programs(list);
  const auto has = [&](std::string_view p) {
    return std::find(programs.begin(), programs.end(), p) != programs.end();
  };
  EXPECT_TRUE(has("C:/Program Files (x86)/World of Warcraft/_classic_/WowClassic.EXE"));
  EXPECT_TRUE(has("D:/Other/Tool.exe"));
  EXPECT_FALSE(has("E:/bad\xff.exe"));  // not UTF-8
  EXPECT_TRUE(watch::game_running(classic, programs));
  EXPECT_FALSE(watch::game_running(retail, programs));
}

TEST(RunningPrograms, AProgramStartedFromInsideAGameFolderRunsTheGameThere) {
  TempDir tmp;
  const auto base = fsys::canonical(tmp.path());  // the kernel reports executables canonically
  const auto retail = base / "World of Warcraft" / "_retail_";
  // Not "_classic_": the Wine-style test may run at the same time, and its
  // child counts as the game in every folder of that name on the machine.
  const auto other = base / "World of Warcraft" / "_ptr_";
  fsys::create_directories(retail);
  fsys::create_directories(other);
  fsys::copy_file("/bin/sleep", retail / "Wow");
  fsys::permissions(retail / "Wow", fsys::perms::owner_all);

  swl_sync::procs::ProcessList list;
  EXPECT_FALSE(watch::game_running(retail, watch::running_programs(list)));
  const Child child(retail / "Wow", {"Wow", "1000"});  // a copy of sleep
  ASSERT_TRUE(child.started());
  const auto programs = watch::running_programs(list);
  EXPECT_TRUE(watch::game_running(retail, programs));
  EXPECT_FALSE(watch::game_running(other, programs));
}

}  // namespace

// ---- The loop, driven by a fake clock and a scripted pass -----------------------

namespace loop_tests {

using swl_sync::api::ApiError;
using watch::Outcome;

ApiError network_error() { return ApiError::network("connection refused"); }
ApiError not_linked_error() { return ApiError::not_linked(); }

Outcome good(Paths retry_soon = {}, Paths retry_late = {}) {
  swl_sync::sync::Report report;
  report.retry_soon = std::move(retry_soon);
  report.retry_late = std::move(retry_late);
  return report;
}

struct PassCall {
  std::chrono::seconds at;  // since the start
  Paths due;
  bool operator==(const PassCall&) const = default;
};

std::ostream& operator<<(std::ostream& os, const PassCall& c) {
  os << "{+" << c.at.count() << "s:";
  for (const auto& p : c.due)
    os << " " << p.filename().string() << "@" << p.parent_path().parent_path().filename().string();
  return os << "}";
}

// A game install with a retail folder holding two characters' saved files.
// The loop runs on a fake clock that each one-second sleep moves on; it is
// stopped after the cycle at `end`.
class LoopTest : public ::testing::Test {
 protected:
  LoopTest() : tree_(tmp_ / "World of Warcraft") {
    retail_ = tree_.with_addon("_retail_");
    a_ = tree_.saved_file("_retail_", "ACC", "Realm", "Alpha");
    b_ = tree_.saved_file("_retail_", "ACC", "Realm", "Beta");
    folders_ = {swl_sync::installs::GameFolder{retail_, "_retail_"}};
  }

  void run_until(std::chrono::seconds end) {
    watch::Hooks hooks;
    hooks.now = [this] { return now_; };
    hooks.sleep = [this, end](watch::Clock::duration d) {
      ++sleeps_;
      now_ += d;
      if (on_tick_) on_tick_(now_ - kT);
      if (now_ - kT > end) stop_.set();
    };
    hooks.pass = [this](const std::vector<swl_sync::installs::GameFolder>& folders,
                        const swl_sync::sync::DueTest& due) {
      EXPECT_TRUE(syncing_.get());
      Paths accepted;
      for (const auto& folder : folders) {
        for (const auto& saved : swl_sync::installs::saved_files(folder)) {
          if (due(saved.path)) accepted.push_back(saved.path);
        }
      }
      const auto at = std::chrono::duration_cast<std::chrono::seconds>(now_ - kT);
      calls_.push_back(PassCall{at, accepted});
      return answer_ ? answer_(at) : good();
    };
    hooks.programs = [this]() -> watch::Programs {
      if (game_from_ && now_ - kT >= *game_from_) return {(retail_ / "Wow.exe").native()};
      return {};
    };
    hooks.watcher = [this](const std::vector<swl_sync::installs::GameFolder>&, const watch::PathSender& sender,
                           const watch::RescanFlag& rescan) {
      ++watchers_;
      sender_.emplace(sender);
      rescan_.emplace(rescan);
      return watch::Watching{std::nullopt, watcher_problems_};
    };
    watch::run(
        hooks, [this] { return source_ ? source_() : folders_; }, stop_, syncing_, unlinked_,
        [this](const Outcome& outcome) { reports_.push_back(outcome); });
    EXPECT_FALSE(syncing_.get());
  }

  TempDir tmp_;
  swl_test::GameTree tree_;
  fsys::path retail_, a_, b_;
  std::vector<swl_sync::installs::GameFolder> folders_;

  Time now_ = kT;
  watch::StopFlag stop_;
  watch::SyncingFlag syncing_;
  watch::UnlinkedFlag unlinked_;
  std::function<void(Time::duration)> on_tick_;
  std::function<Outcome(std::chrono::seconds)> answer_;
  std::function<std::vector<swl_sync::installs::GameFolder>()> source_;
  std::optional<std::chrono::seconds> game_from_;
  std::vector<swl_sync::sync::Problem> watcher_problems_;

  std::vector<PassCall> calls_;
  std::vector<Outcome> reports_;
  int sleeps_ = 0;
  int watchers_ = 0;
  std::optional<watch::PathSender> sender_;
  std::optional<watch::RescanFlag> rescan_;
};

TEST_F(LoopTest, FirstCycleRunsAPassWithEverySavedFileDue) {
  run_until(0s);
  EXPECT_EQ(calls_, (std::vector<PassCall>{{0s, {a_, b_}}}));
  EXPECT_EQ(reports_.size(), 1u);
  EXPECT_EQ(sleeps_, 1);
}

TEST_F(LoopTest, FirstCycleRunsAPassEvenWithoutSavedFiles) {
  fsys::remove_all(retail_ / "WTF");
  run_until(0s);
  EXPECT_EQ(calls_, (std::vector<PassCall>{{0s, {}}}));
}

TEST_F(LoopTest, AStopBeforeTheFirstCycleRunsNothing) {
  stop_.set();
  run_until(100s);
  EXPECT_TRUE(calls_.empty());
  EXPECT_EQ(sleeps_, 0);
}

TEST_F(LoopTest, AGameStartRunsAPassEvenTwentySecondsAfterAGoodOneAndRunningOnRunsNone) {
  game_from_ = 18s;  // seen by the look at +20
  run_until(299s);
  EXPECT_EQ(calls_, (std::vector<PassCall>{{0s, {a_, b_}}, {20s, {}}}));
}

TEST_F(LoopTest, AfterAFailedPassNoneRunsForSixtySecondsEvenWhenTheGameStarts) {
  answer_ = [](std::chrono::seconds at) -> Outcome {
    if (at == 0s) return std::unexpected(network_error());
    return good();
  };
  game_from_ = 20s;
  run_until(100s);
  // +60: nothing was sent yet, so both files are still due.
  EXPECT_EQ(calls_, (std::vector<PassCall>{{0s, {a_, b_}}, {60s, {a_, b_}}}));
}

TEST_F(LoopTest, AGameStartSeenDuringThePauseRunsNoPassAfterIt) {
  answer_ = [this](std::chrono::seconds at) -> Outcome {
    if (at == 0s) return good({a_});  // a_ due again at +60
    if (at == 60s) return std::unexpected(network_error());
    return good();
  };
  game_from_ = 80s;  // seen at +80, while no pass may start before +120
  run_until(310s);
  // At +120 a_ is held back (the game runs and it was sent at 0): only the
  // periodic pass at +300 follows.
  EXPECT_EQ(calls_, (std::vector<PassCall>{{0s, {a_, b_}}, {60s, {a_}}, {300s, {}}}));
}

TEST_F(LoopTest, NotLinkedSetsTheFlagReportsOnceAndEndsWithoutSleeping) {
  answer_ = [](std::chrono::seconds) -> Outcome { return std::unexpected(not_linked_error()); };
  run_until(100s);
  EXPECT_EQ(calls_.size(), 1u);
  ASSERT_EQ(reports_.size(), 1u);
  EXPECT_FALSE(reports_[0].has_value());
  EXPECT_TRUE(unlinked_.get());
  EXPECT_EQ(sleeps_, 0);
}

TEST_F(LoopTest, AStopDuringAPassLetsThePassAndItsReportFinishThenSleepsOnce) {
  answer_ = [this](std::chrono::seconds) -> Outcome {
    stop_.set();
    return good();
  };
  run_until(100s);
  EXPECT_EQ(calls_.size(), 1u);
  EXPECT_EQ(reports_.size(), 1u);
  EXPECT_EQ(sleeps_, 1);
  EXPECT_FALSE(unlinked_.get());
}

// A stop that ends a pass's transfer makes it fail with Network: that
// failure is the program's own and is not shown; a server's answer still is.
TEST_F(LoopTest, AStoppedPassThatFailsIsReportedOnlyWhenTheServerAnswered) {
  struct Case {
    const char* what;
    ApiError error;
    bool reported;
  };
  const Case cases[] = {
      {"network", network_error(), false},
      {"server", ApiError::server("nope", 403), true},
      {"not linked", not_linked_error(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    now_ = kT;
    stop_ = watch::StopFlag();
    unlinked_ = watch::UnlinkedFlag();
    calls_.clear();
    reports_.clear();
    sleeps_ = 0;
    answer_ = [&](std::chrono::seconds) -> Outcome {
      stop_.set();
      return std::unexpected(c.error);
    };
    run_until(100s);
    EXPECT_EQ(calls_.size(), 1u);
    EXPECT_EQ(reports_.size(), c.reported ? 1u : 0u);
    EXPECT_EQ(unlinked_.get(), c.error.kind == ApiError::Kind::NotLinked);
  }
}

TEST_F(LoopTest, FilesToRetryComeBackAfterSixtyAndNineHundredSeconds) {
  answer_ = [this](std::chrono::seconds at) -> Outcome { return at == 0s ? good({a_}, {b_}) : good(); };
  run_until(900s);
  EXPECT_EQ(calls_, (std::vector<PassCall>{{0s, {a_, b_}}, {60s, {a_}}, {360s, {}}, {660s, {}}, {900s, {b_}}}));
}

TEST_F(LoopTest, AChangeBeforeTheRetryTimeMakesTheFileDueTenSecondsAfterIt) {
  answer_ = [this](std::chrono::seconds at) -> Outcome { return at == 0s ? good({}, {b_}) : good(); };
  on_tick_ = [this](Time::duration since) {
    if (since == 100s) sender_->send(b_);
  };
  run_until(200s);
  EXPECT_EQ(calls_, (std::vector<PassCall>{{0s, {a_, b_}}, {110s, {b_}}}));
}

TEST_F(LoopTest, ARescanFindsChangedAndNewSavedFiles) {
  on_tick_ = [this](Time::duration since) {
    if (since == 100s) {
      swl_test::write(a_, "StridewellDB = { longer = true }\n");
      tree_.saved_file("_retail_", "ACC", "Realm", "Gamma");
    }
  };
  run_until(310s);
  const auto c = retail_ / "WTF" / "Account" / "ACC" / "Realm" / "Gamma" / "SavedVariables" / "Stridewell.lua";
  // The rescan at +300 records them; the periodic pass of that cycle comes too early for them.
  EXPECT_EQ(calls_, (std::vector<PassCall>{{0s, {a_, b_}}, {300s, {}}, {310s, {a_, c}}}));
}

TEST_F(LoopTest, WatcherProblemsJoinEveryGoodReportUntilChangedFoldersReplaceThem) {
  const swl_sync::sync::Problem first{"", "Couldn't watch for saved games: first"};
  const swl_sync::sync::Problem second{"", "Couldn't watch for saved games: second"};
  watcher_problems_ = {first};
  const auto classic = tree_.with_addon("_classic_");
  tree_.saved_file("_classic_", "ACC", "Realm", "Delta");
  std::vector<swl_sync::installs::GameFolder> current = folders_;
  source_ = [&current] { return current; };
  answer_ = [](std::chrono::seconds) -> Outcome {
    auto report = good();
    report->pass_problems.push_back({"Alpha-Realm", "its own"});
    return report;
  };
  on_tick_ = [&](Time::duration since) {
    if (since == 20s) rescan_->set();  // same folders: the watcher stays
    if (since == 40s) {
      current.push_back(swl_sync::installs::GameFolder{classic, "_classic_"});
      watcher_problems_ = {second};
      rescan_->set();
    }
  };
  run_until(60s);
  EXPECT_EQ(watchers_, 2);
  ASSERT_EQ(reports_.size(), 2u);  // at 0, and at +50 for the new folder's saved file
  EXPECT_EQ(calls_[1].at, 50s);
  EXPECT_EQ(reports_[0]->pass_problems, (std::vector<swl_sync::sync::Problem>{{"Alpha-Realm", "its own"}, first}));
  EXPECT_EQ(reports_[1]->pass_problems, (std::vector<swl_sync::sync::Problem>{{"Alpha-Realm", "its own"}, second}));
}

TEST_F(LoopTest, AWTFFolderCreatedInAGameFolderGetsANewWatcherAtTheNextRescan) {
  const auto classic = tree_.with_addon("_classic_");  // without WTF: watched only around it
  folders_.push_back(swl_sync::installs::GameFolder{classic, "_classic_"});
  on_tick_ = [&](Time::duration since) {
    if (since == 10s) rescan_->set();  // nothing changed yet
    if (since == 20s) {
      fsys::create_directory(classic / "WTF");
      rescan_->set();  // as the watcher of the classic folder would
    }
  };
  run_until(30s);
  EXPECT_EQ(watchers_, 2);
}

}  // namespace loop_tests

// ---- The watcher over real folders ------------------------------------------------

namespace watcher_tests {

// How long a test waits for an event it caused: inotify delivers at once,
// so this only matters on a machine loaded by other tests.
constexpr auto kPatience = 60s;

// A retail folder with one character's saved file, watched for real.
class WatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    retail_ = tree_.with_addon("_retail_");
    classic_ = tree_.with_addon("_classic_");  // no WTF folder yet
    saved_ = tree_.saved_file("_retail_", "ACC", "Realm", "Alpha");
    folders_ = {{classic_, "_classic_"}, {retail_, "_retail_"}};
    watching_ = watch::watcher(folders_, queue_.first, rescan_);
    ASSERT_TRUE(watching_.watcher.has_value());
    EXPECT_TRUE(watching_.problems.empty());
  }

  // Waits until `wanted` is queued; returns everything queued up to then.
  Paths drain_until(const fsys::path& wanted) {
    Paths all;
    const auto give_up = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < give_up) {
      for (auto& p : queue_.second.drain()) all.push_back(std::move(p));
      if (std::find(all.begin(), all.end(), wanted) != all.end()) return all;
      std::this_thread::sleep_for(5ms);
    }
    ADD_FAILURE() << wanted << " was never queued";
    return all;
  }

  // Writes a new marker character's saved file and waits for it: inotify
  // keeps order, so what happened before has been handled then. Returns the
  // other queued paths. Each marker is a file of its own: a late event of an
  // earlier marker must not end the wait early. The wait ends at a marker's
  // first event, so the later events of its write can arrive during the next
  // settle: no marker counts among the others.
  Paths settle() {
    const auto marker = tree_.saved_file("_retail_", "ACC", "Realm", "Marker" + std::to_string(++markers_));
    marker_paths_.push_back(marker);
    Paths others;
    for (auto& p : drain_until(marker)) {
      if (std::find(marker_paths_.begin(), marker_paths_.end(), p) == marker_paths_.end()) others.push_back(std::move(p));
    }
    return others;
  }

  bool wait_for_rescan() {
    const auto give_up = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < give_up) {
      if (rescan_.get()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  TempDir tmp_;
  Paths marker_paths_;
  swl_test::GameTree tree_{fsys::canonical(tmp_.path()) / "World of Warcraft"};
  fsys::path retail_, classic_, saved_;
  std::vector<swl_sync::installs::GameFolder> folders_;
  std::pair<watch::PathSender, watch::PathReceiver> queue_ = watch::path_queue();
  watch::RescanFlag rescan_;
  watch::Watching watching_;
  int markers_ = 0;
};

TEST_F(WatcherTest, AWriteFourLevelsDownQueuesExactlyDiscoverysPath) {
  const auto discovered = swl_sync::installs::saved_files(folders_[1]);
  ASSERT_EQ(discovered.size(), 1u);
  swl_test::write(saved_, "StridewellDB = { changed = true }\n");
  // Every event of the write, not only the first.
  const auto queued = settle();
  ASSERT_FALSE(queued.empty());
  for (const auto& p : queued) EXPECT_EQ(p.native(), discovered[0].path.native());
  EXPECT_FALSE(rescan_.get());
}

TEST_F(WatcherTest, ANewCharacterFolderAndItsFileWrittenAtOnceAreQueued) {
  const auto fresh = tree_.saved_file("_retail_", "ACC", "Other Realm", "Newcomer");
  const auto queued = settle();
  EXPECT_NE(std::find(queued.begin(), queued.end(), fresh), queued.end());
  for (const auto& p : queued) EXPECT_EQ(p, fresh);
  EXPECT_FALSE(rescan_.get());
}

TEST_F(WatcherTest, OtherFilesInsideWTFCauseNothing) {
  swl_test::write(retail_ / "WTF" / "Config.wtf", "SET x 1\n");
  swl_test::write(retail_ / "WTF" / "Account" / "ACC" / "SavedVariables" / "Blizzard.lua", "x = 1\n");
  swl_test::write(saved_.parent_path() / "OtherAddon.lua", "y = 1\n");
  fsys::remove(saved_.parent_path() / "OtherAddon.lua");
  EXPECT_TRUE(settle().empty());
  EXPECT_FALSE(rescan_.get());
}

TEST_F(WatcherTest, ReadingEverySavedFileAndListingTheTreesQueueNothingAndAskNoRescan) {
  settle();
  for (int round = 0; round < 3; ++round) {
    for (const auto& folder : folders_) {
      for (const auto& saved : swl_sync::installs::saved_files(folder)) EXPECT_TRUE(swl_test::read(saved.path));
    }
    (void)watch::stamps(folders_);
    (void)swl_sync::installs::game_folders(tree_.path());
    for (const auto& wtf : swl_sync::sync::watched(folders_)) {
      for (const auto& entry : fsys::recursive_directory_iterator(wtf)) (void)entry.status();
    }
  }
  EXPECT_TRUE(settle().empty());
  EXPECT_FALSE(rescan_.get());
}

TEST_F(WatcherTest, CreatingWTFInAFlavourFolderAsksForARescan) {
  fsys::create_directory(classic_ / "WTF");
  EXPECT_TRUE(wait_for_rescan());
}

TEST_F(WatcherTest, AChangeInTheInstallFolderAsksForARescan) {
  swl_test::write(tree_.path() / ".build.info", "Version!STRING:0|Product!STRING:0\n");
  EXPECT_TRUE(wait_for_rescan());
}

TEST(Watcher, OneThatCannotBeCreatedGivesTheOneProblem) {
  auto [sender, receiver] = watch::path_queue();
  watch::RescanFlag rescan;
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit none = old;
  none.rlim_cur = 0;  // no new file descriptor at all, so no inotify instance
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
  auto watching = watch::watcher({{"/nowhere/_retail_", "_retail_"}}, sender, rescan);
  ::setrlimit(RLIMIT_NOFILE, &old);
  EXPECT_FALSE(watching.watcher.has_value());
  EXPECT_EQ(watching.problems,
            (std::vector<swl_sync::sync::Problem>{{"", "Couldn't watch for saved games: Too many open files"}}));
}

TEST(Watcher, AFolderThatCannotBeWatchedGivesItsProblemAndTheOthersAreWatched) {
  swl_test::TempDir dir;
  const swl_test::GameTree bad(dir / "bad\xff");
  const swl_test::GameTree good(dir / "good");
  const auto failing = bad.with_addon("_retail_");
  const auto working = good.with_addon("_classic_");
  bad.saved_file("_retail_", "ACC", "Realm", "Alpha");
  good.saved_file("_classic_", "ACC", "Realm", "Beta");

  std::vector<std::pair<fsys::path, bool>> added;
  const watch::detail::AddWatch add = [&](swl_sync::inotify::Watcher& w, const fsys::path& folder,
                                         bool recursive) -> std::expected<void, IoError> {
    added.emplace_back(folder, recursive);
    // inotify's own words when the user's watches run out.
    if (folder == failing / "WTF") return std::unexpected(IoError::from_errno(ENOSPC));
    return w.add(folder, recursive);
  };
  auto [sender, receiver] = watch::path_queue();
  watch::RescanFlag rescan;
  const auto watching = watch::detail::watcher({{failing, "_retail_"}, {working, "_classic_"}}, sender, rescan, add);
  ASSERT_TRUE(watching.watcher.has_value());
  EXPECT_EQ(watching.problems,
            (std::vector<swl_sync::sync::Problem>{
                {"", "Couldn't watch " + (dir / "bad\xEF\xBF\xBD" / "_retail_" / "WTF").string() +
                         ": No space left on device"}}));
  // The other WTF folder, then every game folder and install without recursion.
  std::vector<std::pair<fsys::path, bool>> wanted = {
      {failing / "WTF", true}, {working / "WTF", true}, {failing, false}, {bad.path(), false},
      {working, false},        {good.path(), false},
  };
  std::sort(wanted.begin() + 2, wanted.end());
  std::sort(added.begin() + 2, added.end());
  EXPECT_EQ(added, wanted);
}

}  // namespace watcher_tests

// ---- One real run against the fake sync server ----------------------------------------

namespace end_to_end {

using Outcome = watch::Outcome;
using swl_test::FakeServer;

std::string saved_text(std::string_view key, int round) {
  return "StridewellDB = {\n  [\"rosterKey\"] = \"" + std::string(key) +
         "\",\n  [\"round\"] = " + std::to_string(round) + ",\n}\n";
}

// A run of the loop on its own thread; its reports are kept with their times.
class RunThread {
 public:
  RunThread(const swl_sync::api::Client& client, swl_sync::state::State state, const fsys::path& state_path,
            const fsys::path& journeys, std::vector<swl_sync::installs::GameFolder> folders,
            watch::StopFlag stop = {})
      : folders_(std::move(folders)), stop_(std::move(stop)) {
    thread_ = std::thread([=, this] {
      watch::run(
          client, state, state_path, journeys, [this] { return folders_; }, stop_, syncing_, unlinked_,
          [this](const Outcome& outcome) {
            const std::lock_guard lock(mutex_);
            reports_.push_back(outcome);
            changed_.notify_all();
          });
      const std::lock_guard lock(mutex_);
      returned_ = true;
      changed_.notify_all();
    });
  }
  RunThread(const RunThread&) = delete;
  RunThread& operator=(const RunThread&) = delete;
  ~RunThread() {
    stop_.set();
    thread_.join();
  }

  bool wait_for_reports(std::size_t n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 60s, [&] { return reports_.size() >= n; });
  }
  bool wait_for_return() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 60s, [&] { return returned_; });
  }
  std::vector<Outcome> reports() {
    const std::lock_guard lock(mutex_);
    return reports_;
  }
  void stop() { stop_.set(); }
  bool unlinked() const { return unlinked_.get(); }

 private:
  std::vector<swl_sync::installs::GameFolder> folders_;
  watch::StopFlag stop_;
  watch::SyncingFlag syncing_;
  watch::UnlinkedFlag unlinked_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Outcome> reports_;
  bool returned_ = false;
  std::thread thread_;
};

std::vector<std::string> uploaded_names(const FakeServer& server) {
  std::vector<std::string> names;
  for (const auto& request : server.requests_to("/v1/upload")) names.push_back(request.param("name").value_or("?"));
  return names;
}

TEST(WatchRun, UploadsOnceRewritesTenSecondsLaterAndEndsOnNotLinked) {
  FakeServer server;
  const auto token = server.add_device("Desk");
  const swl_sync::api::Client client = swl_sync::api::Client(server.base(), token).app("0.1.18");
  TempDir tmp;
  // The run looks at every process of the machine: an install name no other
  // test uses keeps a Wine-style child of another test (a Windows path ending
  // in World of Warcraft, _retail_, Wow.exe) from counting as the game here.
  swl_test::GameTree tree(fsys::canonical(tmp.path()) / "Watch Run Install");
  const auto retail = tree.with_addon("_retail_");
  const auto alpha = tree.saved_file("_retail_", "ACC", "Realm", "Alpha", saved_text("Alpha-Realm", 1));
  tree.saved_file("_retail_", "ACC", "Realm", "Beta", saved_text("Beta-Realm", 1));
  const std::vector<swl_sync::installs::GameFolder> folders = {{retail, "_retail_"}};
  const auto state_path = tmp / "data" / "state.json";
  const auto journeys = tmp / "data" / "journeys";
  fsys::create_directories(tmp / "data");
  swl_sync::state::State state;
  state.pc = "Desk";

  {
    RunThread run(client, state, state_path, journeys, folders);
    ASSERT_TRUE(run.wait_for_reports(1));
    ASSERT_TRUE(run.reports()[0].has_value()) << run.reports()[0].error().display();
    auto names = uploaded_names(server);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "Beta"}));

    const auto written = std::chrono::steady_clock::now();
    swl_test::write(alpha, saved_text("Alpha-Realm", 2));
    auto uploaded_at = written;
    // On an idle machine it comes 10-12 s after the write (the next
    // one-second cycle records it, the cycle 10 s later sends it), on a
    // loaded one later; the limit leaves that room and still tells the
    // watcher's event from the 300-s rescan. The exact cycle is checked on
    // the fake clock above.
    while (uploaded_names(server).size() < 3 && std::chrono::steady_clock::now() - written < 120s) {
      std::this_thread::sleep_for(20ms);
      uploaded_at = std::chrono::steady_clock::now();
    }
    ASSERT_EQ(uploaded_names(server).size(), 3u) << "the rewrite was not sent within two minutes";
    // Never before the 10 s of quiet.
    EXPECT_GE(uploaded_at - written, 10s);
    run.stop();
    ASSERT_TRUE(run.wait_for_return());
    EXPECT_EQ(uploaded_names(server), (std::vector<std::string>{names[0], names[1], "Alpha"}));
    EXPECT_FALSE(run.unlinked());
  }

  // The next run over the saved state meets a server that no longer knows this PC.
  const auto saved = swl_sync::state::State::load(state_path);
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->uploaded.size(), 2u);
  server.clear_requests();
  server.on([](const swl_test::Recorded&) { return swl_test::Reply::text("unknown device", 401); });
  RunThread run(client, *saved, state_path, journeys, folders);
  ASSERT_TRUE(run.wait_for_return());
  EXPECT_TRUE(run.unlinked());
  ASSERT_EQ(run.reports().size(), 1u);
  EXPECT_EQ(run.reports()[0].error().kind, swl_sync::api::ApiError::Kind::NotLinked);
  const auto requests = server.count();
  EXPECT_EQ(requests, 1u);  // the character list only: nothing had changed
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(server.count(), requests);
}

TEST(WatchRun, AStopEndsAStalledUploadAtOnceRecordsNothingAndTheNextRunSendsIt) {
  FakeServer server;
  const auto token = server.add_device("Desk");
  TempDir tmp;
  swl_test::GameTree tree(fsys::canonical(tmp.path()) / "Watch Stop Install");
  const auto retail = tree.with_addon("_retail_");
  const auto alpha = tree.saved_file("_retail_", "ACC", "Realm", "Alpha", saved_text("Alpha-Realm", 1));
  const std::vector<swl_sync::installs::GameFolder> folders = {{retail, "_retail_"}};
  const auto state_path = tmp / "data" / "state.json";
  const auto journeys = tmp / "data" / "journeys";
  fsys::create_directories(tmp / "data");
  swl_sync::state::State state;
  state.pc = "Desk";

  // The upload gets no answer until the server is told to go on.
  swl_test::Reply stalled = swl_test::Reply::json({{"version", 1}, {"status", "stored"}});
  stalled.stall = swl_test::Stall::BeforeHead;
  server.script("POST", "/v1/upload", stalled);
  {
    watch::StopFlag stop;
    const auto client = swl_sync::api::Client(server.base(), token).stop_when([stop] { return stop.get(); });
    RunThread run(client, state, state_path, journeys, folders, stop);
    ASSERT_TRUE(server.wait_for_requests(1, 60s));
    ASSERT_EQ(server.requests_to("/v1/upload").size(), 1u);
    run.stop();
    const bool returned = run.wait_for_return();
    server.release();  // only now: a run that waits for this answer has not returned
    ASSERT_TRUE(returned);
    EXPECT_TRUE(run.reports().empty());
  }
  EXPECT_FALSE(fsys::exists(state_path));  // no fingerprint, no refusal

  server.clear_scripts();
  const swl_sync::api::Client client(server.base(), token);
  RunThread run(client, state, state_path, journeys, folders);
  ASSERT_TRUE(run.wait_for_reports(1));
  ASSERT_TRUE(run.reports()[0].has_value()) << run.reports()[0].error().display();
  EXPECT_EQ(run.reports()[0]->uploaded_keys, std::vector<std::string>{"Alpha-Realm"});
  EXPECT_EQ(uploaded_names(server), (std::vector<std::string>{"Alpha", "Alpha"}));
  const auto saved = swl_sync::state::State::load(state_path);
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->uploaded.at(alpha), swl_sync::sync::fingerprint(saved_text("Alpha-Realm", 1)));
}

}  // namespace end_to_end
