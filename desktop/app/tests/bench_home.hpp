#pragma once
// The game installs the benchmarks measure against, by the number of
// characters (the benchmarks' argument):
//
//   200    one install of 4 game folders with 50 short saved files each, the
//          same 50 characters in every folder
//   3200   5 installs of those 4 game folders (20 folders), 160 saved files
//          each, every file a character of its own with about 100 KB of
//          journey-like text

#include <time.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "game_tree.hpp"
#include "runner_fixture.hpp"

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

// CPU time of the calling thread, in ms.
inline double thread_cpu_ms() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

}  // namespace app_bench
