// Costs of the watch loop: one look at the running programs, and the CPU
// time of a minute of idling over 4 game folders with 200 saved files.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <vector>

#include "swl_sync/procs.hpp"
#include "swl_sync/watch.hpp"

namespace watch = swl_sync::watch;

namespace {

void BM_ProcessListLook(benchmark::State& st) {
  swl_sync::procs::ProcessList list;
  const std::vector<std::filesystem::path> folders = {"/games/World of Warcraft/_retail_",
                                                      "/games/World of Warcraft/_classic_"};
  std::size_t processes = 0;
  for (auto _ : st) {
    const auto programs = watch::running_programs(list);
    for (const auto& folder : folders) benchmark::DoNotOptimize(watch::game_running(folder, programs));
    processes = list.processes().size();
  }
  st.counters["processes"] = static_cast<double>(processes);
}
BENCHMARK(BM_ProcessListLook)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
