// The first start of the Runner, which the setup step runs before the tray
// item shows: state.json and the token read, the game folders found, every
// saved file read for its character (none of them known yet) and the first
// publish of the characters, its status text made as the program's callback
// makes it. At 200 characters (1 install of 4 game folders with 50 short
// saved files each) and at 3,200 (5 installs, 20 folders of 160 saved files
// of about 100 KB of journey, one character each). CPU time of the starting
// thread; the watcher it starts ends at once. Run it as it is:
//
//   build/desktop/app/tests/app_runner_bench

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "bench_home.hpp"
#include "stridewell_app/runner.hpp"
#include "stridewell_app/status.hpp"
#include "swl_sync/sync.hpp"

using stridewell_app::Notifier;
using stridewell_app::Runner;
using stridewell_app::RunnerHooks;
using stridewell_app::Status;

namespace {

using app_bench::thread_cpu_ms;

// A new modification time for every saved file of `home`, so that the next
// start reads each of them again.
void touch_all(const app_bench::LinkedHome& home, std::int64_t round) {
  const timespec times[2] = {{0, UTIME_OMIT}, {1700000000 + round, 0}};
  for (const auto& file : home.files) ::utimensat(AT_FDCWD, file.c_str(), times, 0);
}

app_bench::Figures figures;

void FirstStart(benchmark::State& state) {
  const int characters = static_cast<int>(state.range(0));
  const app_bench::LinkedHome home(characters, false);
  RunnerHooks hooks;
  hooks.loop = [](auto&&...) {};  // syncing is not measured here
  double cpu = 0;
  std::int64_t round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    touch_all(home, ++round);
    std::size_t published = 0;
    const Notifier notifier([&](const Status& s) { published += stridewell_app::status::json_text(s).size(); });
    Runner runner("http://127.0.0.1:9", home.data, swl_sync::sync::games, notifier, hooks);
    state.ResumeTiming();
    const double start = thread_cpu_ms();
    runner.start();
    cpu += thread_cpu_ms() - start;
    benchmark::DoNotOptimize(published);
  }
  app_bench::record_cpu(state, figures, cpu);
}
BENCHMARK(FirstStart)->Arg(200)->Arg(3200)->Unit(benchmark::kMillisecond)->Iterations(5)->Repetitions(3);

void print_figures() {
  const auto small = figures.find("200");
  const auto large = figures.find("3200");
  if (small == figures.end() || large == figures.end()) return;
  // Launch to the tray item takes about 200 ms at 200 characters and may
  // take 300 ms at 3,200: the first start may cost 100 ms more there.
  std::printf("\n%-44s %9s %9s  %s\n", "figure", "now", "goal", "yardstick");
  std::printf("%-44s %6.1f ms %6.1f ms  %.1f ms at 200 characters\n", "first Runner start, CPU, 3,200 characters",
              large->second, small->second + 100, small->second);
}

}  // namespace

int main(int argc, char** argv) { return app_bench::main_with_report(argc, argv, print_figures); }
