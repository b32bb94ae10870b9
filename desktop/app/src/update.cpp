#include "stridewell_app/update.hpp"

#include <mutex>
#include <thread>
#include <utility>
#include <variant>

#include "stridewell_config/config.hpp"
#include "stridewell_shell/main_thread.hpp"
#include "stridewell_shell/process.hpp"
#include "swl_sync/json.hpp"
#include "test_clock.hpp"

namespace stridewell_app::update {

std::atomic<bool> UPDATING{false};
std::atomic<bool> RESTART_NOW{false};

namespace {

using stridewell_shell::Release;
using stridewell_shell::Updater;

struct Found {
  Updater updater;
  std::optional<Release> release;
};

std::expected<Found, std::string> find(const stridewell_shell::AppConfig& config) {
  auto updater = Updater::create(config);
  if (!updater) return std::unexpected(std::move(updater.error()));
  auto release = updater->check();
  if (!release) return std::unexpected(std::move(release.error()));
  return Found{std::move(*updater), std::move(*release)};
}

// Every publish goes through the Notifier, so it also refreshes the derived
// texts and reaches the tray and the page even when `update` is unchanged.
void publish(const Notifier& notifier, const std::function<void(UpdateState&)>& change) {
  notifier.update([&change](Status& status) { change(status.update); });
}

void failed_becomes_none(UpdateState& update) {
  if (std::holds_alternative<update_state::Failed>(update)) update = update_state::None{};
}

// A run that fails leaves neither flag behind: the next run starts afresh
// from its check, and an old restart request doesn't skip its idle wait.
void end_failed_run() {
  UPDATING = false;
  RESTART_NOW = false;
}

std::unexpected<std::string> failed(const Host& host, std::string why) {
  end_failed_run();
  publish(host.notifier, [&why](UpdateState& update) { update = update_state::Failed{why}; });
  return std::unexpected(std::move(why));
}

bool idle(const Host& host) {
  const bool visible = host.popover_visible();
  // The status is read only while nothing syncs.
  return !host.busy.syncing() && !host.notifier.get().link_code && !visible;
}

std::expected<void, std::string> install_when_idle(const Host& host, const Updater& updater, const Release& release) {
  auto build = updater.download(release);
  if (!build) return failed(host, std::move(build.error()));

  publish(host.notifier, [&release](UpdateState& update) { update = update_state::Ready{release.version}; });

  while (!RESTART_NOW && !idle(host)) host.sleep(kIdleStep);

  std::unique_lock lock(host.runner->mutex);
  host.runner->runner.stop_watcher();
  auto installed = updater.install(release, *build);
  build = std::string();  // the build is no longer needed in memory
  if (installed) {
    auto restarted = host.restart();
    if (restarted) return {};
    installed = std::unexpected("the new version is installed but couldn't be started: " + restarted.error());
  }
  // Syncing goes on in the running version; a failure of this start shows in
  // the status on its own.
  host.runner->runner.start();
  lock.unlock();
  return failed(host, std::move(installed.error()));
}

void sleep_for(std::chrono::milliseconds duration) {
#ifdef SWL_TESTING
  std::this_thread::sleep_for(test_clock::real(duration));
#else
  std::this_thread::sleep_for(duration);
#endif
}

}  // namespace

Host host(stridewell_shell::App& app) {
  auto popover_visible = [&app] {
    const auto window = app.window(stridewell_config::kMainWindow);
    return window && window->is_visible();
  };
  auto restart_and_hold = [&app]() -> std::expected<void, std::string> {
    auto restarted = stridewell_shell::process::restart(app);
    if (!restarted) return restarted;
    // The process ends once the shell's event loop has returned; until then
    // this thread keeps the Runner mutex, so nothing syncs in the old version.
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  };
  return Host{app.context().config,
              app.state<Notifier>(),
              app.state<Busy>(),
              &app.state<SharedRunner>(),
              std::move(popover_visible),
              std::move(restart_and_hold),
              sleep_for};
}

std::expected<std::optional<Release>, std::string> check(const stridewell_shell::AppConfig& config) {
  auto found = find(config);
  if (!found) return std::unexpected(std::move(found.error()));
  return std::move(found->release);
}

std::expected<void, std::string> run(const Host& host) {
  if (UPDATING.exchange(true)) return {};

  auto found = find(host.config);
  if (!found) {
    end_failed_run();
    publish(host.notifier, [](UpdateState&) {});
    return std::unexpected(std::move(found.error()));
  }
  if (!found->release) {
    UPDATING = false;  // a restart request stays for the next run
    publish(host.notifier, failed_becomes_none);
    return {};
  }
  return install_when_idle(host, found->updater, *found->release);
}

std::expected<void, std::string> run(stridewell_shell::App& app) { return run(host(app)); }

void restart_now(Host host) {
  RESTART_NOW = true;
  stridewell_shell::spawn_detached([host = std::move(host)] { (void)run(host); });
}

void restart_now(stridewell_shell::App& app) { restart_now(host(app)); }

stridewell_shell::Answer check_update(const Host& host) {
  auto found = check(host.config);
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) {
    publish(host.notifier, failed_becomes_none);
    return stridewell_shell::Json::null();
  }
  // The run makes a check of its own, and ends at once when one is under way.
  stridewell_shell::spawn_detached([host] { (void)run(host); });
  return stridewell_shell::Json::of(swl_sync::json::Value((*found)->version));
}

stridewell_shell::Answer check_update(stridewell_shell::App& app) { return check_update(host(app)); }

stridewell_shell::Answer install_update(stridewell_shell::App& app) {
  restart_now(app);
  return stridewell_shell::Json::null();
}

}  // namespace stridewell_app::update
