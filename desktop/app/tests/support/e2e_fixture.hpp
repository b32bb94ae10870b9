#pragma once
// What the end-to-end tests of the real program share: the fake server at
// the test builds' port, the fake tray's watcher and the test probe, the wait
// for a started program and its quitting from the tray. Header only, for the
// end-to-end test programs (built with SWL_FAKE_SERVER and
// SWL_TEST_SERVER_PORT).

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "fake_server_process.hpp"
#include "program.hpp"
#include "swl_sync/state.hpp"
#include "tray_host.hpp"

namespace app_test {

// Generous: the test machine builds and tests in parallel.
inline constexpr std::chrono::seconds kLimit{60};

// Quits the program from its tray menu: it ends with 0 within `limit`.
inline void quit(Program& program, const swl_tray_test::Item& item, std::chrono::milliseconds limit = kLimit) {
  ASSERT_TRUE(item.click("quit").has_value());
  EXPECT_EQ(program.wait_exit(limit), 0);
}

// The test's home and the program's data folder in it, the fake server in a
// process of its own, the fake tray's watcher (started) and the probe.
class ProgramFixture : public ::testing::Test {
 protected:
  ProgramFixture() : server_(SWL_FAKE_SERVER, SWL_TEST_SERVER_PORT) {
    if (auto started = watcher_.start(); !started) ADD_FAILURE() << started.error();
  }

  // Waits for the program's tray item and its page.
  std::optional<swl_tray_test::Item> started(Program& program) {
    auto item = app_test::started(program, watcher_, probe_, kLimit);
    if (!item) ADD_FAILURE() << item.error();
    return item ? std::optional(*item) : std::nullopt;
  }

  const std::filesystem::path home_ = std::getenv("HOME");
  const std::filesystem::path data_ = swl_sync::state::data_dir();
  swl_test::FakeServerProcess server_;
  swl_tray_test::Watcher watcher_;
  Probe probe_;
};

}  // namespace app_test
