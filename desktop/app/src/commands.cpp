#include "stridewell_app/commands.hpp"

#include <sys/utsname.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "stridewell_app/account.hpp"
#include "stridewell_app/addons.hpp"
#include "stridewell_app/appimage.hpp"
#include "stridewell_app/update.hpp"
#include "stridewell_app/window.hpp"
#include "stridewell_config/config.hpp"
#include "stridewell_shell/autostart.hpp"
#include "stridewell_shell/dialogs.hpp"
#include "stridewell_shell/main_thread.hpp"
#include "stridewell_shell/opener.hpp"
#include "swl_sync/api.hpp"
#include "swl_sync/json.hpp"
#include "swl_sync/state.hpp"
#include "swl_sync/text.hpp"

namespace stridewell_app {

namespace json = swl_sync::json;
using stridewell_shell::Answer;
using stridewell_shell::App;
using stridewell_shell::ArgType;
using stridewell_shell::Args;
using stridewell_shell::Json;

namespace {

// The longest PC name a link registers, in characters.
constexpr std::size_t kMaxNameChars = 40;

// The first `count` characters of UTF-8 `text` (all of it when shorter).
std::string_view first_chars(std::string_view text, std::size_t count) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A character starts at every byte that is not a continuation byte.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (chars == count) return text.substr(0, i);
      ++chars;
    }
  }
  return text;
}

// A server command's answer for the page: the server's JSON as it came.
Answer from_server(const account::Answer& answer) {
  if (!answer) return std::unexpected(answer.error());
  return Json::of(*answer);
}

Answer done(const std::expected<void, std::string>& outcome) {
  if (!outcome) return std::unexpected(outcome.error());
  return Json::null();
}

// Opens a page in the player's browser: from inside an AppImage through a
// cleaned environment, otherwise through the shell; a failure is ignored.
void open_in_browser(const std::string& address) {
  if (appimage::open_outside(address)) return;
  (void)stridewell_shell::open_url(address);
}

}  // namespace

bool with_runner(App& app, RunnerAction action) {
  App* handle = &app;
  auto body = [handle, action = std::move(action)] {
    commands::run_action(handle->state<SharedRunner>(), handle->state<Notifier>(), action);
  };
  if (stridewell_shell::is_main_thread()) {
    // On the event-loop thread a thread that can't be started ends the program.
    stridewell_shell::spawn_detached(std::move(body));
    return true;
  }
  try {
    std::thread(std::move(body)).detach();
    return true;
  } catch (const std::system_error&) {
    std::fprintf(stderr, "failed to spawn thread\n");
    return false;
  }
}

