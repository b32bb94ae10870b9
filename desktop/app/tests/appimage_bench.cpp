// What starting from the AppImage costs: the test build's program without
// its debug information (appimages/stridewell) against the AppImage that
// carries that file (with a run path to the libraries it carries), started in
// turn with --hidden in a home that is not linked, with the fake tray and no
// server.
//
//   Launch       one launch of each per iteration; counters in ms, averaged:
//                {bare,appimage}_tray   launch to the tray item registered
//                {bare,appimage}_probe  launch to the first answered probe command
//                diff_tray, diff_probe  the AppImage's launch less the bare one's
//   AppRunCheck  AppRun's own share of it: its look for GTK and WebKitGTK and
//                its exec, as AppRun starting a program that ends at once
//                (/bin/true) against that program started alone; counters in
//                ms, averaged: bare, apprun, diff
//   Check        what the runtime's check of its payload adds to each launch:
//                the AppImage started with --appimage-offset, which reads
//                nothing of the payload, against a copy whose last byte is
//                changed, which the runtime reads and checks whole before it
//                stops with its message; counters in ms, averaged: offset,
//                check, diff_check; payload_mb
//
// Run it with a display and a session bus of its own:
//
//   desktop/shell/tests/with_display.sh build/desktop/app/tests/app_appimage_bench

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "process.hpp"
#include "program.hpp"
#include "temp_dir.hpp"
#include "swl_sync/state.hpp"
#include "tray_host.hpp"

namespace fsys = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

const fsys::path kImages = SWL_TEST_APPIMAGES;

struct Timing {
  double tray_ms = 0;
  double probe_ms = 0;
};

double ms_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

bool no_mounts(const fsys::path& tmp) {
  for (const auto& entry : fsys::directory_iterator(tmp))
    if (entry.path().filename().string().starts_with(".mount_")) return false;
  return true;
}

// One launch of `file` until its tray item and its probe answer, then quit
// from the tray and wait until the process and any mount of it are gone.
std::optional<Timing> launch(const fsys::path& file, app_test::TrayRegistrations& tray, const fsys::path& tmp) {
  fsys::remove_all(swl_sync::state::data_dir());
  const auto started = Clock::now();
  app_test::Program program({file.string(), "--hidden"}, {"SWL_TEST_PROBE=1", "TMPDIR=" + tmp.string()});
  app_test::Probe probe;
  std::optional<Clock::time_point> answered;
  while (Clock::now() - started < 60s) {
    if (probe.command("status", json::object()).contains("ok")) {
      answered = Clock::now();
      break;
    }
    std::this_thread::sleep_for(1ms);
  }
  const auto registered = tray.of(program.pid(), 60s);
  if (!answered || !registered) return std::nullopt;
  const swl_tray_test::Item item("org.kde.StatusNotifierItem-" + std::to_string(program.pid()) +
                                 "-1/StatusNotifierItem");
  if (!item.click("quit") || program.wait_exit(60s) != 0) return std::nullopt;
  if (!swl_test::eventually([&] { return no_mounts(tmp); }, 60s)) return std::nullopt;
  return Timing{ms_between(started, *registered), ms_between(started, *answered)};
}

