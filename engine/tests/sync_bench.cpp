// Cost of a sync pass against the fake sync server on loopback, for an
// account of 200 characters in one flavour folder, each with a saved file of
// 100 KB (a journey-like Lua table):
// - BM_UnchangedPass: nothing changed since the last pass. Arg 0: no file is
//   due (the periodic pass); arg 1: all 200 are due, so each is read and
//   hashed to find it unchanged. Either way the pass fetches the character
//   list, checks the 200 cached journeys and compares data.lua.
// - BM_ChangedPass: all 200 files changed: 200 uploads, 200 downloads into
//   the cache and a new data.lua (about 20 MB).
// - BM_ReadHashCompress: what the pass itself spends per changed file before
//   sending it: read, SHA-256, zstd level 3, in this process (each part is
//   also given per file: read_us, sha256_us, zstd3_us).
// - BM_Sha256sumTool / BM_Zstd3Tool: `sha256sum` and `zstd -3` over copies
//   of the same 200 files, as a yardstick (the children's CPU time).
//
// Counters: cpu_us_per_file is the CPU time of the thread that runs the pass
// (or of the tools) divided by 200; the fake server's threads are not
// counted. Time and CPU columns are per pass. Run it as it is; the trees are
// built in temporary folders and removed at exit.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <zstd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "fake_server.hpp"
#include "game_tree.hpp"
#include "swl_sync/api.hpp"
#include "swl_sync/fs.hpp"
#include "swl_sync/installs.hpp"
#include "swl_sync/state.hpp"
#include "swl_sync/sync.hpp"
#include "temp_dir.hpp"

namespace stdfs = std::filesystem;
namespace api = swl_sync::api;
namespace installs = swl_sync::installs;
namespace state = swl_sync::state;
namespace sp = swl_sync::sync;  // `sync` alone names POSIX sync()

namespace {

constexpr int kCharacters = 200;
constexpr std::size_t kFileSize = 100 * 1024;

double thread_cpu_us() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

// A saved file of exactly kFileSize bytes: a roster key, an edit counter of
// fixed width (changed to make new content) and journey entries with
// pseudo-random times, positions and zones.
std::string saved_file(int character, std::uint64_t edit) {
  static const char* const kZones[] = {"Elwynn Forest", "Westfall", "Duskwood", "Stranglethorn Vale",
                                       "Tanaris", "Un'Goro Crater", "Winterspring", "Silithus"};
  static const char* const kEvents[] = {"quest", "level", "death", "loot", "zone", "rest"};
  std::mt19937_64 random(static_cast<std::uint64_t>(character));
  char edit_text[32];
  std::snprintf(edit_text, sizeof edit_text, "%020llu", static_cast<unsigned long long>(edit));
  std::string out = "StridewellDB = {\n  [\"rosterKey\"] = \"Char" + std::to_string(character) +
                    "-Argent Dawn\",\n  [\"syncedVersion\"] = 1,\n  [\"edit\"] = " + edit_text +
                    ",\n  [\"journey\"] = {\n";
  char line[256];
  while (out.size() < kFileSize - 200) {
    const int n = std::snprintf(line, sizeof line,
                                "    { [\"t\"] = %llu, [\"zone\"] = \"%s\", [\"x\"] = 0.%04u, [\"y\"] = 0.%04u, "
                                "[\"event\"] = \"%s\", [\"level\"] = %u },\n",
                                static_cast<unsigned long long>(1750000000 + random() % 20000000),
                                kZones[random() % 8], static_cast<unsigned>(random() % 10000),
                                static_cast<unsigned>(random() % 10000), kEvents[random() % 6],
                                static_cast<unsigned>(1 + random() % 80));
    out.append(line, static_cast<std::size_t>(n));
  }
  out += "  },\n}\n";
  out.append(kFileSize - out.size() - 1, ' ');
  out += '\n';
  return out;
}

// A PC with one retail folder holding kCharacters saved files, linked to a
// fake server; one pass has uploaded and delivered everything.
struct World {
  swl_test::TempDir dir;
  swl_test::FakeServer server;
  api::Client client{server.base(), server.add_device("Desk")};
  swl_test::GameTree game{dir / "wow"};
  stdfs::path retail = game.with_addon("_retail_", "1.2.3");
  stdfs::path state_path = dir / "data" / "state.json";
  stdfs::path journeys = dir / "data" / "journeys";
  state::State st;
  std::vector<stdfs::path> files;
  std::vector<sp::GameFolder> folders;
  std::uint64_t edit = 0;

