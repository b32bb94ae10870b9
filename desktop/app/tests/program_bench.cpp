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
//                     first status; goal_ms the goal at 3,200 characters,
//                     whose yardstick is the time at 200
//   Idle              after the first sync, with the popover hidden: the CPU
//                     of the program and of each of its processes (program,
//                     web, network) over SWL_BENCH_IDLE_SECONDS (300 by
//                     default), as percent of one core, and each one's PSS
//                     in MB. Beside each: `_goal`, and `_yardstick`, the same
//                     of a hidden window with a static page and nothing else
//                     (the shell tests' support/static_page_window.cpp),
//                     idle over the same seconds. PSS shares a library's
//                     pages among all the processes that map it, so each
//                     program's PSS is read while no other WebKit program
//                     runs; other_webkit counts the WebKit processes of the
//                     machine that still ran then (other programs' tests),
//                     which lowers the figure
//   StatusEvent       the same, one status event at a time: the page command
//                     set_addon_updates runs one addon tick, which publishes
//                     once; web_ms is the web process's CPU time per event
//                     (WebKit handing it over and the page redrawing),
//                     program_ms the program's per tick with its publish,
//                     over SWL_BENCH_EVENTS (40) commands 300 ms apart
//   ShowPopover       a click on the tray menu's Open to the popover mapped
//                     (map_ms, the mean over SWL_BENCH_SHOWS (20) shows, and
//                     the slowest), each show after a status event that came
//                     while hidden; page_ms from the click to the page
//                     answering a script as visible, which it does once it
//                     has drawn what it kept. Yardstick: the same of a bare
//                     GTK window shown by a signal; the goal is to stay at
//                     it. (Not the icon's left click: without a window
//                     manager the popover shown at the icon takes the focus
//                     and loses it at once, which hides it again.)
//   Soak              the growth of PSS, all processes and each, over a soak
//                     of SWL_BENCH_SOAK_ROUNDS (50) rounds of 10 status
//                     events and one show and hide of the popover (the
//                     tray's Open, then the window manager's close), run
//                     twice in a row: growth_1 the first soak's, growth_2 the
//                     second's (memory that only fills a cache up to its size
//                     grows in the first alone, a leak in both), in PSS
//                     and, for all processes, in private dirty pages
//                     (growth_dirty_mb), which other WebKit programs
//                     starting and ending do not move
//
// SWL_BENCH_PROGRAM names another build of the program to measure (one kept
// from before a change, say; the same build tree, so the same server port).
// Run it with a display and a session bus of its own (one size:
// --benchmark_filter=/3200):
//
//   desktop/shell/tests/with_display.sh build/desktop/app/tests/app_program_bench

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_home.hpp"
#include "fake_server_process.hpp"
#include "process.hpp"
#include "program.hpp"
#include "runner_fixture.hpp"
#include "swl_sync/state.hpp"
#include "temp_dir.hpp"
#include "tray_host.hpp"
#include "x_windows.hpp"

namespace fsys = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

using app_bench::Shape;

fsys::path install_path(const fsys::path& home, int install) {
  return install == 0 ? home / "World of Warcraft" : home / ("World of Warcraft " + std::to_string(install + 1));
}

// A fresh home: the installs, and this PC linked to `server`'s account with
// every install among its picked folders.
void make_home(swl_test::FakeServerProcess& server, const Shape& shape) {
  const fsys::path home = std::getenv("HOME");
  const fsys::path data = swl_sync::state::data_dir();
  for (int install = 0; install < 5; ++install) fsys::remove_all(install_path(home, install));
  fsys::remove_all(data);
  const auto installs = app_bench::fill_installs(shape, [&](int install) { return install_path(home, install); });
  const std::string token = server.call({{"cmd", "add_device"}, {"name", "Desk"}})["token"];
  if (!app_test::save_link(app_test::linked_pc_state(installs.picked), data, token))
    throw std::runtime_error("cannot write the linked state to " + data.string());
}

std::vector<std::string> env(const swl_test::FakeServerProcess&) {
  return {"SWL_TEST_PROBE=1"};
}

