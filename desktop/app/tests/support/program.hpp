#pragma once
// The real program seen from outside, for end-to-end tests and scripts: a
// process of it, its test probe on the session bus (test builds, with
// SWL_TEST_PROBE set), and its popover window on the X display.
//
//   swl_test::FakeServerProcess server(SWL_FAKE_SERVER, SWL_TEST_SERVER_PORT);  // where test builds look
//   app_test::Program program({SWL_PROGRAM}, {"SWL_TEST_PROBE=1"});
//   app_test::Probe probe;
//   ASSERT_TRUE(probe.wait_ready(20s));
//   auto reply = probe.command("status", {});   // {"ok": {...}} or {"err": "..."}

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace swl_test {
class FakeServerProcess;
}
namespace swl_tray_test {
class Item;
class Watcher;
}

namespace app_test {

// The probe of the running instance (the owner of the program's bus name).
class Probe {
 public:
  Probe();
  Probe(const Probe&) = delete;
  Probe& operator=(const Probe&) = delete;
  ~Probe();

  // The reply the page would get for the command: {"ok": value} or
  // {"err": text}; {"probe": why} when the probe could not be asked.
  nlohmann::json command(const std::string& name, const nlohmann::json& args);
  // The result of `body`, the body of an async function run in the page;
  // {"probe": why} when it could not be run.
  nlohmann::json page(const std::string& body);
  // Destroys the window `label`, as the toolkit does when it goes for good.
  bool destroy(const std::string& label);
  // Waits until the page answers `status`.
  bool wait_ready(std::chrono::milliseconds limit);

 private:
  // The method's one text answer; nullopt when the call failed.
  std::optional<std::string> call(const char* method, const std::vector<std::string>& args);
  void* bus_ = nullptr;  // GDBusConnection
};

// A process of the program (swl_test::start), ended (SIGKILL) and reaped at
// destruction if it still runs.
class Program {
 public:
  // `argv[0]` is the program; `env` adds to (or overrides) this process's
  // environment, as "NAME=value" texts.
  Program(std::vector<std::string> argv, const std::vector<std::string>& env);
  // A child this process did not start itself: one that came to it as the
  // subreaper (PR_SET_CHILD_SUBREAPER) when the program that started it
  // ended, as a program restarting itself does.
  explicit Program(pid_t adopted) : pid_(adopted) {}
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;
  ~Program();

  pid_t pid() const { return pid_; }
  bool running();
  // The exit status (128 + signal for a signal), or -1 when it did not end in time.
  int wait_exit(std::chrono::milliseconds limit);

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// The fake tray's watcher, noting when each item registered with it.
class TrayRegistrations {
 public:
  TrayRegistrations();
  TrayRegistrations(const TrayRegistrations&) = delete;
  TrayRegistrations& operator=(const TrayRegistrations&) = delete;
  ~TrayRegistrations();

  // Owns the watcher's name on the session bus; false when it can't.
  bool start();
  // When the tray item of process `pid` registered, waiting up to `limit`;
  // nullopt when it did not.
  std::optional<std::chrono::steady_clock::time_point> of(pid_t pid, std::chrono::milliseconds limit);

 private:
  struct Heard;
  std::unique_ptr<Heard> heard_;
};

// This PC linked to `server`'s account as "pc-1" of "Player#1234", with
// `install` among the picked folders: state.json and the token in the data
// folder `data`. Throws when it can't.
void link_pc(swl_test::FakeServerProcess& server, const std::filesystem::path& data,
             const std::filesystem::path& install);

// Waits up to `limit` for the one tray item `watcher` lists and for the page
// to answer the probe: the item, or what was missing.
std::expected<swl_tray_test::Item, std::string> started(Program& program, const swl_tray_test::Watcher& watcher,
                                                         Probe& probe, std::chrono::milliseconds limit);

// The first entry of the tray menu as a host shows it; empty when unreadable.
std::string tray_line(const swl_tray_test::Item& item);

// Whether the program's popover (its top-level window titled "Stridewell")
// is on screen; nullopt while it has no such window.
std::optional<bool> popover_shown(pid_t pid);
// Sends the window manager's close request (WM_DELETE_WINDOW) to it.
bool request_close(pid_t pid);

}  // namespace app_test