  World() {
    st.pc = "Desk";
    for (int c = 0; c < kCharacters; ++c) {
      files.push_back(
          game.saved_file("_retail_", "ACC", "Argent Dawn", "Char" + std::to_string(c), saved_file(c, edit)));
    }
    folders = installs::game_folders(game.path());
    run(true);
  }

  void run(bool all_due) {
    const auto report =
        sp::pass(client, st, state_path, folders, journeys, [&](const stdfs::path&) { return all_due; });
    if (!report || !report->pass_problems.empty()) {
      std::fprintf(stderr, "the pass failed: %s\n",
                   report ? report->pass_problems[0].why.c_str() : report.error().display().c_str());
      std::abort();
    }
  }

  void change_every_file() {
    ++edit;
    for (int c = 0; c < kCharacters; ++c) swl_test::write(files[c], saved_file(c, edit));
  }
};

void report_per_file(benchmark::State& state, double cpu_us) {
  state.counters["cpu_us_per_file"] =
      benchmark::Counter(cpu_us / static_cast<double>(state.iterations() * kCharacters));
}

void BM_UnchangedPass(benchmark::State& state) {
  World world;
  const bool all_due = state.range(0) != 0;
  double cpu = 0;
  for (auto _ : state) {
    const double start = thread_cpu_us();
    world.run(all_due);
    cpu += thread_cpu_us() - start;
  }
  report_per_file(state, cpu);
}
BENCHMARK(BM_UnchangedPass)->ArgName("all_due")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_ChangedPass(benchmark::State& state) {
  World world;
  double cpu = 0;
  for (auto _ : state) {
    state.PauseTiming();
    world.change_every_file();
    state.ResumeTiming();
    const double start = thread_cpu_us();
    world.run(true);
    cpu += thread_cpu_us() - start;
  }
  report_per_file(state, cpu);
}
// Every iteration stores 200 more versions on the fake server: a few suffice.
BENCHMARK(BM_ChangedPass)->Unit(benchmark::kMillisecond)->Iterations(8);

// Flat copies of the 200 saved files, for the in-process and tool yardsticks.
struct Files {
  swl_test::TempDir dir;
  std::vector<stdfs::path> paths;
  Files() {
    for (int c = 0; c < kCharacters; ++c) {
      paths.push_back(dir / (std::to_string(c) + ".lua"));
      swl_test::write(paths.back(), saved_file(c, 0));
    }
  }
};

void BM_ReadHashCompress(benchmark::State& state) {
  Files files;
  std::string packed(ZSTD_compressBound(kFileSize), '\0');
  std::size_t packed_bytes = 0;
  double read = 0, hash = 0, pack = 0;
  for (auto _ : state) {
    for (const auto& path : files.paths) {
      const double t0 = thread_cpu_us();
      const auto bytes = swl_sync::fs::read_file(path);
      const double t1 = thread_cpu_us();
      benchmark::DoNotOptimize(sp::fingerprint(*bytes));
      const double t2 = thread_cpu_us();
      packed_bytes = ZSTD_compress(packed.data(), packed.size(), bytes->data(), bytes->size(), 3);
      benchmark::DoNotOptimize(packed_bytes);
      const double t3 = thread_cpu_us();
      read += t1 - t0;
      hash += t2 - t1;
      pack += t3 - t2;
    }
  }
  report_per_file(state, read + hash + pack);
  const double files_done = static_cast<double>(state.iterations() * kCharacters);
  state.counters["read_us"] = benchmark::Counter(read / files_done);
  state.counters["sha256_us"] = benchmark::Counter(hash / files_done);
  state.counters["zstd3_us"] = benchmark::Counter(pack / files_done);
  state.counters["compressed_bytes"] = benchmark::Counter(static_cast<double>(packed_bytes));
}
BENCHMARK(BM_ReadHashCompress)->Unit(benchmark::kMillisecond);

// Runs `argv` with its output thrown away; answers the child's CPU time in µs.
double run_tool(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    std::fprintf(stderr, "cannot start %s\n", argv[0]);
    std::abort();
  }
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  const auto us = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec); };
  return us(usage.ru_utime) + us(usage.ru_stime);
}

void tool_benchmark(benchmark::State& state, std::vector<std::string> args) {
  Files files;
  for (const auto& p : files.paths) args.push_back(p.string());
  double cpu = 0;
  for (auto _ : state) cpu += run_tool(args);
  report_per_file(state, cpu);
}

void BM_Sha256sumTool(benchmark::State& state) { tool_benchmark(state, {"sha256sum"}); }
BENCHMARK(BM_Sha256sumTool)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Zstd3Tool(benchmark::State& state) { tool_benchmark(state, {"zstd", "-3", "-q", "-c"}); }
BENCHMARK(BM_Zstd3Tool)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
