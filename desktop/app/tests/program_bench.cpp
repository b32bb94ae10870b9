// The built program as a player runs it, linked to the fake sync server (in a
// process of its own), with the fake tray, at two sizes (the benchmark's
// argument):
//
//   200    one game install of 4 game folders with 50 saved files each, the
//          same 50 characters in every folder (short saved files)
//   3200   5 game installs of those 4 game folders (20 folders), 160 saved
//          files each, every file a character of its own, each about 100 KB
//          of journey-like text (so each game's data.lua runs to about 85 MB)
//
//   LaunchToTrayItem  launch to the tray item registered (manual time); the
//                     counter page_s is launch to the page drawn from its
//                     first status
//   Idle              after the first sync, with the popover hidden: the CPU
//                     of the program and its web processes over
//                     SWL_BENCH_IDLE_SECONDS (300 by default), as percent of
//                     one core, and each process's PSS in MB
//   StatusEvent       the same, one status event at a time: the page command
//                     set_addon_updates runs one addon tick, which publishes
//                     once; web_ms is the web process's CPU time per event
//                     (WebKit handing it over and the page redrawing),
//                     program_ms the program's per tick with its publish,
//                     over SWL_BENCH_EVENTS (40) commands 300 ms apart
//
// Run it with a display and a session bus of its own (one size:
// --benchmark_filter=/3200):
//
//   desktop/shell/tests/with_display.sh build/desktop/app/tests/app_program_bench

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fake_server_process.hpp"
#include "game_tree.hpp"
#include "process.hpp"
#include "program.hpp"
#include "runner_fixture.hpp"
#include "swl_sync/state.hpp"
#include "temp_dir.hpp"
#include "tray_host.hpp"

namespace fsys = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kFlavours[] = {"_retail_", "_classic_", "_classic_era_", "_ptr_"};

// What a home holds, by the benchmark's argument (the number of characters).
struct Home {
  int installs;
  int per_folder;
  bool large;  // every file its own character with about 100 KB of journey
};

Home home_of(std::int64_t characters) {
  if (characters == 3200) return {5, 160, true};
  return {1, 50, false};
}

// About 100 KB of a journey's entries for a character's saved file, the same
// for the same seed.
std::string journey_text(unsigned seed) {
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
                                1750000000u + random() % 20000000u, kZones[random() % 8],
                                static_cast<unsigned>(random() % 10000), static_cast<unsigned>(random() % 10000),
                                kEvents[random() % 6], static_cast<unsigned>(1 + random() % 80));
    out.append(line, static_cast<std::size_t>(n));
  }
  return out + "  },\n";
}

fsys::path install_path(const fsys::path& home, int install) {
  return install == 0 ? home / "World of Warcraft" : home / ("World of Warcraft " + std::to_string(install + 1));
}

// A fresh home: the installs, and this PC linked to `server`'s account with
// every install among its picked folders.
void make_home(swl_test::FakeServerProcess& server, const Home& shape) {
  const fsys::path home = std::getenv("HOME");
  const fsys::path data = swl_sync::state::data_dir();
  for (int install = 0; install < 5; ++install) fsys::remove_all(install_path(home, install));
  fsys::remove_all(data);
  std::vector<fsys::path> picked;
  int character = 0;
  for (int install = 0; install < shape.installs; ++install) {
    swl_test::GameTree tree(install_path(home, install));
    picked.push_back(tree.path());
    for (const char* flavour : kFlavours) {
      tree.with_addon(flavour);
      for (int i = 0; i < shape.per_folder; ++i, ++character) {
        const std::string name = "Char" + std::to_string(shape.large ? character : i);
        tree.saved_file(flavour, "ACC", "Realm", name,
                        app_test::saved_text(name + "-Realm", shape.large ? journey_text(character) : ""));
      }
    }
  }
  const std::string token = server.call({{"cmd", "add_device"}, {"name", "Desk"}})["token"];
  if (!app_test::save_link(app_test::linked_pc_state(picked), data, token))
    throw std::runtime_error("cannot write the linked state to " + data.string());
}

std::vector<std::string> env(const swl_test::FakeServerProcess&) {
  return {"SWL_TEST_PROBE=1"};
}

bool page_drawn(app_test::Probe& probe) {
  const json text = probe.page("return document.body.innerText.length");
  return text.is_number() && text.get<long>() > 0;
}

// The program and every process below it.
std::vector<pid_t> family(pid_t root) {
  std::vector<pid_t> found{root};
  for (std::size_t i = 0; i < found.size(); ++i) {
    for (const auto& entry : fsys::directory_iterator("/proc")) {
      const std::string name = entry.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream stat(entry.path() / "stat");
      std::string line;
      std::getline(stat, line);
      const auto close = line.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(line.substr(close + 2));
      char state = 0;
      pid_t parent = 0;
      rest >> state >> parent;
      if (parent == found[i]) found.push_back(std::stoi(name));
    }
  }
  return found;
}

// utime + stime in clock ticks.
long cpu_ticks(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const auto close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(line.substr(close + 2));
  std::string field;
  long utime = 0;
  long stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return utime + stime;
}

double pss_mb(pid_t pid) {
  std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string key;
  long kb = 0;
  while (rollup >> key) {
    if (key == "Pss:") {
      rollup >> kb;
      break;
    }
  }
  return kb / 1024.0;
}

