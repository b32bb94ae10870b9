// Cost of a sync pass against the fake sync server on loopback, for an
// account of 50, 200, 800 or 3,200 characters in one flavour folder, each
// with a saved file of 100 KB (a journey-like Lua table):
// - BM_ChangedPass/N/in_memory: all N files changed: N uploads, N saves of
//   state.json, the cache filled and a new data.lua (about 0.1 MB per
//   character). Its yardstick is measured in the same run on the same files:
//   `sha256sum` and `zstd -3` over the N changed files (the children's CPU
//   time). in_memory 0: the folders lie in the temporary folder (TMPDIR, else
//   /tmp), on disk; 1: in /dev/shm, so that the file system's own cost of
//   creating, flushing and renaming the 2N files shows as the difference.
// - BM_UnchangedPass/N: nothing changed since the last pass (3,200 with no
//   file due only: the periodic pass of an idle program). all_due 0: no
//   file is due (the periodic pass); 1: all are due, so each is read and
//   hashed to find it unchanged. Either way the pass fetches the character
//   list, checks the N cached journeys and compares data.lua.
// - BM_ReadHashCompress: what the pass spends per changed file before
//   sending it, in this process: read, SHA-256, zstd level 3 (each part is
//   also given per file: read_us, sha256_us, zstd3_us).
//
// CPU is that of the thread that runs the pass; the fake server's threads
// are not counted. At the end the run prints each figure beside its goal and
// its yardstick. Run it as it is; the trees are built in temporary folders
// and removed at exit.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <cstdint>
#include <utility>
#include <cstdio>
#include <map>
#include <optional>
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

constexpr std::size_t kFileSize = 100 * 1024;
constexpr int kYardstickCharacters = 200;  // BM_ReadHashCompress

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

// A PC with one retail folder holding `count` saved files, linked to a
// fake server; one pass has uploaded and delivered everything.
struct World {
  int characters;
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

  explicit World(int count) : characters(count) {
    st.pc = "Desk";
    for (int c = 0; c < characters; ++c) {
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
    for (int c = 0; c < characters; ++c) swl_test::write(files[c], saved_file(c, edit));
  }
};

double run_tool(const std::vector<std::string>& args);  // below

// The yardstick of a changed file: `sha256sum` and `zstd -3` over `files`,
// CPU µs per file.
double tools_us_per_file(const std::vector<stdfs::path>& files) {
  std::vector<std::string> sha = {"sha256sum"};
  std::vector<std::string> zstd = {"zstd", "-3", "-q", "-c"};
  for (const auto& f : files) {
    sha.push_back(f.string());
    zstd.push_back(f.string());
  }
  // The best of three, as a tool's start-up is noisy on a busy machine.
  double best = 0;
  for (int i = 0; i < 3; ++i) {
    const double us = run_tool(sha) + run_tool(zstd);
    if (i == 0 || us < best) best = us;
  }
  return best / static_cast<double>(files.size());
}

// The figures of this run, for the table printed at the end: the least of
// the repetitions, as other work on a shared machine only ever adds.
std::map<std::string, double> figures;

void keep_least(const std::string& key, double value) {
  const auto [it, added] = figures.try_emplace(key, value);
  if (!added) it->second = std::min(it->second, value);
}

void BM_ChangedPass(benchmark::State& state) {
  const int characters = static_cast<int>(state.range(0));
  const bool in_memory = state.range(1) != 0;
  std::optional<swl_test::ScopedEnv> tmpdir;
  if (in_memory) tmpdir.emplace("TMPDIR", "/dev/shm");
  World world(characters);
  double cpu = 0;
  for (auto _ : state) {
    state.PauseTiming();
    world.change_every_file();
    state.ResumeTiming();
    const double start = thread_cpu_us();
    world.run(true);
    cpu += thread_cpu_us() - start;
  }
  const double per_file = cpu / static_cast<double>(state.iterations() * characters);
  const double tools = tools_us_per_file(world.files);
  state.counters["cpu_us_per_file"] = per_file;
  state.counters["tools_us_per_file"] = tools;
  state.counters["ratio"] = per_file / tools;
  const std::string where = in_memory ? "/memory" : "/disk";
  keep_least("changed/" + std::to_string(characters) + where, per_file);
  keep_least("tools/" + std::to_string(characters) + where, tools);
}
// Registered in main: every iteration stores a new version of every file on
// the fake server, so the larger accounts run fewer iterations.
void register_changed_passes() {
  for (const auto& [characters, iterations] :
       {std::pair{50, 12}, std::pair{200, 6}, std::pair{800, 3}, std::pair{3200, 1}}) {
    for (const int in_memory : {0, 1}) {
      benchmark::RegisterBenchmark("BM_ChangedPass", BM_ChangedPass)
          ->ArgNames({"characters", "in_memory"})
          ->Args({characters, in_memory})
          ->Unit(benchmark::kMillisecond)
          ->Iterations(iterations)
          ->Repetitions(2);
    }
  }
}

void BM_UnchangedPass(benchmark::State& state) {
  const int characters = static_cast<int>(state.range(0));
  World world(characters);
  const bool all_due = state.range(1) != 0;
  double cpu = 0;
  for (auto _ : state) {
    const double start = thread_cpu_us();
    world.run(all_due);
    cpu += thread_cpu_us() - start;
  }
  const double per_pass = cpu / static_cast<double>(state.iterations());
  state.counters["cpu_ms_per_pass"] = per_pass / 1000;
  state.counters["cpu_us_per_character"] = per_pass / characters;
  keep_least("unchanged/" + std::to_string(characters) + "/" + std::to_string(state.range(1)), per_pass);
}
BENCHMARK(BM_UnchangedPass)
    ->ArgNames({"characters", "all_due"})
    ->ArgsProduct({{50, 200, 800}, {0, 1}})
    ->Args({3200, 0})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10)
    ->Repetitions(2);

