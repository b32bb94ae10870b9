// The release configuration's program, built by the test run itself
// (build_release.sh): it carries none of the test builds' ways in, so an
// environment that opens them in a test build opens nothing in it.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "e2e_fixture.hpp"
#include "process.hpp"
#include "program.hpp"
#include "temp_dir.hpp"
#include "tray_host.hpp"

using namespace std::chrono_literals;

namespace {

using app_test::kLimit;

// The settings by which a test build opens itself to a test.
const std::vector<std::string> kTestSettings = {"SWL_TEST_PROBE=1", "SWL_TEST_TIME_SCALE=20"};

TEST(ReleaseProgram, HoldsNoneOfTheTestBuildsHooksWhichTheTestBuildHolds) {
  const auto release = swl_test::read(SWL_RELEASE_PROGRAM);
  const auto test_build = swl_test::read(SWL_PROGRAM);
  ASSERT_TRUE(release && test_build);
  for (const std::string marker : {"SWL_TEST_", "TestProbe"}) {
    EXPECT_NE(test_build->find(marker), std::string::npos) << marker;
    EXPECT_EQ(release->find(marker), std::string::npos) << marker;
  }
}

TEST(ReleaseProgram, StartedAsATestStartsItServesNoProbe) {
  swl_tray_test::Watcher watcher;
  ASSERT_TRUE(watcher.start().has_value());
  app_test::Program program({SWL_RELEASE_PROGRAM, "--hidden"}, kTestSettings);
  ASSERT_TRUE(watcher.wait_for_items(1, kLimit)) << "the release program never showed its tray icon";
  auto item = swl_tray_test::Item::only(1s);
  ASSERT_TRUE(item.has_value()) << item.error();

  // The program owns its bus name, and still nothing there answers a test.
  app_test::Probe probe;
  ASSERT_TRUE(swl_test::eventually([&] { return probe.owner() == program.pid(); }, kLimit));
  EXPECT_FALSE(probe.served());
  EXPECT_TRUE(probe.command("status", nlohmann::json::object()).contains("probe"));
  EXPECT_FALSE(probe.script_dialogs(nlohmann::json::array()));

  app_test::quit(program, *item);
}

}  // namespace
