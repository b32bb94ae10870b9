// swl_fake_tray: the fake tray of the tests, for test scripts and programs
// that drive another process. Speaks to the session bus of
// DBUS_SESSION_BUS_ADDRESS.
//
//   swl_fake_tray watch              own the watcher until SIGTERM/SIGINT; prints
//                                    "ready", then "registered <item>" per registration
//   swl_fake_tray items              the registered items, one a line
//   swl_fake_tray wait [N] [SECONDS] wait until exactly N items (1) are registered (10 s)
//   swl_fake_tray layout             the menu: number, name, shown text, enabled, type (tab-separated)
//   swl_fake_tray click NAME         Event(n, "clicked") for the entry of that name
//   swl_fake_tray activate X Y       a left click on the icon at (X, Y)
//   swl_fake_tray get PROPERTY       a property of the item, in GVariant text form
//   swl_fake_tray pid                the process owning the item
//
// Every command but `watch` and `items` acts on the only registered item, or on
// the one given with --item ADDRESS before the command. Entries are named by
// position, by the program's menu (kMenuNames) or by --names NAME,NAME,...
// (an empty name for a separator) given before the command. Exit status 0 on
// success, 1 on failure (with the reason on standard error), 2 on bad usage.

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "tray_host.hpp"

namespace {

using namespace std::chrono_literals;

int usage() {
  std::fprintf(stderr,
               "usage: swl_fake_tray [--item ADDRESS] [--names NAME,...] watch|items|wait [N] [SECONDS]|layout|click NAME|"
               "activate X Y|get PROPERTY|pid\n");
  return 2;
}

int failed(const std::string& why) {
  std::fprintf(stderr, "swl_fake_tray: %s\n", why.c_str());
  return 1;
}

int watch() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  // Blocked before the watcher's thread starts, so only sigwait sees them.
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  swl_tray_test::Watcher watcher;
  watcher.on_registered([](const std::string& item) {
    std::printf("registered %s\n", item.c_str());
    std::fflush(stdout);
  });
  if (auto started = watcher.start(); !started) return failed(started.error());
  std::printf("ready\n");
  std::fflush(stdout);
  int signal = 0;
  sigwait(&stop, &signal);
  watcher.stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string address;
  std::vector<std::string> names = swl_tray_test::kMenuNames;
  while (args.size() >= 2 && (args[0] == "--item" || args[0] == "--names")) {
    if (args[0] == "--item") {
      address = args[1];
    } else {
      names.clear();
      std::size_t start = 0;
      for (;;) {
        const auto comma = args[1].find(',', start);
        names.push_back(args[1].substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
    }
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.empty()) return usage();
  const std::string command = args[0];
  if (command == "watch") return watch();
  if (command == "items") {
    auto items = swl_tray_test::Item::listed();
    if (!items) return failed(items.error());
    for (const auto& item : *items) std::printf("%s\n", item.c_str());
    return 0;
  }
  if (command == "wait") {
    const std::size_t count = args.size() > 1 ? std::strtoul(args[1].c_str(), nullptr, 10) : 1;
    const double seconds = args.size() > 2 ? std::strtod(args[2].c_str(), nullptr) : 10.0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
      auto items = swl_tray_test::Item::listed();
      if (items && items->size() == count) return 0;
      if (std::chrono::steady_clock::now() >= deadline)
        return failed(items ? std::to_string(items->size()) + " items are registered" : items.error());
      std::this_thread::sleep_for(10ms);
    }
  }

  auto item = address.empty() ? swl_tray_test::Item::only(0ms, names) : swl_tray_test::Item(address, names);
  if (!item) return failed(item.error());
  if (command == "layout") {
    auto entries = item->layout();
    if (!entries) return failed(entries.error());
    std::fputs(swl_tray_test::printed(*entries).c_str(), stdout);
    return 0;
  }
  if (command == "click" && args.size() == 2) {
    auto done = item->click(args[1]);
    return done ? 0 : failed(done.error());
  }
  if (command == "activate" && args.size() == 3) {
    auto done = item->activate(std::atoi(args[1].c_str()), std::atoi(args[2].c_str()));
    return done ? 0 : failed(done.error());
  }
  if (command == "get" && args.size() == 2) {
    auto value = item->printed(args[1]);
    if (!value) return failed(value.error());
    std::printf("%s\n", value->c_str());
    return 0;
  }
  if (command == "pid") {
    auto pid = item->pid();
    if (!pid) return failed(pid.error());
    std::printf("%u\n", *pid);
    return 0;
  }
  return usage();
}