// One save of state.json recording N uploaded files (the pass saves after
// every accepted upload): building the whole text; the whole save (written,
// flushed to the disk and renamed); and a save as the pass makes it after
// one more upload, which splices that entry into the text of the last save
// (splice_us the text alone, spliced_save_us the whole save).
void BM_StateSave(benchmark::State& bench) {
  swl_test::TempDir dir;
  state::State st;
  st.pc = "Desk";
  const auto saved_path = [](int c) {
    return stdfs::path("/home/player/Games/wow/_retail_/WTF/Account/ACC/Argent Dawn/Char" + std::to_string(c) +
                       "/SavedVariables/Stridewell.lua");
  };
  const int entries = static_cast<int>(bench.range(0));
  for (int c = 0; c < entries; ++c) st.uploaded.emplace(saved_path(c), sp::fingerprint(std::to_string(c)));
  state::Saver saver;
  if (!saver.save(st, dir / "state.json")) std::abort();
  double text_us = 0, save_us = 0, splice_us = 0, spliced_us = 0;
  int round = 0;
  for (auto _ : bench) {
    const double t0 = thread_cpu_us();
    benchmark::DoNotOptimize(state::to_json(st));
    const double t1 = thread_cpu_us();
    if (!st.save(dir / "state.json")) std::abort();
    const double t2 = thread_cpu_us();
    // The next upload of one file in the middle, a new fingerprint each time.
    const stdfs::path changed = saved_path(entries / 2);
    st.uploaded[changed] = sp::fingerprint(std::to_string(++round));
    const double t3 = thread_cpu_us();
    if (!saver.save(st, dir / "state.json", changed)) std::abort();
    const double t4 = thread_cpu_us();
    text_us += t1 - t0;
    save_us += t2 - t1;
    spliced_us += t4 - t3;
  }
  // The text alone after one upload.
  {
    const stdfs::path changed = saved_path(entries / 3);
    const double t0 = thread_cpu_us();
    for (int i = 0; i < 100; ++i) {
      st.uploaded[changed] = sp::fingerprint(std::to_string(i));
      if (!saver.update(st, changed)) std::abort();
    }
    splice_us = (thread_cpu_us() - t0) / 100;
  }
  const double n = static_cast<double>(bench.iterations());
  bench.counters["text_us"] = text_us / n;
  bench.counters["save_us"] = save_us / n;
  bench.counters["splice_us"] = splice_us;
  bench.counters["spliced_save_us"] = spliced_us / n;
  keep_least("state/text/" + std::to_string(entries), text_us / n);
  keep_least("state/save/" + std::to_string(entries), save_us / n);
  keep_least("state/splice/" + std::to_string(entries), splice_us);
  keep_least("state/spliced_save/" + std::to_string(entries), spliced_us / n);
}
BENCHMARK(BM_StateSave)
    ->ArgName("entries")
    ->Arg(50)
    ->Arg(200)
    ->Arg(800)
    ->Arg(3200)
    ->Unit(benchmark::kMicrosecond);

