// Start-up and memory of the shell with the page loaded and the window
// hidden: the time from the process's start to the page's first answered
// command, and the proportional set size (PSS) of this process and of
// WebKit's processes under it. Run it under a display of its own:
//
//   desktop/shell/tests/shell_bench.sh build/desktop/shell/tests/shell_bench [runs] [options]
//
// Options:
//   --growth    then a long run: 2,000 `status` events (a linked PC with 20
//               characters, each event a new sync time, so the page also asks
//               for the character list again) and 200 show/hide cycles of the
//               window; PSS of every process before and after, and again
//               after a second such run.
//
//   --mappings  where each process's PSS lies, by mapping (file, heap,
//               anonymous memory), largest first.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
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

// A process's memory. PSS shares each page among the processes that map it,
// so it depends on what else runs on the machine (another WebKit program
// shares WebKit's libraries): RSS (every page counted whole) and USS (the
// pages of this process alone) bound it from both sides.
struct Process {
  int pid;
  std::string name;
  double pss_mb = 0;
  double rss_mb = 0;
  double uss_mb = 0;
  bool gl = false;  // Mesa's GL driver is mapped
};

void read_memory(Process& p) {
  std::ifstream in("/proc/" + std::to_string(p.pid) + "/smaps_rollup");
  std::string key;
  long kb = 0;
  while (in >> key) {
    if (key == "Pss:" || key == "Rss:" || key == "Private_Clean:" || key == "Private_Dirty:") {
      in >> kb;
      const double mb = static_cast<double>(kb) / 1024.0;
      if (key == "Pss:") p.pss_mb = mb;
      else if (key == "Rss:") p.rss_mb = mb;
      else p.uss_mb += mb;
    }
    in.ignore(1 << 20, '\n');
  }
  std::ifstream maps("/proc/" + std::to_string(p.pid) + "/maps");
  std::string line;
  while (std::getline(maps, line)) {
    if (line.find("/dri/") != std::string::npos || line.find("libLLVM") != std::string::npos) {
      p.gl = true;
      break;
    }
  }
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
  for (const int pid : family) {
    Process p{pid, name_of(pid)};
    read_memory(p);
    out.push_back(p);
  }
  return out;
}

// Where a process's PSS lies: the sum per mapped file, or per kind of
// anonymous memory ([heap], [stack], anonymous), from /proc/<pid>/smaps.
std::vector<std::pair<std::string, double>> pss_by_mapping(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
  std::map<std::string, double> sums;
  std::string line;
  std::string current = "anonymous";
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    // A mapping's header starts with its address range "start-end".
    const auto space = line.find(' ');
    if (space != std::string::npos && line.find('-') < space && line.substr(0, space).find(':') == std::string::npos) {
      std::istringstream fields(line);
      std::string range, perms, offset, device, inode, name;
      fields >> range >> perms >> offset >> device >> inode;
      std::getline(fields, name);
      const auto first = name.find_first_not_of(' ');
      current = first == std::string::npos ? "anonymous" : name.substr(first);
      continue;
    }
    if (line.rfind("Pss:", 0) == 0) sums[current] += std::stod(line.substr(4)) / 1024.0;
  }
  std::vector<std::pair<std::string, double>> out(sums.begin(), sums.end());
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  return out;
}

void print_mappings(const std::vector<Process>& family) {
  for (const auto& p : family) {
    std::printf("PSS of %s (%d) by mapping:\n", p.name.c_str(), p.pid);
    double rest = 0;
    int shown = 0;
    for (const auto& [name, mb] : pss_by_mapping(p.pid)) {
      if (shown++ < 25 && mb >= 0.1) std::printf("  %7.1f MB  %s\n", mb, name.c_str());
      else rest += mb;
    }
    std::printf("  %7.1f MB  (the rest)\n", rest);
  }
}

double total_of(const std::vector<Process>& family) {
  double total = 0;
  for (const auto& p : family) total += p.pss_mb;
  return total;
}

void print_family(const char* when, const std::vector<Process>& family) {
  std::printf("%s:\n", when);
  double rss = 0, uss = 0;
  for (const auto& p : family) {
    std::printf("PSS %-22s %7.1f MB   (RSS %6.1f, USS %6.1f)%s\n", p.name.c_str(), p.pss_mb, p.rss_mb, p.uss_mb,
                p.gl ? "  GL driver loaded" : "");
    rss += p.rss_mb;
    uss += p.uss_mb;
  }
  std::printf("PSS %-22s %7.1f MB   (RSS %6.1f, USS %6.1f)\n", "total", total_of(family), rss, uss);
}

void print_growth(const std::vector<Process>& before, const std::vector<Process>& after) {
  double rss = 0;
  for (const auto& p : after) {
    for (const auto& b : before) {
      if (b.pid == p.pid) {
        std::printf("growth %-22s PSS %+6.1f MB   (RSS %+6.1f)\n", p.name.c_str(), p.pss_mb - b.pss_mb,
                    p.rss_mb - b.rss_mb);
        rss += p.rss_mb - b.rss_mb;
      }
    }
  }
  std::printf("growth %-22s PSS %+6.1f MB   (RSS %+6.1f; goal < 3 MB)\n", "total", total_of(after) - total_of(before),
              rss);
}