void Launch(benchmark::State& state) {
  const fsys::path bare = kImages / "stridewell";
  const fsys::path image = kImages / "current" / ("Stridewell-" SWL_APP_VERSION "-x86_64.AppImage");
  const fsys::path tmp = fsys::path(std::getenv("HOME")) / "tmp";
  fsys::create_directories(tmp);
  app_test::TrayRegistrations tray;
  if (!tray.start()) {
    state.SkipWithError("no session bus for the watcher");
    return;
  }
  // Once each first, so that both start with the system's libraries cached.
  if (!launch(bare, tray, tmp) || !launch(image, tray, tmp)) {
    state.SkipWithError("the program did not start");
    return;
  }
  Timing bare_sum;
  Timing image_sum;
  for (auto _ : state) {
    const auto from_bare = launch(bare, tray, tmp);
    const auto from_image = launch(image, tray, tmp);
    if (!from_bare || !from_image) {
      state.SkipWithError("the program did not start");
      return;
    }
    state.SetIterationTime(from_image->tray_ms / 1000);
    bare_sum.tray_ms += from_bare->tray_ms;
    bare_sum.probe_ms += from_bare->probe_ms;
    image_sum.tray_ms += from_image->tray_ms;
    image_sum.probe_ms += from_image->probe_ms;
  }
  const auto average = [](double total) { return benchmark::Counter(total, benchmark::Counter::kAvgIterations); };
  state.counters["bare_tray"] = average(bare_sum.tray_ms);
  state.counters["appimage_tray"] = average(image_sum.tray_ms);
  state.counters["diff_tray"] = average(image_sum.tray_ms - bare_sum.tray_ms);
  state.counters["bare_probe"] = average(bare_sum.probe_ms);
  state.counters["appimage_probe"] = average(image_sum.probe_ms);
  state.counters["diff_probe"] = average(image_sum.probe_ms - bare_sum.probe_ms);
}
BENCHMARK(Launch)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

double ms_to_run(const std::vector<std::string>& argv) {
  const auto started = Clock::now();
  swl_test::run(argv);
  return ms_between(started, Clock::now());
}

void Check(benchmark::State& state) {
  const fsys::path image = kImages / "current" / ("Stridewell-" SWL_APP_VERSION "-x86_64.AppImage");
  const swl_test::TempDir tmp;
  const fsys::path damaged = tmp / "damaged.AppImage";
  std::string bytes = swl_test::slurp(image);
  bytes.back() = static_cast<char>(bytes.back() ^ 0xff);
  swl_test::write(damaged, bytes);
  fsys::permissions(damaged, static_cast<fsys::perms>(0755));
  const std::string offset_text = swl_test::run_collecting({image.string(), "--appimage-offset"}).out;
  if (offset_text.empty() || swl_test::run({damaged.string(), "--appimage-extract"}, tmp.path()) != 1) {
    state.SkipWithError("the runtime does not check its payload");
    return;
  }
  const double payload_mb = static_cast<double>(bytes.size() - std::stoull(offset_text)) / 1e6;
  double offset_sum = 0;
  double check_sum = 0;
  for (auto _ : state) {
    const double offset = ms_to_run({image.string(), "--appimage-offset"});
    const double check = ms_to_run({damaged.string(), "--appimage-extract"});
    state.SetIterationTime(check / 1000);
    offset_sum += offset;
    check_sum += check;
  }
  const auto average = [](double total) { return benchmark::Counter(total, benchmark::Counter::kAvgIterations); };
  state.counters["offset"] = average(offset_sum);
  state.counters["check"] = average(check_sum);
  state.counters["diff_check"] = average(check_sum - offset_sum);
  state.counters["payload_mb"] = payload_mb;
}
BENCHMARK(Check)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(200);

void AppRunCheck(benchmark::State& state) {
  swl_test::TempDir appdir;
  fsys::create_directories(appdir / "usr/bin");
  fsys::copy_file(SWL_APPIMAGE_APPRUN, appdir / "AppRun");
  fsys::copy_file("/bin/true", appdir / "usr/bin/stridewell");
  const std::string apprun = (appdir / "AppRun").string();
  const std::string program = (appdir / "usr/bin/stridewell").string();
  double bare_ms = 0;
  double apprun_ms = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    const int bare = swl_test::run({program});
    const auto middle = Clock::now();
    const int through = swl_test::run({apprun});
    const auto end = Clock::now();
    if (bare != 0 || through != 0) {
      state.SkipWithError("the program did not run");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(end - middle).count());
    bare_ms += ms_between(start, middle);
    apprun_ms += ms_between(middle, end);
  }
  const auto average = [](double total) { return benchmark::Counter(total, benchmark::Counter::kAvgIterations); };
  state.counters["bare"] = average(bare_ms);
  state.counters["apprun"] = average(apprun_ms);
  state.counters["diff"] = average(apprun_ms - bare_ms);
}
BENCHMARK(AppRunCheck)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(200);

}  // namespace

BENCHMARK_MAIN();
