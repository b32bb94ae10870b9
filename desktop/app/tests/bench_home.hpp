#pragma once
// The game installs the benchmarks measure against, by the number of
// characters (the benchmarks' argument):
//
//   200    one install of 4 game folders with 50 short saved files each, the
//          same 50 characters in every folder
//   3200   5 installs of those 4 game folders (20 folders), 160 saved files
//          each, every file a character of its own with about 100 KB of
//          journey-like text

#include <benchmark/benchmark.h>
#include <time.h>

#include <cstdint>
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "game_tree.hpp"
#include "runner_fixture.hpp"
#include "temp_dir.hpp"

namespace app_bench {

inline constexpr const char* kFlavours[] = {"_retail_", "_classic_", "_classic_era_", "_ptr_"};

struct Shape {
  int installs;
  int per_folder;
  bool large;  // every file its own character with about 100 KB of journey
};

inline Shape shape_of(std::int64_t characters) {
  if (characters == 3200) return {5, 160, true};
  return {1, 50, false};
}

// About 100 KB of a journey's entries for a character's saved file, the same
// for the same seed.
inline std::string journey_text(unsigned seed) {
  static const char* const kZones[] = {"Elwynn Forest", "Westfall", "Duskwood", "Stranglethorn Vale",
                                       "Tanaris", "Un'Goro Crater", "Winterspring", "Silithus"};
  static const char* const kEvents[] = {"quest", "level", "death", "loot", "zone", "rest"};
  std::mt19937 random(seed);
  std::string out = "  [\"journey\"] = {\n";
  char line[256];
  while (out.size() < 100 * 1024) {
    const int n = std::snprintf(line, sizeof line,
                                "    { [\"t\"] = %u, [\"zone\"] = \"%s\", [\"x\"] = 0.%04u, [\"y\"] = 0.%04u, "
                                "[\"event\"] = \"%s\", [\"level\"] = %u },\n",
                                static_cast<unsigned>(1750000000u + random() % 20000000u), kZones[random() % 8],
                                static_cast<unsigned>(random() % 10000), static_cast<unsigned>(random() % 10000),
                                kEvents[random() % 6], static_cast<unsigned>(1 + random() % 80));
    out.append(line, static_cast<std::size_t>(n));
  }
  return out + "  },\n";
}

// What fill_installs made: the installs (to pick) and every saved file.
struct Installs {
  std::vector<std::filesystem::path> picked;
  std::vector<std::filesystem::path> files;
};

// Makes `shape.installs` game installs, the i-th at `install_path(i)`.
template <class PathOf>
Installs fill_installs(const Shape& shape, PathOf&& install_path) {
  Installs out;
  int character = 0;
  for (int install = 0; install < shape.installs; ++install) {
    swl_test::GameTree tree(install_path(install));
    out.picked.push_back(tree.path());
    for (const char* flavour : kFlavours) {
      tree.with_addon(flavour);
      for (int i = 0; i < shape.per_folder; ++i, ++character) {
        const std::string name = "Char" + std::to_string(shape.large ? character : i);
        out.files.push_back(tree.saved_file(flavour, "ACC", "Realm", name,
                                            app_test::saved_text(name + "-Realm",
                                                                 shape.large ? journey_text(character) : "")));
      }
    }
  }
  return out;
}

// A linked PC's home in a folder of its own: the installs of `characters`,
// all picked, and the data folder; with `uploaded`, every saved file
// recorded in state.json as uploaded, as after the first sync.
struct LinkedHome {
  swl_test::TempDir dir;
  std::filesystem::path data = dir / "data";
  std::vector<std::filesystem::path> files;

  LinkedHome(int characters, bool uploaded) {
    auto installs = fill_installs(shape_of(characters), [&](int install) {
      return dir / ("World of Warcraft " + std::to_string(install + 1));
    });
    auto state = app_test::linked_pc_state(installs.picked);
    if (uploaded)
      for (const auto& file : installs.files) state.uploaded.emplace(file, std::string(64, 'a'));
    if (!app_test::save_link(state, data, "token")) std::abort();
    files = std::move(installs.files);
  }
};

// The least figure of the repetitions, by the benchmark's argument.
using Figures = std::map<std::string, double>;

// Reports `cpu_ms`, the CPU time of all of `state`'s iterations, per
// iteration as the counter cpu_ms, and keeps the least of the repetitions
// in `figures`.
inline void record_cpu(benchmark::State& state, Figures& figures, double cpu_ms) {
  const double per_iteration = cpu_ms / static_cast<double>(state.iterations());
  state.counters["cpu_ms"] = per_iteration;
  const auto [it, added] = figures.try_emplace(std::to_string(state.range(0)), per_iteration);
  if (!added) it->second = std::min(it->second, per_iteration);
}

// A benchmark program's main: runs the benchmarks asked for, then prints
// its figures with `report`.
inline int main_with_report(int argc, char** argv, void (*report)()) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  report();
  benchmark::Shutdown();
  return 0;
}

// CPU time of the calling thread, in ms.
inline double thread_cpu_ms() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

}  // namespace app_bench