namespace commands {

void run_action(SharedRunner& runner, const Notifier& notifier, const RunnerAction& action) {
  std::expected<void, std::string> outcome;
  {
    const std::lock_guard lock(runner.mutex);
    outcome = action(runner.runner);
  }
  // Published after the Runner mutex is free: the Notifier's locks come after
  // it, and nothing here needs it any more.
  if (!outcome) notifier.update([&](Status& s) { s.problems = {outcome.error()}; });
}

std::expected<void, std::string> restart_stopped(Runner& runner) {
  if (runner.watcher_idle() && !runner.unlinked().get()) runner.start();
  return {};
}

std::string pc_name(std::optional<std::string_view> host) {
  if (!host) return "This PC";
  std::string_view name = *host;
  while (name.ends_with(".local")) name.remove_suffix(6);
  if (name.empty()) return "This PC";
  return std::string(name);
}

std::string host_name() {
  struct utsname system {};
  if (uname(&system) != 0) return pc_name(std::nullopt);
  // The page shows the name and the server stores it: it must be UTF-8.
  return pc_name(swl_sync::text::lossy_utf8(system.nodename));
}

std::string link_name(std::string_view name) {
  const std::string_view trimmed = swl_sync::text::trim(name);
  if (trimmed.empty()) return host_name();
  return std::string(first_chars(trimmed, kMaxNameChars));
}

void link_attempt(const LinkHost& host, std::string_view name) {
  Links& links = *host.links;
  const std::uint64_t attempt = links.begin();
  const auto still_current = [&links, attempt] { return links.current(attempt); };
  const std::string pc = link_name(name);

  std::expected<swl_sync::api::LinkResponse, swl_sync::api::ApiError> outcome;
  {
    const swl_sync::api::Client client(host.base, std::nullopt);
    const auto show = [&](const std::string& code, const std::string& address) {
      // A replaced attempt neither shows its code nor opens its page.
      if (!still_current()) return;
      host.notifier.update([&](Status& s) {
        s.link_code = code;
        s.link_url = address;
        s.problems.clear();
      });
      host.open(address);
    };
    outcome = swl_sync::link::link(client, pc, show, host.sleep, still_current);
  }

  // A replaced attempt ends here, whatever its outcome.
  if (!still_current()) return;
  if (!outcome) {
    const std::string why = "Linking didn't finish: " + outcome.error().display();
    host.notifier.update([&](Status& s) {
      s.link_code.reset();
      s.link_url.reset();
      s.problems = {why};
    });
    return;
  }
  host.commit([response = std::move(*outcome), links = host.links, attempt](Runner& runner) {
    return runner.linked(response, [links, attempt] { return links->current(attempt); });
  });
}

void link(App& app, std::string_view name) { link_attempt(link_host(app), name); }

void pick_folder(App& app) {
  std::optional<std::filesystem::path> start;
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') start = home;
  const auto choice = window::holding(
      app, [&] { return stridewell_shell::dialogs::pick_folder("Pick your World of Warcraft folder", start); });
  // Cancelled, or a place that is no local folder: nothing to do.
  auto folder = stridewell_shell::dialogs::local_path(choice);
  if (!folder) return;
  with_runner(app, [folder = std::move(*folder)](Runner& runner) { return runner.add_folder(folder); });
}

std::expected<void, std::string> set_starts_at_login(bool on) {
  const auto entry = stridewell_shell::autostart::current(stridewell_config::kProductName);
  if (!on) return stridewell_shell::autostart::disable(entry);
  // An entry that can't name the AppImage file would start nothing at the
  // next login: the entry stays as it is, and the player learns why.
  if (auto possible = appimage::can_start_at_login(); !possible) return possible;
  if (auto enabled = stridewell_shell::autostart::enable(entry); !enabled) return enabled;
  // The entry now starts this executable; inside an AppImage it must start
  // the AppImage file instead. A failed repair is not the player's business.
  (void)appimage::fix_autostart(stridewell_config::kProductName);
  return {};
}

LinkHost link_host(App& app) {
  return LinkHost{
      .base = std::string(stridewell_config::sync_server()),
      .notifier = app.state<Notifier>(),
      .links = &app.state<Links>(),
      .open = open_in_browser,
      .sleep = swl_sync::link::sleep_seconds,
      .commit = [&app](RunnerAction action) { with_runner(app, std::move(action)); },
  };
}

stridewell_shell::CommandTable table() {
  stridewell_shell::CommandTable t;
  // At once, on the event-loop thread: local work only, and no lock but the
  // Status mutex (Notifier::get).
  t.now("status", {}, [](App& app, const Args&) -> Answer {
    return Json{status::json_text(app.state<Notifier>().get())};
  });
  t.now("host_name", {}, [](App&, const Args&) -> Answer { return Json::of(json::Value(host_name())); });

  // On a short-lived thread of their own, answered null at once; what they
  // achieve reaches the page as `status` events.
  t.thread("link", {{"name", ArgType::Text}}, [](App& app, const Args& args) { link(app, args.text("name")); });
  t.thread("unlink", {}, [](App& app, const Args&) {
    run_action(app.state<SharedRunner>(), app.state<Notifier>(), [](Runner& runner) { return runner.unlink(); });
  });
  t.thread("set_paused", {{"paused", ArgType::Boolean}}, [](App& app, const Args& args) {
    const bool paused = args.boolean("paused");
    run_action(app.state<SharedRunner>(), app.state<Notifier>(), [paused](Runner& runner) {
      runner.set_paused(paused);
      return std::expected<void, std::string>{};
    });
  });

  t.thread("pick_folder", {}, [](App& app, const Args&) { pick_folder(app); });

  t.now("set_starts_at_login", {{"on", ArgType::Boolean}},
        [](App&, const Args& args) { return done(set_starts_at_login(args.boolean("on"))); });
  t.now("delete_account", {}, [](App&, const Args&) {
    return done(account::delete_account(stridewell_config::sync_server()));
  });
  t.now("install_update", {}, [](App& app, const Args&) { return update::install_update(app); });

  // Tasks on the shell's workers, where they may block on the network, a
  // dialog or a file; answered when they end.
  t.task("check_update", {}, [](App& app, const Args&) { return update::check_update(app); });
  t.task("install_addon", {{"path", ArgType::Text}}, [](App& app, const Args& args) {
    return done(addons::install_addon(app.state<Addons>(), app.state<Notifier>(), swl_sync::state::data_dir(),
                                      args.text("path")));
  });
  t.task("update_addon", {{"path", ArgType::Text}}, [](App& app, const Args& args) -> Answer {
    addons::update_addon(app.state<Addons>(), app.state<Notifier>(), swl_sync::state::data_dir(), args.text("path"));
    return Json::null();
  });
  t.task("set_addon_updates", {{"on", ArgType::Boolean}}, [](App& app, const Args& args) {
    return done(addons::set_addon_updates(app.state<Addons>(), app.state<Notifier>(), swl_sync::state::data_dir(),
                                          args.boolean("on")));
  });
  t.task("characters", {}, [](App& app, const Args&) { return from_server(account::characters(app.state<Account>())); });
  t.task("versions", {{"id", ArgType::Int64}}, [](App& app, const Args& args) {
    return from_server(account::versions(app.state<Account>(), args.int64("id")));
  });
  t.task("restore", {{"id", ArgType::Int64}, {"version", ArgType::Int64}}, [](App& app, const Args& args) {
    return from_server(account::restore(app.state<Account>(), args.int64("id"), args.int64("version")));
  });
  t.task("remove_character", {{"id", ArgType::Int64}}, [](App& app, const Args& args) {
    return from_server(account::remove_character(app.state<Account>(), args.int64("id")));
  });
  t.task("devices", {}, [](App& app, const Args&) { return from_server(account::devices(app.state<Account>())); });
  t.task("rename_device", {{"id", ArgType::Text}, {"name", ArgType::Text}}, [](App& app, const Args& args) {
    return from_server(account::rename_device(app.state<Account>(), args.text("id"), args.text("name")));
  });
  t.task("unlink_device", {{"id", ArgType::Text}}, [](App& app, const Args& args) {
    return from_server(account::unlink_device(app.state<Account>(), args.text("id")));
  });
  t.task("export_data", {}, [](App& app, const Args&) -> Answer {
    const auto hold = [&app](const account::Dialog& dialog) { return window::holding(app, dialog); };
    auto saved = account::export_data(app.state<Account>(), hold);
    if (!saved) return std::unexpected(saved.error());
    return Json::of(json::Value(*saved));
  });
  return t;
}

}  // namespace commands

}  // namespace stridewell_app