std::string program_path() {
  const char* other = std::getenv("SWL_BENCH_PROGRAM");
  return other != nullptr && *other != '\0' ? other : SWL_PROGRAM;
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

// The pages the process wrote and holds alone (its heap, mostly): unlike
// PSS, and unlike its clean private pages, they do not change when other
// programs map the same libraries.
double dirty_mb(pid_t pid) {
  std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string key;
  long kb = 0;
  while (rollup >> key) {
    if (key == "Private_Dirty:") {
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

// A process by its part: the program at the root of `family`, WebKit's web
// and network processes, or its own name.
std::string role(pid_t pid, pid_t root) {
  if (pid == root) return "program";
  const std::string name = command_name(pid);
  if (name.starts_with("WebKitWebProces")) return "web";
  if (name.starts_with("WebKitNetworkPr")) return "network";
  return name;
}

// PSS (or with `dirty` the private dirty pages) in MB by role, and "all".
std::map<std::string, double> pss_by_role(pid_t root, bool dirty = false) {
  std::map<std::string, double> out;
  for (const pid_t pid : family(root)) {
    const double mb = dirty ? dirty_mb(pid) : pss_mb(pid);
    out[role(pid, root)] += mb;
    out["all"] += mb;
  }
  return out;
}

// WebKit's processes on the machine outside the families of `ours`.
int other_webkit(const std::vector<pid_t>& ours) {
  std::set<pid_t> mine;
  for (const pid_t root : ours)
    for (const pid_t pid : family(root)) mine.insert(pid);
  int count = 0;
  for (const auto& entry : fsys::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    if (!mine.contains(pid) && command_name(pid).starts_with("WebKit")) ++count;
  }
  return count;
}

// Waits up to a minute until WebKit runs only in the families of `ours`, for
// a reading of PSS; answers how many other WebKit processes still run.
int alone(const std::vector<pid_t>& ours) {
  int others = other_webkit(ours);
  for (int i = 0; i < 60 && others > 0; ++i) {
    std::this_thread::sleep_for(1s);
    others = other_webkit(ours);
  }
  return others;
}

// Ends `program` and waits until the processes it started are gone too.
void end_with_family(app_test::Program& program) {
  if (!program.running()) return;
  const auto processes = family(program.pid());
  program.kill();
  swl_test::eventually(
      [&] {
        for (const pid_t pid : processes)
          if (fsys::exists("/proc/" + std::to_string(pid))) return false;
        return true;
      },
      60s);
}

// The static-page window, shown at start and then hidden as the popover is,
// settled; ended and reaped with its web processes when it goes.
class Yardstick {
 public:
  Yardstick() : window_({SWL_STATIC_PAGE_WINDOW}, {}) {}
  Yardstick(const Yardstick&) = delete;
  Yardstick& operator=(const Yardstick&) = delete;
  ~Yardstick() { stop(); }

  // False when the window never showed or never hid.
  bool hidden() {
    if (!swl_test::eventually([&] { return app_test::popover_shown(pid()) == true; }, 60s)) return false;
    // Its page loaded, as the program's is when it hides.
    if (!swl_test::eventually([&] { return family(pid()).size() >= 3; }, 60s)) return false;
    std::this_thread::sleep_for(2s);
    app_test::request_close(pid());
    if (!swl_test::eventually([&] { return app_test::popover_shown(pid()) == false; }, 60s)) return false;
    std::this_thread::sleep_for(5s);
    return true;
  }

  pid_t pid() const { return window_.pid(); }

  // Ends it and waits until its web processes are gone too.
  void stop() { end_with_family(window_); }

 private:
  app_test::Program window_;
};

void LaunchToTrayItem(benchmark::State& state) {
  swl_test::FakeServerProcess server(SWL_FAKE_SERVER, SWL_TEST_SERVER_PORT);
  app_test::TrayRegistrations tray;
  if (!tray.start()) {
    state.SkipWithError("no session bus for the watcher");
    return;
  }
  double page_total = 0;
  const Shape shape = app_bench::shape_of(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    make_home(server, shape);
    state.ResumeTiming();
    const auto started = Clock::now();
    app_test::Program program({program_path()}, env(server));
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
  if (state.range(0) == 3200) state.counters["goal_ms"] = 300;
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
  const Shape shape = app_bench::shape_of(state.range(0));
  for (auto _ : state) {
    make_home(server, shape);
    app_test::Program program({program_path()}, env(server));
    app_test::Probe probe;
    if (!hidden_after_first_sync(program, probe)) {
      state.SkipWithError("the first sync never finished");
      return;
    }
    measure(server, program, probe);
  }
}

// CPU ticks of every process of each family, read together.
struct Ticks {
  std::vector<std::vector<pid_t>> processes;
  std::vector<std::vector<long>> ticks;

  explicit Ticks(const std::vector<pid_t>& roots) {
    for (const pid_t root : roots) {
      processes.push_back(family(root));
      ticks.emplace_back();
      for (const pid_t pid : processes.back()) ticks.back().push_back(cpu_ticks(pid));
    }
  }
};

void Idle(benchmark::State& state) {
  const char* given = std::getenv("SWL_BENCH_IDLE_SECONDS");
  const int seconds = given != nullptr ? std::atoi(given) : 300;
  const bool large = state.range(0) == 3200;
  on_hidden_program(state, [&](swl_test::FakeServerProcess& server, app_test::Program& program, app_test::Probe& probe) {
    const auto uploads = server.call({{"cmd", "characters"}})["characters"].size();
    const auto rows = probe.command("status", json::object())["ok"]["characters"].size();
    Yardstick yardstick;
    if (!yardstick.hidden()) {
      state.SkipWithError("the static-page window never showed and hid");
      return;
    }

    // Both idle over the same seconds, so a busy machine weighs on both alike.
    const std::vector<pid_t> roots = {program.pid(), yardstick.pid()};
    const Ticks before(roots);
    const auto from = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double elapsed = std::chrono::duration<double>(Clock::now() - from).count();
    const auto percent = [&](long ticks) { return 100.0 * ticks / sysconf(_SC_CLK_TCK) / elapsed; };
    for (std::size_t f = 0; f < roots.size(); ++f) {
      const std::string suffix = f == 0 ? "" : "_yardstick";
      long all = 0;
      for (std::size_t i = 0; i < before.processes[f].size(); ++i) {
        const pid_t pid = before.processes[f][i];
        const long used = cpu_ticks(pid) - before.ticks[f][i];
        all += used;
        state.counters["cpu_pct_" + role(pid, roots[f]) + suffix] += percent(used);
      }
      state.counters["cpu_pct_all" + suffix] = percent(all);
    }
    state.counters["cpu_pct_all_goal"] = large ? 0.4 : 0.2;

    // Each one's memory while no other WebKit program runs: the program's
    // once the window is gone, then a fresh window's once the program is.
    yardstick.stop();
    int others = alone({program.pid()});
    for (const auto& [part, mb] : pss_by_role(program.pid())) state.counters["pss_mb_" + part] = mb;
    end_with_family(program);
    Yardstick alone_window;
    if (!alone_window.hidden()) {
      state.SkipWithError("the static-page window never showed and hid");
      return;
    }
    others = std::max(others, alone({alone_window.pid()}));
    for (const auto& [part, mb] : pss_by_role(alone_window.pid()))
      state.counters["pss_mb_" + part + "_yardstick"] = mb;
    state.counters["pss_mb_all_goal"] = large ? 250 : 180;
    if (!large) state.counters["pss_mb_program_goal"] = 60;
    state.counters["other_webkit"] = others;
    state.counters["processes"] = static_cast<double>(before.processes[0].size());
    state.counters["characters"] = static_cast<double>(uploads);
    state.counters["rows"] = static_cast<double>(rows);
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

// Shows a window `shows` times through `show` and hides it with the window
// manager's close request: the mean and the slowest time to its map, in ms,
// and the mean of `after` (ms since the show began; nothing when none);
// nullopt when a show or hide failed.
struct Shows {
  double mean_ms = 0;
  double max_ms = 0;
  double after_ms = 0;
};
std::optional<Shows> time_shows(pid_t pid, int shows, const std::function<void()>& before,
                                const std::function<void()>& show,
                                const std::function<std::optional<Clock::time_point>()>& after) {
  Shows out;
  for (int i = 0; i < shows; ++i) {
    before();
    Clock::time_point from;
    const auto mapped = swl_x_test::time_to_map(pid, "Stridewell", [&] {
      from = Clock::now();
      show();
    }, 60s);
    if (!mapped) return std::nullopt;
    const double ms = mapped->count() / 1000.0;
    out.mean_ms += ms / shows;
    out.max_ms = std::max(out.max_ms, ms);
    if (const auto done = after()) out.after_ms += std::chrono::duration<double, std::milli>(*done - from).count() / shows;
    app_test::request_close(pid);
    if (!swl_test::eventually([&] { return app_test::popover_shown(pid) == false; }, 60s)) return std::nullopt;
  }
  return out;
}

void ShowPopover(benchmark::State& state) {
  const char* given = std::getenv("SWL_BENCH_SHOWS");
  const int shows = given != nullptr ? std::atoi(given) : 20;
  on_hidden_program(state, [&](swl_test::FakeServerProcess&, app_test::Program& program, app_test::Probe& probe) {
    const auto tray = swl_tray_test::Item::only(60s);
    if (!tray) {
      state.SkipWithError("no tray item");
      return;
    }
    const auto popover = time_shows(
        program.pid(), shows,
        [&] {
          // A Status for the page to keep while hidden, as the 30-s tick brings.
          probe.command("set_addon_updates", {{"on", true}});
          std::this_thread::sleep_for(500ms);
        },
        [&] { tray->click("open"); },
        [&]() -> std::optional<Clock::time_point> {
          if (!swl_test::eventually([&] { return probe.page("return document.visibilityState") == "visible"; }, 60s))
            return std::nullopt;
          return Clock::now();
        });
    end_with_family(program);
    app_test::Program bare({SWL_STATIC_PAGE_WINDOW, "--bare"}, {});
    if (!popover || !swl_test::eventually([&] { return app_test::popover_shown(bare.pid()) == true; }, 60s)) {
      state.SkipWithError("a window did not show or hide");
      return;
    }
    app_test::request_close(bare.pid());
    swl_test::eventually([&] { return app_test::popover_shown(bare.pid()) == false; }, 60s);
    const auto window = time_shows(
        bare.pid(), shows, [] { std::this_thread::sleep_for(500ms); }, [&] { kill(bare.pid(), SIGUSR1); },
        [] { return std::optional<Clock::time_point>(); });
    if (!window) {
      state.SkipWithError("the bare window did not show or hide");
      return;
    }
    state.counters["map_ms"] = popover->mean_ms;
    state.counters["map_ms_max"] = popover->max_ms;
    state.counters["map_ms_yardstick"] = window->mean_ms;
    state.counters["map_ms_max_yardstick"] = window->max_ms;
    state.counters["page_ms"] = popover->after_ms;
    state.SetIterationTime(popover->mean_ms / 1000);
  });
}
BENCHMARK(ShowPopover)->Arg(200)->Arg(3200)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

// One soak: `rounds` times 10 status events while hidden, then the popover
// shown from the tray and closed again. False when it did not show or hide.
bool soak(app_test::Program& program, app_test::Probe& probe, const swl_tray_test::Item& tray, int rounds) {
  for (int round = 0; round < rounds; ++round) {
    for (int i = 0; i < 10; ++i) {
      probe.command("set_addon_updates", {{"on", true}});
      std::this_thread::sleep_for(100ms);
    }
    if (!tray.click("open")) return false;
    if (!swl_test::eventually([&] { return app_test::popover_shown(program.pid()) == true; }, 60s)) return false;
    // What the page does on showing is done before it runs a script.
    swl_test::eventually([&] { return probe.page("return document.visibilityState") == "visible"; }, 60s);
    app_test::request_close(program.pid());
    if (!swl_test::eventually([&] { return app_test::popover_shown(program.pid()) == false; }, 60s)) return false;
  }
  return true;
}

void Soak(benchmark::State& state) {
  const char* given = std::getenv("SWL_BENCH_SOAK_ROUNDS");
  const int rounds = given != nullptr ? std::atoi(given) : 50;
  on_hidden_program(state, [&](swl_test::FakeServerProcess&, app_test::Program& program, app_test::Probe& probe) {
    const auto tray = swl_tray_test::Item::only(60s);
    if (!tray) {
      state.SkipWithError("no tray item");
      return;
    }
    // Read once things have settled (collections, caches let go): PSS, and
    // the private dirty pages, which other WebKit programs coming and going
    // do not move.
    int others = 0;
    struct Reading {
      std::map<std::string, double> pss, dirty;
    };
    const auto memory = [&] {
      std::this_thread::sleep_for(15s);
      others = std::max(others, alone({program.pid()}));
      return Reading{pss_by_role(program.pid()), pss_by_role(program.pid(), true)};
    };
    const auto from = Clock::now();
    const auto before = memory();
    if (!soak(program, probe, *tray, rounds)) {
      state.SkipWithError("the popover did not show or hide");
      return;
    }
    const auto first = memory();
    if (!soak(program, probe, *tray, rounds)) {
      state.SkipWithError("the popover did not show or hide");
      return;
    }
    const auto second = memory();
    const auto of = [](const std::map<std::string, double>& mb, const std::string& part) {
      const auto it = mb.find(part);
      return it != mb.end() ? it->second : 0.0;
    };
    for (const auto& [part, mb] : second.pss) {
      state.counters["growth_mb_" + part + "_1"] = of(first.pss, part) - of(before.pss, part);
      state.counters["growth_mb_" + part + "_2"] = mb - of(first.pss, part);
    }
    state.counters["growth_dirty_mb_all_1"] = of(first.dirty, "all") - of(before.dirty, "all");
    state.counters["growth_dirty_mb_all_2"] = of(second.dirty, "all") - of(first.dirty, "all");
    state.counters["growth_mb_all_goal"] = 3;
    state.counters["pss_mb_all"] = of(second.pss, "all");
    state.counters["other_webkit"] = others;
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - from).count());
  });
}
BENCHMARK(Soak)->Arg(200)->Arg(3200)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
