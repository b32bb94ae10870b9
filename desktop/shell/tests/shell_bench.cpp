// Start-up and memory of the shell with the page loaded and the window
// hidden: the time from the process's start to the page's first answered
// command, and the proportional set size (PSS) of this process and of
// WebKit's processes under it. Run it under a display of its own:
//
//   desktop/shell/tests/shell_bench.sh build/desktop/shell/tests/shell_bench [runs]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "stridewell_config/config.hpp"
#include "stridewell_shell/app.hpp"

#ifdef SWL_BENCH_REAL_PAGE
#include "stridewell_config/page_assets.hpp"
const stridewell_shell::AssetTable& bench_page() { return stridewell_config::page_assets(); }
constexpr const char* kPageName = "the real page";
#else
namespace shell_fixture {
const stridewell_shell::AssetTable& page_assets();
}
const stridewell_shell::AssetTable& bench_page() { return shell_fixture::page_assets(); }
constexpr const char* kPageName = "the harness page (the real page is not part of this build)";
#endif

namespace {

using stridewell_shell::Answer;
using stridewell_shell::Json;

// Seconds since this process started, from its start time in /proc.
double seconds_since_start() {
  std::ifstream in("/proc/self/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // Fields after the command name, which may hold spaces, start after ")".
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  for (int i = 3; i <= 22; ++i) fields >> field;  // field 22: start time in clock ticks since boot
  const double started = std::stod(field) / static_cast<double>(sysconf(_SC_CLK_TCK));
  timespec now{};
  clock_gettime(CLOCK_BOOTTIME, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9 - started;
}

std::mutex first_mutex;
double first_answer = -1;

void answered() {
  std::lock_guard lock(first_mutex);
  if (first_answer < 0) first_answer = seconds_since_start();
}

struct Process {
  int pid;
  std::string name;
  double pss_mb;
};

double pss_mb(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string key;
  long kb = 0;
  while (in >> key) {
    if (key == "Pss:") {
      in >> kb;
      return static_cast<double>(kb) / 1024.0;
    }
    in.ignore(1 << 20, '\n');
  }
  return 0;
}

int parent_of(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  const auto close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 2));
  std::string state;
  int parent = -1;
  fields >> state >> parent;
  return parent;
}

std::string name_of(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

// This process and every process below it (WebKit's web and network processes).
std::vector<Process> processes() {
  std::vector<int> family = {getpid()};
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      const int pid = std::stoi(name);
      if (std::find(family.begin(), family.end(), pid) != family.end()) continue;
      if (std::find(family.begin(), family.end(), parent_of(pid)) != family.end()) {
        family.push_back(pid);
        grew = true;
      }
    }
  }
  std::vector<Process> out;
  for (const int pid : family) out.push_back({pid, name_of(pid), pss_mb(pid)});
  return out;
}

constexpr const char* kStatus =
    R"({"linkedTo":null,"pc":null,"version":"0.1.18","update":{"state":"none"},"games":[],"folders":[],)"
    R"("addonUpdates":true,"addonUpdated":null,"characters":[],"lastSynced":null,"paused":false,"offline":false,)"
    R"("problems":[],"linkCode":null,"linkUrl":null,"line":"Not linked"})";

}  // namespace

int main() {
  stridewell_shell::CommandTable commands;
  // What the pages ask for first: the real page its status and a PC name, the
  // harness page `ready`.
  commands
      .now("status", {}, [](auto&, auto&) -> Answer {
        answered();
        return Json{kStatus};
      })
      .now("host_name", {}, [](auto&, auto&) -> Answer {
        answered();
        return Json{"\"Bench PC\""};
      })
      .now("ready", {}, [](auto&, auto&) -> Answer {
        answered();
        return Json::null();
      });
  stridewell_shell::Builder builder;
  builder.commands(std::move(commands));
  auto app = std::move(builder).build(stridewell_config::context(bench_page()));
  if (!app) {
    std::fprintf(stderr, "%s\n", app.error().c_str());
    return 101;
  }
  std::thread measure([&] {
    // Wait for the first answer, then let the page settle before reading memory.
    for (int i = 0; i < 3000; ++i) {
      {
        std::lock_guard lock(first_mutex);
        if (first_answer >= 0) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::this_thread::sleep_for(std::chrono::seconds(3));
    std::printf("page: %s\n", kPageName);
    if (first_answer < 0) std::printf("no command was answered within 15 s\n");
    else std::printf("start-up to the first answered command: %.0f ms\n", first_answer * 1000);
    double total = 0;
    for (const auto& p : processes()) {
      std::printf("PSS %-22s %7.1f MB\n", p.name.c_str(), p.pss_mb);
      total += p.pss_mb;
    }
    std::printf("PSS %-22s %7.1f MB\n", "total", total);
    std::fflush(stdout);
    (*app)->exit(first_answer < 0 ? 1 : 0);
  });
  const int status = (*app)->run();
  measure.join();
  return status;
}
