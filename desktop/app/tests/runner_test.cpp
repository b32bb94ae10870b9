#include "stridewell_app/runner.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using stridewell_app::Notifier;
using stridewell_app::Status;
namespace status = stridewell_app::status;
namespace update_state = stridewell_app::update_state;
using namespace std::chrono_literals;

namespace {

using SysClock = std::chrono::system_clock;
constexpr std::uint64_t kNow = 1'700'000'000;

Notifier::Clock fixed_clock(std::int64_t seconds) {
  return [seconds] { return SysClock::time_point(std::chrono::seconds(seconds)); };
}

// ---- Notifier ---------------------------------------------------------------------

TEST(Notifier, ANewOneHoldsTheInitialStatus) {
  const Notifier notifier([](const Status&) {});
  EXPECT_EQ(status::json_text(notifier.get()),
            R"({"linkedTo":null,"pc":null,"version":"","update":{"state":"none"},"games":[],"folders":[],)"
            R"("addonUpdates":false,"addonUpdated":null,"characters":[],"lastSynced":null,"paused":false,)"
            R"("offline":false,"problems":[],"linkCode":null,"linkUrl":null,"line":""})");
}

TEST(Notifier, UpdateRefreshesAtTheClocksNowAndPublishesWhatGetThenReturns) {
  std::vector<Status> published;
  const Notifier notifier([&](const Status& s) { published.push_back(s); }, fixed_clock(kNow));
  notifier.update([](Status& s) {
    s.linked_to = "Player#1234";
    s.games = {stridewell_app::Game{"/g/_retail_", "_retail_", std::nullopt, 0}};
    s.last_synced = kNow - 120;
    s.update = update_state::Updated{"0.1.18", kNow - 3600};
  });
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(published[0].line, "Synced 2 min ago");
  EXPECT_EQ(published[0].update, stridewell_app::UpdateState(update_state::None{}));
  EXPECT_EQ(published[0], notifier.get());
  EXPECT_EQ(notifier.now(), kNow);

  // Copies share one status and one callback.
  const Notifier copy = notifier;  // NOLINT(performance-unnecessary-copy-initialization)
  copy.update([](Status& s) { s.paused = true; });
  ASSERT_EQ(published.size(), 2u);
  EXPECT_TRUE(notifier.get().paused);
  EXPECT_EQ(notifier.get().line, "Syncing paused");
}

TEST(Notifier, AClockBeforeTheEpochReadsZeroAndExpiresNothing) {
  const Notifier notifier([](const Status&) {}, fixed_clock(-86400 * 3));
  EXPECT_EQ(notifier.now(), 0u);
  notifier.update([](Status& s) {
    s.linked_to = "Player#1234";
    s.games = {stridewell_app::Game{"/g/_retail_", "_retail_", std::nullopt, 0}};
    s.last_synced = 500;
    s.update = update_state::Updated{"0.1.18", 0};
  });
  EXPECT_EQ(notifier.get().line, "Synced just now");
  EXPECT_TRUE(std::holds_alternative<update_state::Updated>(notifier.get().update));
}

TEST(Notifier, PublicationsLeaveOneAtATimeInTheOrderOfTheChanges) {
  constexpr int kThreads = 8;
  constexpr int kEach = 200;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::vector<std::vector<std::string>> seen;  // written by the callback only, one call at a time
  const Notifier notifier(
      [&](const Status& s) {
        if (inside.fetch_add(1) != 0) overlapped = true;
        seen.push_back(s.problems);
        std::this_thread::yield();
        inside.fetch_sub(1);
      },
      fixed_clock(kNow));

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&notifier, t] {
      for (int i = 0; i < kEach; ++i) {
        notifier.update([&](Status& s) { s.problems.push_back(std::to_string(t) + "/" + std::to_string(i)); });
      }
    });
  }
  for (auto& thread : threads) thread.join();

  EXPECT_FALSE(overlapped);
  const auto final_problems = notifier.get().problems;
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kEach));
  ASSERT_EQ(final_problems.size(), seen.size());
  // Publication k carries exactly the first k+1 changes: none was skipped,
  // repeated or overtaken by a later one.
  for (std::size_t k = 0; k < seen.size(); ++k) {
    ASSERT_EQ(seen[k].size(), k + 1) << k;
    ASSERT_EQ(seen[k].back(), final_problems[k]) << k;
  }
}

TEST(Notifier, GetDoesNotWaitForARunningCallback) {
  std::promise<void> entered;
  std::promise<void> release;
  auto released = release.get_future().share();
  const Notifier notifier(
      [&, released](const Status&) {
        entered.set_value();
        released.wait();
      },
      fixed_clock(kNow));
  std::thread publisher([&] { notifier.update([](Status& s) { s.problems = {"Changed"}; }); });
  entered.get_future().wait();

  auto read = std::async(std::launch::async, [&] { return notifier.get(); });
  const bool answered = read.wait_for(30s) == std::future_status::ready;
  release.set_value();
  publisher.join();
  ASSERT_TRUE(answered);
  EXPECT_EQ(read.get().problems, std::vector<std::string>{"Changed"});
}

}  // namespace
