/*
 * Implements the outside view of the program that the end-to-end tests use. Probe opens a
 * session-bus connection of its own and makes every probe call synchronously against the program's
 * TestProbe object, passing strings and reading back one string. command and page parse that
 * string as JSON and turn failures into {"probe": why}; text, click and fill are page scripts
 * built on page. Program caches the exit status once it has reaped the process, so later waits,
 * kill and the destructor return it without signalling or waiting again. TrayRegistrations stamps
 * each tray item that registers with the time it was heard, under a mutex, and wakes whoever waits
 * in of.
 */
#include "program.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include <gio/gio.h>

#include "fake_server_process.hpp"
#include "process.hpp"
#include "runner_fixture.hpp"
#include "swl_sync/state.hpp"
#include "tray_host.hpp"
#include "x_windows.hpp"

namespace app_test {

namespace {

using nlohmann::json;

constexpr const char* kBusName = "app.stridewell.desktop";
constexpr const char* kProbePath = "/app/stridewell/desktop/TestProbe";
constexpr const char* kProbeInterface = "app.stridewell.desktop.TestProbe";
// The popover's title, by which the window is found on the display.
constexpr const char* kWindowTitle = "Stridewell";

// The {"probe": why} shape that command and page answer when the probe itself failed, as opposed
// to the program's own {"err": ...}.
json probe_failure(const std::string& why) { return {{"probe", why}}; }

// A nullopt from call means the D-Bus call failed. Text that does not parse also becomes a failure
// that carries the text. An empty answer, which call gives when the reply held no string, is not
// JSON and ends up here too.
json parsed(const std::optional<std::string>& text, const std::string& what) {
  if (!text) return probe_failure(what + " could not be asked");
  try {
    return json::parse(*text);
  } catch (const std::exception& e) {
    return probe_failure(what + " answered no JSON: " + *text);
  }
}

}  // namespace

// ---- Probe --------------------------------------------------------------------------

Probe::Probe() {
  // A connection of the test's own: the calls wait on it, not on a shared one.
  GError* error = nullptr;
  // If the session bus address can't be found, bus_ stays null and every later call answers
  // nullopt or false.
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (address != nullptr) {
    // MESSAGE_BUS_CONNECTION makes the connection register with the bus daemon so it can call
    // named peers; on failure this returns null and bus_ stays null.
    bus_ = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(address);
  }
  // An error from either step is dropped; a failure shows only as a null bus_.
  g_clear_error(&error);
}

// The connection was created here rather than shared, so this is its only reference to release.
Probe::~Probe() {
  if (bus_ != nullptr) g_object_unref(static_cast<GDBusConnection*>(bus_));
}

// The parameter tuple carries at most two strings: none gives no parameters, one gives (s), two
// give (ss).
std::optional<std::string> Probe::call(const char* method, const std::vector<std::string>& args) {
  if (bus_ == nullptr) return std::nullopt;
  GVariant* parameters = args.empty()       ? nullptr
                         : args.size() == 1 ? g_variant_new("(s)", args[0].c_str())
                                            : g_variant_new("(ss)", args[0].c_str(), args[1].c_str());
  GError* error = nullptr;
  // Waits up to 60 s. NO_AUTO_START makes the call fail when no process owns the name, rather than
  // have the bus start one. With no expected reply type, any reply is taken and checked below.
  GVariant* result = g_dbus_connection_call_sync(static_cast<GDBusConnection*>(bus_), kBusName, kProbePath,
                                                 kProbeInterface, method, parameters, nullptr,
                                                 G_DBUS_CALL_FLAGS_NO_AUTO_START, 60000, nullptr, &error);
  // Any D-Bus error, such as no owner or an unknown method, becomes nullopt.
  if (result == nullptr) {
    g_clear_error(&error);
    return std::nullopt;
  }
  std::string text;
  // A reply that is not exactly one string gives empty text, yet still counts as success, which is
  // all destroy and script_dialogs check.
  if (g_variant_is_of_type(result, G_VARIANT_TYPE("(s)"))) {
    const char* value = nullptr;
    // "&s" borrows the string from result, so it is copied into text before the unref below.
    g_variant_get(result, "(&s)", &value);
    text = value;
  }
  g_variant_unref(result);
  return text;
}

// The arguments travel as a JSON text in the second string: command("status", {}) sends ("status",
// "{}").
json Probe::command(const std::string& name, const json& args) {
  return parsed(call("Command", {name, args.dump()}), "the command " + name);
}

json Probe::page(const std::string& body) { return parsed(call("Page", {body}), "the page"); }

bool Probe::destroy(const std::string& label) { return call("Destroy", {label}).has_value(); }

// Ready only once a status reply holds "ok"; an "err" or "probe" answer counts as not yet.
bool Probe::wait_ready(std::chrono::milliseconds limit) {
  return swl_test::eventually([&] { return command("status", json::object()).contains("ok"); }, limit);
}

// Asks the bus daemon for the process ID of the name's owner. When nobody owns the name, the call
// fails and this answers nullopt.
std::optional<pid_t> Probe::owner() {
  if (bus_ == nullptr) return std::nullopt;
  GVariant* result = g_dbus_connection_call_sync(
      static_cast<GDBusConnection*>(bus_), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "GetConnectionUnixProcessID", g_variant_new("(s)", kBusName), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
      10000, nullptr, nullptr);
  if (result == nullptr) return std::nullopt;
  guint32 pid = 0;
  g_variant_get(result, "(u)", &pid);
  g_variant_unref(result);
  return static_cast<pid_t>(pid);
}

// Introspects the probe's object path on the name's owner and looks for the probe interface's name
// in the returned XML.
bool Probe::served() {
  if (bus_ == nullptr) return false;
  GVariant* result = g_dbus_connection_call_sync(
      static_cast<GDBusConnection*>(bus_), kBusName, kProbePath, "org.freedesktop.DBus.Introspectable", "Introspect",
      nullptr, G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 10000, nullptr, nullptr);
  if (result == nullptr) return false;
  const char* xml = nullptr;
  g_variant_get(result, "(&s)", &xml);
  const bool found = std::string(xml).find(kProbeInterface) != std::string::npos;
  g_variant_unref(result);
  return found;
}

// Any non-string answer, including a {"probe": ...} failure, reads as empty text.
std::string Probe::text() {
  const json answer = page("return document.body.innerText;");
  return answer.is_string() ? answer.get<std::string>() : std::string();
}

bool Probe::wait_for_text(const std::string& needle, std::chrono::milliseconds limit) {
  return swl_test::eventually([&] { return text().find(needle) != std::string::npos; }, limit);
}

// label and near are embedded as JSON string literals, so quotes in them stay text. Without near,
// the first match in document order wins. With near, each candidate climbs its ancestors (the
// candidate itself at depth 0) to the first one whose text holds near, and the smallest depth
// wins; a tie keeps the earlier candidate. For example, with "Unlink" buttons in rows "Desk" and
// "Laptop", near "Desk" reaches the Desk row at depth 1 but the shared list only at depth 2, so it
// picks Desk's button.
bool Probe::click(const std::string& label, const std::optional<std::string>& near) {
  // The candidates by their name; with `near`, the one whose nearest
  // ancestor holding that text is closest to it.
  const std::string script = "const label = " + json(label).dump() + ";\n" +
                             "const near = " + (near ? json(*near).dump() : std::string("null")) + ";\n" + R"js(
    const named = (e) => (e.getAttribute('aria-label') || e.textContent || '').trim() === label;
    const candidates = [...document.querySelectorAll('button, [role=tab], [role=switch]')].filter(named);
    let best = null;
    let bestDepth = Infinity;
    for (const candidate of candidates) {
      if (near === null) { best = candidate; break; }
      let depth = 0;
      for (let e = candidate; e !== null; e = e.parentElement, ++depth) {
        if ((e.textContent || '').includes(near)) {
          if (depth < bestDepth) { best = candidate; bestDepth = depth; }
          break;
        }
      }
    }
    if (best === null) return false;
    best.click();
    return true;)js";
  // A failure object or a false result both compare unequal to true.
  return page(script) == json(true);
}

