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
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bench_home.hpp"
#include "runner_fixture.hpp"
#include "stridewell_app/runner.hpp"
#include "stridewell_app/status.hpp"
#include "swl_sync/installs.hpp"
#include "swl_sync/sync.hpp"
#include "temp_dir.hpp"

namespace fsys = std::filesystem;
using stridewell_app::Notifier;
using stridewell_app::Runner;
using stridewell_app::RunnerHooks;
using stridewell_app::Status;

namespace {

using app_bench::thread_cpu_ms;

// A linked PC's home with its installs, and the saved files in it.
struct Home {
  swl_test::TempDir dir;
  fsys::path data = dir / "data";
  std::vector<fsys::path> files;

  explicit Home(int characters) {
    auto installs = app_bench::fill_installs(app_bench::shape_of(characters), [&](int install) {
      return dir / ("World of Warcraft " + std::to_string(install + 1));
    });
    files = std::move(installs.files);
    if (!app_test::save_link(app_test::linked_pc_state(installs.picked), data, "token")) std::abort();
  }

  // A new modification time for every saved file, so that the next start
  // reads each of them again.
  void touch_all(std::int64_t round) const {
    const timespec times[2] = {{0, UTIME_OMIT}, {1700000000 + round, 0}};
    for (const auto& file : files) ::utimensat(AT_FDCWD, file.c_str(), times, 0);
  }
};

std::map<std::string, double> figures;  // the least of the repetitions

void FirstStart(benchmark::State& state) {
  const int characters = static_cast<int>(state.range(0));
  const Home home(characters);
  RunnerHooks hooks;
  hooks.loop = [](auto&&...) {};  // syncing is not measured here
  double cpu = 0;
  std::int64_t round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    home.touch_all(++round);
    std::size_t published = 0;
    const Notifier notifier([&](const Status& s) { published += stridewell_app::status::json_text(s).size(); });
    Runner runner("http://127.0.0.1:9", home.data, swl_sync::sync::games, notifier, hooks);
    state.ResumeTiming();
    const double start = thread_cpu_ms();
    runner.start();
    cpu += thread_cpu_ms() - start;
    benchmark::DoNotOptimize(published);
  }
  const double per_start = cpu / static_cast<double>(state.iterations());
  state.counters["cpu_ms"] = per_start;
  const auto [it, added] = figures.try_emplace(std::to_string(characters), per_start);
  if (!added) it->second = std::min(it->second, per_start);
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

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  print_figures();
  benchmark::Shutdown();
  return 0;
}
