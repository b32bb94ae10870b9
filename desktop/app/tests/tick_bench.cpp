// The 30-s status tick of an idle, synced program: the unchanged status
// republished, then the addon tick (the picked folders read from state.json,
// every game folder's addon copy and saved files looked at, the folder rows
// published), each publish making its status text as the program's callback
// makes it. At 200 characters (1 install of 4 game folders with 50 short
// saved files each) and at 3,200 (5 installs, 20 folders of 160 saved files
// of about 100 KB of journey, one character each), every file uploaded
// already (state.json lists them all), the Runner started and its first
// read of every file done. CPU time of the ticking thread per tick. Run it
// as it is:
//
//   build/desktop/app/tests/app_tick_bench

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "bench_home.hpp"
#include "stridewell_app/addons.hpp"
#include "stridewell_app/main.hpp"
#include "stridewell_app/runner.hpp"
#include "stridewell_app/status.hpp"
#include "swl_sync/sync.hpp"

using stridewell_app::Addons;
using stridewell_app::Notifier;
using stridewell_app::Runner;
using stridewell_app::RunnerHooks;
using stridewell_app::Status;

namespace {

using app_bench::thread_cpu_ms;

app_bench::Figures figures;

void Tick(benchmark::State& state) {
  const int characters = static_cast<int>(state.range(0));
  const app_bench::LinkedHome home(characters, true);
  std::size_t published = 0;
  const Notifier notifier([&](const Status& s) { published += stridewell_app::status::json_text(s).size(); });
  RunnerHooks hooks;
  hooks.loop = [](auto&&...) {};  // a watcher that has nothing to do
  Runner runner("http://127.0.0.1:9", home.data, swl_sync::sync::games, notifier, hooks);
  runner.start();
  stridewell_app::addons::Hooks addon_hooks;
  addon_hooks.programs = [] { return swl_sync::watch::Programs{}; };
  addon_hooks.now = [] { return std::uint64_t{1700000000}; };
  Addons addons(home.data, "", addon_hooks);
  addons.tick(stridewell_app::addons::picked(home.data), notifier);  // the addon loop's first tick

  double cpu = 0;
  for (auto _ : state) {
    int sleeps = 0;
    const double start = thread_cpu_ms();
    // One round of the loop: the sleep answers once, then ends it.
    stridewell_app::startup::status_tick_loop(stridewell_app::startup::TickLoop{
        .notifier = notifier,
        .start_restart = [] { return true; },
        .addon_tick = [&] { addons.tick(stridewell_app::addons::picked(home.data), notifier); },
        .sleep = [&](std::chrono::seconds) { return sleeps++ == 0; },
    });
    cpu += thread_cpu_ms() - start;
  }
  benchmark::DoNotOptimize(published);
  app_bench::record_cpu(state, figures, cpu);
}
BENCHMARK(Tick)->Arg(200)->Arg(3200)->Unit(benchmark::kMillisecond)->Iterations(20)->Repetitions(3);

void print_figures() {
  std::printf("\n%-44s %9s\n", "figure", "now");
  for (const char* size : {"200", "3200"}) {
    const auto it = figures.find(size);
    if (it == figures.end()) continue;
    std::printf("%-44s %6.2f ms\n", ("30-s tick, CPU, " + std::string(size) + " characters").c_str(), it->second);
  }
}

}  // namespace

int main(int argc, char** argv) { return app_bench::main_with_report(argc, argv, print_figures); }
