#include "stridewell_shell/main_thread.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <glib.h>

#include "main_queue.hpp"

namespace {

using namespace stridewell_shell;

// An event loop on the default context, on a thread of its own, as the
// application runs it.
class EventLoop {
 public:
  EventLoop() : loop_(g_main_loop_new(g_main_context_default(), FALSE)) {
    main_queue::open();
    thread_ = std::thread([this] {
      g_main_loop_run(loop_);
      main_queue::close();
    });
    // Wait until the loop owns the context.
    while (!g_main_loop_is_running(loop_)) std::this_thread::yield();
  }
  ~EventLoop() {
    quit();
    thread_.join();
    g_main_loop_unref(loop_);
  }
  void quit() { g_main_loop_quit(loop_); }

 private:
  GMainLoop* loop_;
  std::thread thread_;
};

TEST(MainThread, PostedTasksRunOnTheLoopInTheOrderOfEachPoster) {
  EventLoop loop;
  constexpr int kThreads = 4;
  constexpr int kTasks = 2000;
  std::vector<std::vector<int>> seen(kThreads);
  std::atomic<int> off_loop{0};
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([&, t] {
      for (int i = 0; i < kTasks; ++i) {
        ASSERT_TRUE(post_to_main([&, t, i] {
          if (!is_main_thread()) ++off_loop;
          seen[t].push_back(i);
        }));
      }
    });
  }
  for (auto& p : posters) p.join();
  ASSERT_TRUE(run_on_main([] {}));  // everything posted before has run
  EXPECT_EQ(off_loop.load(), 0);
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(seen[t].size(), static_cast<size_t>(kTasks));
    for (int i = 0; i < kTasks; ++i) ASSERT_EQ(seen[t][i], i);
  }
}

TEST(MainThread, APostFromTheLoopRunsAfterTheCurrentTaskNotInsideIt) {
  EventLoop loop;
  std::vector<std::string> order;
  ASSERT_TRUE(run_on_main([&] {
    post_to_main([&] { order.push_back("posted"); });
    // On the loop thread run_on_main runs at once.
    run_on_main([&] { order.push_back("direct"); });
    order.push_back("end of task");
  }));
  ASSERT_TRUE(run_on_main([] {}));
  EXPECT_EQ(order, (std::vector<std::string>{"direct", "end of task", "posted"}));
  EXPECT_FALSE(is_main_thread());
  EXPECT_EQ(call_on_main([] { return is_main_thread(); }), std::optional<bool>(true));
}

TEST(MainThread, WaitersAreReleasedWhenTheLoopEnds) {
  auto loop = std::make_unique<EventLoop>();
  std::mutex mutex;
  std::condition_variable cv;
  bool busy = false;
  bool release = false;
  // The loop is busy in this task while a waiter queues behind it.
  post_to_main([&, l = loop.get()] {
    std::unique_lock lock(mutex);
    busy = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    l->quit();
  });
  {
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return busy; });
  }
  std::atomic<int> waiter_result{-1};
  std::thread waiter([&] { waiter_result = run_on_main([] { ADD_FAILURE() << "ran after the loop ended"; }); });
  // Give the waiter time to queue its task, then let the loop end.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  cv.notify_all();
  waiter.join();
  EXPECT_EQ(waiter_result.load(), 0);
  loop.reset();
  EXPECT_FALSE(post_to_main([] {}));
  EXPECT_FALSE(run_on_main([] {}));
}

}  // namespace