// The first field in document order whose aria-label matches, or whose enclosing label's trimmed
// text does, is taken.
bool Probe::fill(const std::string& label, const std::string& text) {
  // React keeps its own copy of a field's value: the value is set through the
  // element's own setter, then the input event tells React about it.
  const std::string script = "const label = " + json(label).dump() + ";\n" + "const text = " + json(text).dump() +
                             ";\n" + R"js(
    const labelled = (f) => f.getAttribute('aria-label') === label ||
        (f.closest('label') !== null && f.closest('label').textContent.trim() === label);
    const field = [...document.querySelectorAll('input, textarea')].find(labelled);
    if (field === undefined) return false;
    field.focus();
    Object.getOwnPropertyDescriptor(Object.getPrototypeOf(field), 'value').set.call(field, text);
    field.dispatchEvent(new Event('input', { bubbles: true }));
    return true;)js";
  // Likewise true only when the script itself returned true.
  return page(script) == json(true);
}

// Success means only that the call was answered.
bool Probe::script_dialogs(const json& answers) { return call("ScriptDialogs", {answers.dump()}).has_value(); }

// The call failing gives null. Parsing with allow_exceptions off gives a discarded value instead
// of throwing on a bad answer.
json Probe::dialogs() {
  const auto text = call("Dialogs", {});
  if (!text) return nullptr;
  return json::parse(*text, nullptr, false);
}

// ---- Program --------------------------------------------------------------------------

Program::Program(std::vector<std::string> argv, const std::vector<std::string>& env)
    : pid_(swl_test::start(argv, env)) {}

// SIGKILL, then a wait with no time limit, so the destructor returns only once the process is
// reaped. A known status means it was already reaped, and its pid may no longer be ours to signal.
Program::~Program() {
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
}