// Flat copies of saved files, for the in-process costs.
struct Files {
  swl_test::TempDir dir;
  std::vector<stdfs::path> paths;
  Files() {
    for (int c = 0; c < kYardstickCharacters; ++c) {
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
  const double files_done = static_cast<double>(state.iterations() * kYardstickCharacters);
  state.counters["cpu_us_per_file"] = (read + hash + pack) / files_done;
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

void print_figures() {
  const auto at = [](const std::string& key) -> std::optional<double> {
    const auto it = figures.find(key);
    if (it == figures.end()) return std::nullopt;
    return it->second;
  };
  std::printf("\n%-58s %11s %11s  %s\n", "figure", "now", "goal", "yardstick");
  for (const char* where : {"/disk", "/memory"}) {
    const std::string folders = std::string(" (") + (where[1] == 'd' ? "disk" : "memory") + ")";
    if (const auto now = at(std::string("changed/200") + where), tools = at(std::string("tools/200") + where);
        now && tools) {
      std::printf("%-58s %8.2f ms %8.2f ms  sha256sum + zstd -3: %.2f ms (now %.2fx, goal 2x)\n",
                  ("changed file, CPU per file at 200" + folders).c_str(), *now / 1000, 2 * *tools / 1000,
                  *tools / 1000, *now / *tools);
    }
    const auto base = at(std::string("changed/50") + where);
    for (const int n : {50, 200, 800, 3200}) {
      if (const auto now = at("changed/" + std::to_string(n) + where)) {
        // Up to 800 characters a file costs about what it costs at 50; at
        // 3,200 each save of state.json writes some 600 KB, twice the rest.
        const double factor = n == 3200 ? 2.0 : 1.3;
        char goal[32] = "";
        if (base && n != 50) std::snprintf(goal, sizeof goal, "%8.2f ms", factor * *base / 1000);
        char versus[64] = "";
        if (base && n != 50) std::snprintf(versus, sizeof versus, "now %.2fx of 50, goal %.1fx", *now / *base, factor);
        std::printf("%-58s %8.2f ms %11s  %s\n",
                    ("all-changed pass, CPU per file at " + std::to_string(n) + folders).c_str(), *now / 1000,
                    goal, versus);
      }
    }
  }
  for (const int n : {50, 200, 800, 3200}) {
    const auto text = at("state/text/" + std::to_string(n));
    const auto splice = at("state/splice/" + std::to_string(n));
    const auto whole = at("state/save/" + std::to_string(n));
    const auto spliced = at("state/spliced_save/" + std::to_string(n));
    if (text && splice && whole && spliced) {
      std::printf("%-58s %8.1f us %11s  whole text %.1f us; save %.1f us whole, %.1f us spliced\n",
                  ("state.json text after one upload, " + std::to_string(n) + " entries").c_str(), *splice, "-",
                  *text, *whole, *spliced);
    }
  }
  for (const int n : {50, 200, 800, 3200}) {
    for (const int due : {0, 1}) {
      if (const auto now = at("unchanged/" + std::to_string(n) + "/" + std::to_string(due))) {
        std::printf("%-58s %8.1f ms %8.1f ms  %.0f us per character, goal 400\n",
                    ("nothing changed, CPU per pass at " + std::to_string(n) + (due ? ", all due" : "")).c_str(),
                    *now / 1000, 0.4 * n, *now / n);
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  register_changed_passes();
  benchmark::RunSpecifiedBenchmarks();
  print_figures();
  benchmark::Shutdown();
  return 0;
}