std::string command_name(pid_t pid) {
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

void LaunchToTrayItem(benchmark::State& state) {
  swl_test::FakeServerProcess server(SWL_FAKE_SERVER, SWL_TEST_SERVER_PORT);
  app_test::TrayRegistrations tray;
  if (!tray.start()) {
    state.SkipWithError("no session bus for the watcher");
    return;
  }
  double page_total = 0;
  const Home shape = home_of(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    make_home(server, shape);
    state.ResumeTiming();
    const auto started = Clock::now();
    app_test::Program program({SWL_PROGRAM}, env(server));
    const auto registered = tray.of(program.pid(), 60s);
    if (!registered) {
      state.SkipWithError("the tray item never registered");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(*registered - started).count());
    app_test::Probe probe;
    if (!swl_test::eventually([&] { return page_drawn(probe); }, 60s)) {
      state.SkipWithError("the page was never drawn");
      return;
    }
    page_total += std::chrono::duration<double>(Clock::now() - started).count();
  }
  state.counters["page_s"] = benchmark::Counter(page_total, benchmark::Counter::kAvgIterations);
}
BENCHMARK(LaunchToTrayItem)->Arg(200)->Arg(3200)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// Waits for the first sync and the page drawn from it, then hides the
// popover as a player leaves it (closed from the window manager) and lets
// things settle; false when the sync never finished.
bool hidden_after_first_sync(app_test::Program& program, app_test::Probe& probe) {
  auto synced = [&] {
    const json status = probe.command("status", json::object());
    return status.contains("ok") && status["ok"]["line"] == "Synced just now";
  };
  // The first pass at 3,200 characters uploads and writes about 2 GB.
  if (!swl_test::eventually(synced, 900s) || !swl_test::eventually([&] { return page_drawn(probe); }, 60s))
    return false;
  swl_test::eventually([&] { return app_test::popover_shown(program.pid()) == true; }, 60s);
  app_test::request_close(program.pid());
  swl_test::eventually([&] { return app_test::popover_shown(program.pid()) == false; }, 60s);
  std::this_thread::sleep_for(5s);
  return true;
}

using Measure = std::function<void(swl_test::FakeServerProcess&, app_test::Program&, app_test::Probe&)>;

// Runs `measure` once per iteration on a program that has synced its home
// and hidden its popover, with the fake server and tray watcher around it.
void on_hidden_program(benchmark::State& state, const Measure& measure) {
  swl_test::FakeServerProcess server(SWL_FAKE_SERVER, SWL_TEST_SERVER_PORT);
  swl_tray_test::Watcher watcher;
  if (!watcher.start()) {
    state.SkipWithError("no session bus for the watcher");
    return;
  }
  const Home shape = home_of(state.range(0));
  for (auto _ : state) {
    make_home(server, shape);
    app_test::Program program({SWL_PROGRAM}, env(server));
    app_test::Probe probe;
    if (!hidden_after_first_sync(program, probe)) {
      state.SkipWithError("the first sync never finished");
      return;
    }
    measure(server, program, probe);
  }
}

void Idle(benchmark::State& state) {
  const char* given = std::getenv("SWL_BENCH_IDLE_SECONDS");
  const int seconds = given != nullptr ? std::atoi(given) : 300;
  on_hidden_program(state, [&](swl_test::FakeServerProcess& server, app_test::Program& program, app_test::Probe& probe) {
    const auto uploads = server.call({{"cmd", "characters"}})["characters"].size();
    const auto rows = probe.command("status", json::object())["ok"]["characters"].size();

    const auto processes = family(program.pid());
    std::vector<long> before;
    for (const pid_t pid : processes) before.push_back(cpu_ticks(pid));
    const auto from = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double elapsed = std::chrono::duration<double>(Clock::now() - from).count();
    const auto percent = [&](long ticks) { return 100.0 * ticks / sysconf(_SC_CLK_TCK) / elapsed; };
    long all = 0;
    for (std::size_t i = 0; i < processes.size(); ++i) {
      const long used = cpu_ticks(processes[i]) - before[i];
      all += used;
      state.counters["cpu_pct_" + command_name(processes[i])] = percent(used);
    }
    state.counters["cpu_pct_all"] = percent(all);
    state.counters["processes"] = static_cast<double>(processes.size());
    state.counters["characters"] = static_cast<double>(uploads);
    state.counters["rows"] = static_cast<double>(rows);
    double total = 0;
    for (const pid_t pid : processes) {
      const double pss = pss_mb(pid);
      total += pss;
      state.counters["pss_mb_" + command_name(pid)] = pss;
    }
    state.counters["pss_mb_all"] = total;
    state.SetIterationTime(elapsed);
  });
}
BENCHMARK(Idle)->Arg(200)->Arg(3200)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);

void StatusEvent(benchmark::State& state) {
  const char* given = std::getenv("SWL_BENCH_EVENTS");
  const int events = given != nullptr ? std::atoi(given) : 40;
  on_hidden_program(state, [&](swl_test::FakeServerProcess&, app_test::Program& program, app_test::Probe& probe) {
    pid_t web = -1;
    for (const pid_t pid : family(program.pid()))
      if (command_name(pid).starts_with("WebKitWebProces")) web = pid;
    const long web_before = cpu_ticks(web);
    const long program_before = cpu_ticks(program.pid());
    const auto from = Clock::now();
    for (int i = 0; i < events; ++i) {
      probe.command("set_addon_updates", {{"on", true}});
      std::this_thread::sleep_for(300ms);
    }
    const auto per_event = [&](long ticks) { return 1000.0 * ticks / sysconf(_SC_CLK_TCK) / events; };
    state.counters["web_ms"] = per_event(cpu_ticks(web) - web_before);
    state.counters["program_ms"] = per_event(cpu_ticks(program.pid()) - program_before);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - from).count());
  });
}
BENCHMARK(StatusEvent)->Arg(200)->Arg(3200)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
