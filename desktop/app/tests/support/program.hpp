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
//   probe.fill("This PC's name", "Desk");       // the player types into the page
//   probe.click("Link this PC");                // and clicks its button
//   probe.wait_for_text("Your code:", 20s);      // and reads it
//
// Test builds shorten the program's waits when started with
// SWL_TEST_TIME_SCALE=N (desktop/app/src/test_clock.hpp).

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "x_windows.hpp"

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
  // The process that owns the program's bus name; nullopt while none does.
  std::optional<pid_t> owner();
  // Whether that process serves the probe at all.
  bool served();

  // The page as the player reads it (its body's innerText); empty when it
  // could not be read.
  std::string text();
  // Whether the page's text holds `needle`, waiting up to `limit`.
  bool wait_for_text(const std::string& needle, std::chrono::milliseconds limit);
  // Clicks, as a DOM click, the button (tab, switch) whose text or
  // aria-label, trimmed, is `label`; with `near`, the one of those closest
  // to an element whose text holds `near` (a row's "Unlink" by the row's
  // name). False when there is none.
  bool click(const std::string& label, const std::optional<std::string>& near = std::nullopt);
  // Puts `text` into the field whose aria-label or <label> text is `label`,
  // replacing its value, with the input event a typing player causes. False
  // when there is none.
  bool fill(const std::string& label, const std::string& text);

  // Answers the program's file dialogs from now on with `answers` in order
  // ([{"path": p}, {"address": a}, {"cancel": true}]); cancels once they
  // run out.
  bool script_dialogs(const nlohmann::json& answers);
  // The dialogs the program asked for since then: [{"kind": "save",
  // "suggestedName"}, {"kind": "folder", "title", "startFolder"}]; null when
  // the probe could not be asked.
  nlohmann::json dialogs();

 private:
  // The method's one text answer (empty for a method that answers nothing);
  // nullopt when the call failed.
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
  // Ends it with SIGKILL (stopped or not) and reaps it: its exit status.
  int kill();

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

// What the game's Lua (the real lua5.1) writes of `expression` after
// loading `file`, such as the inbox addon's data.lua; empty when it fails.
std::string lua(const std::filesystem::path& file, const std::string& expression);

// Whether the program's popover (its top-level window titled "Stridewell")
// is on screen; nullopt while it has no such window.
std::optional<bool> popover_shown(pid_t pid);
// Sends the window manager's close request (WM_DELETE_WINDOW) to it.
bool request_close(pid_t pid);
// Its WM_CLASS; nullopt while it has no such window.
std::optional<swl_x_test::WindowClass> popover_class(pid_t pid);

}  // namespace app_test
