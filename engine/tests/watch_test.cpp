#include "swl_sync/watch.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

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
      {"a running folder given with a trailing slash", {{a, 80s}}, {{a, 0s}}, {"/g/World of Warcraft//_retail_/"}, 100s, {}},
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
  const std::vector<Step> steps = {{0s, true}, {1s, false}, {4s, false}, {5s, true}, {9s, false}, {11s, true},
                                   // a time before the last look gives no span at all
                                   {3s, false}, {16s, true}};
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
  const std::vector<Step> steps = {{1s, false, false},   {299s, false, false}, {300s, false, true},
                                   {301s, true, true},   {302s, false, false}, {600s, false, false},
                                   {601s, false, true},  {100s, false, false}, {100s, true, true}};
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
  auto [sender, receiver] = watch::path_queue();
  sender.send("/a");
  sender.send("/b");
  EXPECT_EQ(receiver.drain(), (Paths{"/a", "/b"}));
  EXPECT_TRUE(receiver.drain().empty());
  {
    auto gone = std::move(receiver);
  }
  sender.send("/c");  // must neither block nor fail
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
      {"every path of the event", event({saved, "/h/_classic_/WTF/x/Stridewell.lua"}),
       {saved, "/h/_classic_/WTF/x/Stridewell.lua"}, false},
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

TEST(GameRunning, Table) {
  struct Case {
    std::string name;
    fsys::path folder;
    fsys::path program;
    bool running;
  };
  const fsys::path classic = "/home/p/Games/world of warcraft/_CLASSIC_";
  const std::vector<Case> cases = {
      {"a native program inside the folder", "/g/World of Warcraft/_retail_",
       "/g/World of Warcraft/_retail_/Wow", true},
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
  const auto has = [&](const fsys::path& p) { return std::find(programs.begin(), programs.end(), p) != programs.end(); };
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
  const auto classic = base / "World of Warcraft" / "_classic_";
  fsys::create_directories(retail);
  fsys::create_directories(classic);
  fsys::copy_file("/bin/sleep", retail / "Wow");
  fsys::permissions(retail / "Wow", fsys::perms::owner_all);

  swl_sync::procs::ProcessList list;
  EXPECT_FALSE(watch::game_running(retail, watch::running_programs(list)));
  const Child child(retail / "Wow", {"Wow", "1000"});  // a copy of sleep
  ASSERT_TRUE(child.started());
  const auto programs = watch::running_programs(list);
  EXPECT_TRUE(watch::game_running(retail, programs));
  EXPECT_FALSE(watch::game_running(classic, programs));
}

}  // namespace
