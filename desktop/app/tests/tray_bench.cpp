// Launch to the tray item registered on the session bus, with the page
// loading behind it: the tray program is started and timed until the fake
// watcher hears from its item; the counter `page_s` is the time until the
// page's first command, for comparison. Run it with a display and a session
// bus of its own:
//
//   desktop/shell/tests/with_display.sh build/desktop/app/tests/app_tray_bench

#include <benchmark/benchmark.h>

#include <chrono>

#include "process.hpp"
#include "temp_dir.hpp"
#include "program.hpp"

namespace {

using Clock = std::chrono::steady_clock;

void LaunchToTrayItem(benchmark::State& state) {
  app_test::TrayRegistrations tray;
  if (!tray.start()) {
    state.SkipWithError("no session bus for the watcher");
    return;
  }
  double page_total = 0;
  for (auto _ : state) {
    swl_test::TempDir dir;
    const swl_test::EventLog log(dir / "events.log");
    const auto started = Clock::now();
    // Ended and reaped at the end of the iteration.
    const app_test::Program program({SWL_TRAY_PROGRAM}, {"SWL_TRAY_PROGRAM_LOG=" + log.path().string()});
    const auto registered = tray.of(program.pid(), std::chrono::seconds(30));
    if (!registered) {
      state.SkipWithError("the tray item never registered");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(*registered - started).count());
    if (log.has(program.pid(), "page", std::chrono::seconds(30)))
      page_total += std::chrono::duration<double>(Clock::now() - started).count();
  }
  state.counters["page_s"] = benchmark::Counter(page_total, benchmark::Counter::kAvgIterations);
}
BENCHMARK(LaunchToTrayItem)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
