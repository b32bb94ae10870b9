// Costs of the watch loop: one look at the running programs, and the CPU
// time of a minute of idling over 4 game folders with 200 saved files.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "game_tree.hpp"
#include "swl_sync/procs.hpp"
#include "swl_sync/watch.hpp"
#include "temp_dir.hpp"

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

std::chrono::microseconds cpu_used() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);  // every thread: the loop's and the watcher's
  const auto tv = [](const timeval& t) {
    return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec);
  };
  return tv(usage.ru_utime) + tv(usage.ru_stime);
}

// The loop over 4 game folders with 50 saved files each, idling for a minute
// after its first pass: the real clock, sleep, process list and watcher; a
// pass that does nothing (it would not run while idle anyway).
void BM_IdleMinute(benchmark::State& st) {
  swl_test::TempDir tmp;
  std::vector<swl_sync::installs::GameFolder> folders;
  for (const auto* install : {"Games/World of Warcraft", "Other/World of Warcraft"}) {
    const swl_test::GameTree tree(tmp / install);
    for (const auto* flavour : {"_retail_", "_classic_"}) {
      folders.push_back({tree.with_addon(flavour), flavour});
      for (int i = 0; i < 50; ++i) tree.saved_file(flavour, "ACC", "Realm", "Char" + std::to_string(i));
    }
  }

  swl_sync::procs::ProcessList list;
  watch::Hooks hooks;
  hooks.now = [] { return watch::Clock::now(); };
  hooks.sleep = [](watch::Clock::duration d) { std::this_thread::sleep_for(d); };
  hooks.pass = [](const std::vector<swl_sync::installs::GameFolder>&, const swl_sync::sync::DueTest&) {
    return watch::Outcome(swl_sync::sync::Report{});
  };
  hooks.programs = [&list] { return watch::running_programs(list); };
  hooks.watcher = watch::watcher;

  for (auto _ : st) {
    watch::StopFlag stop;
    std::promise<void> first_pass;
    bool reported = false;
    std::thread loop([&] {
      watch::run(
          hooks, [&] { return folders; }, stop, watch::SyncingFlag(), watch::UnlinkedFlag(),
          [&](const watch::Outcome&) {
            if (!std::exchange(reported, true)) first_pass.set_value();
          });
    });
    first_pass.get_future().wait();
    const auto cpu_start = cpu_used();
    const auto wall_start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(60));
    const auto cpu = cpu_used() - cpu_start;
    const auto wall = std::chrono::steady_clock::now() - wall_start;
    stop.set();
    loop.join();
    st.counters["cpu_ms"] = static_cast<double>(cpu.count()) / 1000.0;
    st.counters["cpu_percent_of_a_core"] =
        100.0 * static_cast<double>(cpu.count()) /
        static_cast<double>(std::chrono::duration_cast<std::chrono::microseconds>(wall).count());
  }
}
BENCHMARK(BM_IdleMinute)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
