// Launch to the tray item registered on the session bus, with the page
// loading behind it: the tray program is started and timed until the fake
// watcher hears from its item; the counter `page_s` is the time until the
// page's first command, for comparison. Run it with a display and a session
// bus of its own:
//
//   desktop/shell/tests/with_display.sh build/desktop/app/tests/app_tray_bench

#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "process.hpp"
#include "temp_dir.hpp"
#include "tray_host.hpp"

namespace {

using Clock = std::chrono::steady_clock;

void LaunchToTrayItem(benchmark::State& state) {
  swl_tray_test::Watcher watcher;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::pair<std::string, Clock::time_point>> heard;
  watcher.on_registered([&](const std::string& item) {
    {
      std::lock_guard lock(mutex);
      heard.emplace_back(item, Clock::now());
    }
    changed.notify_all();
  });
  if (!watcher.start()) {
    state.SkipWithError("no session bus for the watcher");
    return;
  }
  double page_total = 0;
  for (auto _ : state) {
    swl_test::TempDir dir;
    const swl_test::EventLog log(dir / "events.log");
    const auto started = Clock::now();
    const pid_t pid = swl_test::start({SWL_TRAY_PROGRAM}, {"SWL_TRAY_PROGRAM_LOG=" + log.path().string()});
    const std::string item = "org.kde.StatusNotifierItem-" + std::to_string(pid) + "-1/StatusNotifierItem";
    Clock::time_point registered{};
    {
      std::unique_lock lock(mutex);
      const bool found = changed.wait_for(lock, std::chrono::seconds(30), [&] {
        for (const auto& [name, at] : heard)
          if (name == item) {
            registered = at;
            return true;
          }
        return false;
      });
      if (!found) {
        state.SkipWithError("the tray item never registered");
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return;
      }
    }
    state.SetIterationTime(std::chrono::duration<double>(registered - started).count());
    if (log.has(pid, "page", std::chrono::seconds(30)))
      page_total += std::chrono::duration<double>(Clock::now() - started).count();
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  state.counters["page_s"] = benchmark::Counter(page_total, benchmark::Counter::kAvgIterations);
}
BENCHMARK(LaunchToTrayItem)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