// A zero-length wait only polls; -1 means it still runs. The status is kept because a reaped
// process cannot be waited for again.
bool Program::running() {
  if (pid_ <= 0 || status_) return false;
  const int status = swl_test::wait_exit(pid_, std::chrono::milliseconds(0));
  if (status != -1) status_ = status;
  return !status_;
}

// Once the status is known, no signal is sent and the cached status is returned. If the process is
// not reaped within 30 s, the answer is -1.
int Program::kill() {
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    const int status = swl_test::wait_exit(pid_, std::chrono::seconds(30));
    if (status != -1) status_ = status;
  }
  return status_.value_or(-1);
}

// Each call with an unknown status waits again up to limit; a -1 leaves a later call free to try
// again.
int Program::wait_exit(std::chrono::milliseconds limit) {
  if (pid_ > 0 && !status_) {
    const int status = swl_test::wait_exit(pid_, limit);
    if (status != -1) status_ = status;
  }
  return status_.value_or(-1);
}

// ---- TrayRegistrations ----------------------------------------------------------------

struct TrayRegistrations::Heard {
  // Heard sits behind a unique_ptr so the callback's raw pointer to it stays valid for the
  // object's whole life.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> items;
  // Declared after the fields its callback writes.
  swl_tray_test::Watcher watcher;
};

TrayRegistrations::TrayRegistrations() : heard_(std::make_unique<Heard>()) {
  // The item is recorded under the lock, and waiters are woken after it is released.
  heard_->watcher.on_registered([heard = heard_.get()](const std::string& item) {
    {
      const std::lock_guard lock(heard->mutex);
      heard->items.emplace_back(item, std::chrono::steady_clock::now());
    }
    heard->changed.notify_all();
  });
}

TrayRegistrations::~TrayRegistrations() = default;

bool TrayRegistrations::start() { return heard_->watcher.start().has_value(); }

std::optional<std::chrono::steady_clock::time_point> TrayRegistrations::of(pid_t pid,
                                                                         std::chrono::milliseconds limit) {
  // Process 4321 is expected to register as
  // "org.kde.StatusNotifierItem-4321-1/StatusNotifierItem".
  const std::string item = "org.kde.StatusNotifierItem-" + std::to_string(pid) + "-1/StatusNotifierItem";
  std::optional<std::chrono::steady_clock::time_point> at;
  std::unique_lock lock(heard_->mutex);
  // The predicate is checked before the first wait, so an item heard earlier answers at once. When
  // a name is heard more than once, the last time wins.
  heard_->changed.wait_for(lock, limit, [&] {
    for (const auto& [name, when] : heard_->items)
      if (name == item) at = when;
    return at.has_value();
  });
  return at;
}

// ---- the home ---------------------------------------------------------------------------

void link_pc(swl_test::FakeServerProcess& server, const std::filesystem::path& data,
             const std::filesystem::path& install) {
  // A reply whose "token" is not a string throws on this conversion.
  const std::string token = server.call({{"cmd", "add_device"}, {"name", "Desk"}})["token"];
  if (!save_link(linked_pc_state({install}), data, token))
    throw std::runtime_error("cannot write the linked state to " + data.string());
}

// The three steps run in order: wait for a tray item, take the only one within 1 s, then wait for
// the page. Each wait may use the whole limit. The failure text tells whether the program still
// runs.
std::expected<swl_tray_test::Item, std::string> started(Program& program, const swl_tray_test::Watcher& watcher,
                                                         Probe& probe, std::chrono::milliseconds limit) {
  if (!watcher.wait_for_items(1, limit))
    return std::unexpected(std::string("no tray item registered; the program ") +
                           (program.running() ? "runs" : "ended"));
  auto item = swl_tray_test::Item::only(std::chrono::seconds(1));
  if (!item) return std::unexpected(item.error());
  if (!probe.wait_ready(limit)) return std::unexpected(std::string("the page never answered"));
  return *item;
}

std::string tray_line(const swl_tray_test::Item& item) {
  auto entries = item.layout();
  // A layout that can't be read and an empty menu both give empty text.
  if (!entries || entries->empty()) return {};
  return entries->front().shown;
}

std::string lua(const std::filesystem::path& file, const std::string& expression) {
  const auto finished =
      swl_test::run_collecting({"lua5.1", "-e", "dofile(" + json(file.string()).dump() + ") io.write(" + expression + ")"});
  return finished.status == 0 ? finished.out : std::string();
}

// ---- the popover on the X display ------------------------------------------------------

std::optional<bool> popover_shown(pid_t pid) { return swl_x_test::window_shown(pid, kWindowTitle); }

// Like popover_shown and popover_class, finds the window by the process and the title.
bool request_close(pid_t pid) { return swl_x_test::request_close(pid, kWindowTitle); }

std::optional<swl_x_test::WindowClass> popover_class(pid_t pid) { return swl_x_test::window_class(pid, kWindowTitle); }

}  // namespace app_test