// A linked PC with 20 characters, synced at `at`: what the page redraws on
// every event of the long run.
std::string linked_status(long at) {
  std::string characters;
  for (int c = 0; c < 20; ++c) {
    if (c > 0) characters += ",";
    characters += R"({"key":"Char)" + std::to_string(c) + R"(-Argent Dawn","here":true,"updateAddon":false,"uploaded":)" +
                  std::to_string(at - c) + R"(,"problem":null,"note":"Backed up )" + std::to_string(at % 60) +
                  R"( seconds ago"})";
  }
  return R"({"linkedTo":"Player#1234","pc":"dev-1","version":"0.1.18","update":{"state":"none"},"games":[],)"
         R"("folders":[{"path":"/games/wow/_retail_","name":"_retail_","characters":20,"addon":"1.2.3",)"
         R"("updatedAt":null,"state":"current"}],"addonUpdates":true,"addonUpdated":null,"characters":[)" +
         characters + R"(],"lastSynced":)" + std::to_string(at) +
         R"(,"paused":false,"offline":false,"problems":[],"linkCode":null,"linkUrl":null,"line":"Synced )" +
         std::to_string(at) + R"("})";
}

// The server's character list the page asks for after each new sync time.
std::string server_characters() {
  std::string out = "[";
  for (int c = 0; c < 20; ++c) {
    if (c > 0) out += ",";
    out += R"({"id":)" + std::to_string(c + 1) + R"(,"game":"_retail_","realm":"Argent Dawn","name":"Char)" +
           std::to_string(c) +
           R"(","class":"MAGE","level":60,"played":36000,"lastPlayedAt":"2026-12-01T10:00:00Z",)"
           R"("syncedFrom":"Desk","syncedAt":"2026-12-01T10:00:00Z","earlier":false})";
  }
  return out + "]";
}

constexpr const char* kStatus =
    R"({"linkedTo":null,"pc":null,"version":"0.1.18","update":{"state":"none"},"games":[],"folders":[],)"
    R"("addonUpdates":true,"addonUpdated":null,"characters":[],"lastSynced":null,"paused":false,"offline":false,)"
    R"("problems":[],"linkCode":null,"linkUrl":null,"line":"Not linked"})";

}  // namespace

int main(int argc, char** argv) {
  bool growth = false;
  bool mappings = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--growth") growth = true;
    else if (arg == "--mappings") mappings = true;
    else {
      std::fprintf(stderr, "unknown option %s\n", argv[i]);
      return 2;
    }
  }
  stridewell_shell::CommandTable commands;
  std::atomic<long> synced{0};  // 0: not linked yet
  // What the pages ask for first: the real page its status and a PC name, the
  // harness page `ready`; in the long run the real page also asks for the
  // account's lists.
  commands
      .now("status", {}, [&](auto&, auto&) -> Answer {
        answered();
        const long at = synced.load();
        return Json{at == 0 ? kStatus : linked_status(at)};
      })
      .now("host_name", {}, [](auto&, auto&) -> Answer {
        answered();
        return Json{"\"Bench PC\""};
      })
      .now("ready", {}, [](auto&, auto&) -> Answer {
        answered();
        return Json::null();
      })
      .now("characters", {}, [](auto&, auto&) -> Answer { return Json{server_characters()}; })
      .now("devices", {}, [](auto&, auto&) -> Answer { return Json{"[]"}; });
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
    const auto loaded = processes();
    print_family("the page loaded, the window hidden", loaded);
    if (mappings) print_mappings(loaded);
    if (growth && first_answer >= 0) {
      auto window = (*app)->window("main");
      const auto emit = [&](long at) {
        synced = at;
        (*app)->emit("status", Json{linked_status(at)});
      };
      const auto cycle = [&] {
        window->show();
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
        window->hide();
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
      };
      long at = 1766000000;
      const auto run = [&](int events, int cycles) {
        for (int i = 0; i < events; ++i) {
          emit(++at);
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        for (int i = 0; i < cycles; ++i) cycle();
      };
      // Warm up first: the first show paints the window for the first time
      // and the first linked status builds the characters view.
      run(10, 3);
      std::this_thread::sleep_for(std::chrono::seconds(5));
      const auto before = processes();
      print_family("after the warm-up (10 events, 3 show/hide cycles)", before);
      run(2000, 200);
      std::this_thread::sleep_for(std::chrono::seconds(15));
      const auto after = processes();
      print_family("after 2,000 status events and 200 show/hide cycles", after);
      print_growth(before, after);
      // The same again: memory that only fills caches up to their size grows
      // in the first run alone, a leak in both.
      run(2000, 200);
      std::this_thread::sleep_for(std::chrono::seconds(15));
      const auto again = processes();
      print_family("after the same once more", again);
      print_growth(after, again);
      if (mappings) print_mappings(after);
    }
    std::fflush(stdout);
    (*app)->exit(first_answer < 0 ? 1 : 0);
  });
  const int status = (*app)->run();
  measure.join();
  return status;
}
