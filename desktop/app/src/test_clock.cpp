/*
 * Reads a time scale N from SWL_TEST_TIME_SCALE once and, when N is above 1, makes the program's
 * waits N times shorter. scale() caches the value and real() divides a wait by it. shorten() puts
 * both into the startup options: a loop sleep that waits the divided time, and a watch loop whose
 * clock, sleeps and sync-client time-outs all run N times faster.
 */
#include "test_clock.hpp"

#ifdef SWL_TESTING

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>

#include "swl_sync/procs.hpp"
#include "swl_sync/watch.hpp"

namespace stridewell_app::test_clock {
namespace {

namespace watch = swl_sync::watch;

constexpr unsigned kMost = 1000;

unsigned read_scale() {
  const char* text = std::getenv("SWL_TEST_TIME_SCALE");
  if (text == nullptr) return 1;
  unsigned value = 0;
  const char* end = text + std::strlen(text);
  const auto [ptr, ec] = std::from_chars(text, end, value);
  // Anything but a whole number that fills the whole text and lies in 1..kMost gives 1. For
  // example, "5x" stops parsing early, and "0" and "1001" are out of range.
  if (ec != std::errc() || ptr != end || value < 1 || value > kMost) return 1;
  return value;
}

std::optional<swl_sync::http::Millis> divided(const std::optional<swl_sync::http::Millis>& limit, unsigned n) {
  if (!limit) return std::nullopt;
  // A 5 ms limit at N=20 divides to 0, so it is raised to 1 ms instead of becoming zero; a 30000
  // ms limit gives 1500 ms.
  return std::max(swl_sync::http::Millis(1), *limit / n);
}

// The engine's loop on a clock that runs `n` times faster, its client's
// time-outs divided by `n`.
WatchLoop paced_loop(unsigned n) {
  return [n](const swl_sync::api::Client& client, swl_sync::state::State state,
             const std::filesystem::path& state_path, const std::filesystem::path& journeys,
             const watch::FolderSource& folders, StopFlag stop, SyncingFlag syncing, UnlinkedFlag unlinked,
             const watch::ReportCallback& report) {
    swl_sync::http::Timeouts timeouts = client.timeouts();
    timeouts.connect = divided(timeouts.connect, n);
    timeouts.send_body = divided(timeouts.send_body, n);
    timeouts.wait_head = divided(timeouts.wait_head, n);
    timeouts.receive_body = divided(timeouts.receive_body, n);
    timeouts.overall = divided(timeouts.overall, n);
    // The stop ends a transfer under way here too, as it does for the
    // program's own client.
    const swl_sync::api::Client quick = [&] {
      swl_sync::api::Client made =
          swl_sync::api::Client(client.base(), client.token(), timeouts).stop_when([stop] { return stop.get(); });
      if (!client.app_version()) return made;
      return std::move(made).app(*client.app_version());
    }();

    swl_sync::procs::ProcessList list;
    watch::Hooks hooks = watch::standard_hooks(quick, state, state_path, journeys, list);
    const watch::Time origin = watch::Clock::now();
    // The loop's time runs from origin at N times the real rate: 3 s of real time at N=20 reads as
    // 60 s past origin.
    hooks.now = [origin, n] { return origin + (watch::Clock::now() - origin) * n; };
    hooks.sleep = [n](watch::Clock::duration wait) { std::this_thread::sleep_for(wait / n); };
    watch::run(hooks, folders, std::move(stop), std::move(syncing), std::move(unlinked), report);
  };
}

}  // namespace

unsigned scale() {
  // A function-local static, so the environment is read only at the first call.
  static const unsigned n = read_scale();
  return n;
}

std::chrono::nanoseconds real(std::chrono::nanoseconds wait) { return wait / scale(); }

void shorten(startup::Options& options) {
  const unsigned n = scale();
  if (n == 1) return;
  options.sleep = [](std::chrono::seconds period) {
    std::this_thread::sleep_for(real(period));
    return true;
  };
  options.runner_hooks.loop = paced_loop(n);
}

}  // namespace stridewell_app::test_clock

#endif
