/*
 * Exercises the startup helpers: whether an argument list asks for a hidden start, the version
 * marker that reports the first run after an update and then rewrites itself, and the background
 * loops. The loops take an injected sleep instead of the clock, so each test reads back the exact
 * order of steps and ends the loop after a set number of waits.
 */
#include "stridewell_app/main.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "temp_dir.hpp"

namespace fsys = std::filesystem;
namespace startup = stridewell_app::startup;
using stridewell_app::Notifier;
using stridewell_app::Status;
using swl_test::TempDir;
using namespace std::chrono_literals;

namespace {

// Only an exact, case-sensitive match counts, at any position including the program's own path; an
// empty list is not hidden.
TEST(Hidden, OnlyAnArgumentThatIsExactlyTheFlagCounts) {
  struct Case {
    std::vector<std::string> args;
    bool hidden;
  };
  const Case cases[] = {
      {{"/usr/bin/stridewell"}, false},
      {{"/usr/bin/stridewell", "--hidden"}, true},
      {{"/usr/bin/stridewell", "--other", "--hidden"}, true},
      {{"--hidden"}, true},  // the program's own path is compared too
      {{"/usr/bin/stridewell", "-hidden"}, false},
      {{"/usr/bin/stridewell", "--hidden=1"}, false},
      {{"/usr/bin/stridewell", "--hiddenx"}, false},
      {{"/usr/bin/stridewell", "x--hidden"}, false},
      {{"/usr/bin/stridewell", "--HIDDEN"}, false},
      {{"/usr/bin/stridewell", " --hidden"}, false},
      {{}, false},
  };
  for (const auto& c : cases) {
    std::string shown;
    // Brackets each argument so the failure message shows stray spaces, e.g. " --hidden" prints as
    // "[ --hidden]".
    for (const auto& a : c.args) shown += "[" + a + "]";
    EXPECT_EQ(startup::hidden(c.args), c.hidden) << shown;
  }
}

// Per the table, a missing marker is no update, white space around the version is ignored, bytes
// that are not UTF-8 count as no update, and a folder at the marker's path is left standing.
TEST(VersionMarker, TellsTheFirstRunAfterAnUpdateAndLeavesThisVersion) {
  struct Case {
    std::string name;
    std::function<void(const fsys::path&)> make;  // given the marker's path
    bool updated;
    bool rewritten;
  };
  // Returns a maker that writes exactly `bytes` to the marker's path; `bytes` is captured by value
  // so the maker outlives this call.
  const auto file = [](std::string bytes) {
    return [bytes](const fsys::path& p) { swl_test::write(p, bytes); };
  };
  const Case cases[] = {
      {"missing", [](const fsys::path&) {}, false, true},
      {"this version", file("0.1.18"), false, true},
      {"this version with a line break", file("0.1.18\n"), false, true},
      {"this version among white space", file(" \t0.1.18\r\n \n"), false, true},
      {"an older version", file("0.1.17"), true, true},
      {"a newer version", file("0.2.0"), true, true},
      {"empty", file(""), true, true},
      {"only white space", file("\n  \n"), true, true},
      {"this version and more", file("0.1.18 beta"), true, true},
      {"not UTF-8", file("0.1.\xff"), false, true},
      {"a folder", [](const fsys::path& p) { fsys::create_directories(p / "inside"); }, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const fsys::path data = tmp / "data";
    fsys::create_directories(data);
    c.make(data / "version");
    EXPECT_EQ(startup::read_and_mark_version(data), c.updated);
    if (c.rewritten) {
      EXPECT_EQ(swl_test::read(data / "version"), "0.1.18");
      // After the rewrite a second read must find this version, so only the first run after a
      // change reports an update.
      EXPECT_FALSE(startup::read_and_mark_version(data));
    } else {
      EXPECT_TRUE(fsys::is_directory(data / "version"));
    }
  }
}

// None of the parents exist, so they must all be created; with no marker yet this run is no
// update.
TEST(VersionMarker, CreatesTheDataDirectoryWithItsParents) {
  TempDir tmp;
  const fsys::path data = tmp / "a" / "b" / "Stridewell";
  EXPECT_FALSE(startup::read_and_mark_version(data));
  EXPECT_EQ(swl_test::read(data / "version"), "0.1.18");
}

// A regular file sits where a parent directory must go, so creation fails; the call must still
// return false rather than throw.
TEST(VersionMarker, ADataDirectoryThatCannotBeMadeIsNoUpdateAndNoFailure) {
  TempDir tmp;
  swl_test::write(tmp / "file", "in the way");
  EXPECT_FALSE(startup::read_and_mark_version(tmp / "file" / "Stridewell"));
}

// ---- the background loops on a fake clock -----------------------------------------

// Records what the loops did, in order, and ends a loop after `sleeps` waits.
struct Script {
  std::vector<std::string> steps;
  int sleeps_left = 0;
  // Each wait logs its period and answers whether the loop may go on; with sleeps_left = 3 it
  // answers true, true, false.
  startup::LoopSleep sleep() {
    return [this](std::chrono::seconds period) {
      steps.push_back("sleep " + std::to_string(period.count()));
      return --sleeps_left > 0;
    };
  }
};

TEST(StatusTickLoop, SleepsFirstThenRepublishesStartsTheRestartAndTicksTheAddons) {
  Script script;
  script.sleeps_left = 3;
  const Notifier notifier([&](const Status&) { script.steps.push_back("publish"); });
  notifier.update([](Status& s) { s.problems = {"Kept"}; });
  // Drops the publish caused by the setup update, so only the loop's own publishes are counted.
  script.steps.clear();

  startup::status_tick_loop(startup::TickLoop{
      .notifier = notifier,
      .start_restart =
          [&] {
            script.steps.push_back("restart");
            return true;
          },
      .addon_tick = [&] { script.steps.push_back("addons"); },
      .sleep = script.sleep(),
  });
  // Three sleeps give two full rounds and a final sleep whose false ends the loop; the republish
  // keeps the problems already set.
  EXPECT_EQ(script.steps, (std::vector<std::string>{"sleep 30", "publish", "restart", "addons", "sleep 30", "publish",
                                                    "restart", "addons", "sleep 30"}));
  EXPECT_EQ(notifier.get().problems, std::vector<std::string>{"Kept"});
}

TEST(StatusTickLoop, EndsWhenTheRestartCannotBeStarted) {
  Script script;
  script.sleeps_left = 100;
  const Notifier notifier([](const Status&) {});
  startup::status_tick_loop(startup::TickLoop{
      .notifier = notifier,
      .start_restart =
          [&] {
            script.steps.push_back("restart");
            return false;
          },
      .addon_tick = [&] { script.steps.push_back("addons"); },
      .sleep = script.sleep(),
  });
  // A failed restart ends the loop at once, before the addons tick of that round.
  EXPECT_EQ(script.steps, (std::vector<std::string>{"sleep 30", "restart"}));
}

TEST(UpdateLoop, RunsFirstThenEverySixHours) {
  Script script;
  script.sleeps_left = 2;
  startup::update_loop([&] { script.steps.push_back("update"); }, script.sleep());
  // 21600 seconds is six hours; the update runs before the first wait.
  EXPECT_EQ(script.steps, (std::vector<std::string>{"update", "sleep 21600", "update", "sleep 21600"}));
}

TEST(AddonLoop, TicksAtOnceAndLooksEveryFiveMinutesUntilAReleaseIsHeld) {
  Script script;
  script.sleeps_left = 3;
  int checks = 0;
  startup::addon_loop(startup::AddonLoop{
      .tick = [&] { script.steps.push_back("tick"); },
      .check =
          [&] {
            ++checks;
            script.steps.push_back("check");
          },
      .holds_release = [&] { return checks >= 2; },
      .sleep = script.sleep(),
  });
  // After the first check the release is not held (checks = 1), so the wait is 300 s; from the
  // second check on (checks = 2) it is held and the wait becomes 21600 s.
  EXPECT_EQ(script.steps, (std::vector<std::string>{"tick", "check", "tick", "sleep 300", "check", "tick",
                                                    "sleep 21600", "check", "tick", "sleep 21600"}));
}

TEST(AddonLoop, AReleaseHeldFromTheStartWaitsSixHoursFromTheFirstRound) {
  Script script;
  script.sleeps_left = 1;
  startup::addon_loop(startup::AddonLoop{
      .tick = [&] { script.steps.push_back("tick"); },
      .check = [&] { script.steps.push_back("check"); },
      .holds_release = [] { return true; },
      .sleep = script.sleep(),
  });
  // A release held from the first check skips the 300-s wait entirely.
  EXPECT_EQ(script.steps, (std::vector<std::string>{"tick", "check", "tick", "sleep 21600"}));
}

}  // namespace
