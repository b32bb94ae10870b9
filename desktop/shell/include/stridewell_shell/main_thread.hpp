#pragma once
// Getting work onto the event-loop thread, where every GTK and WebKit call
// and every reply to the page happens, and starting threads of our own.

#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

namespace stridewell_shell {

// True on the thread that runs the event loop, while it runs.
bool is_main_thread();

// Queues `task` for the event-loop thread behind everything queued before it
// (from any thread, in order); never waits. False, and the task is dropped,
// once the event loop has ended.
bool post_to_main(std::function<void()> task);

// Runs `task` on the event-loop thread and waits for it to finish; on that
// thread it runs at once. False when the event loop ended before it ran.
// Called from another thread before the loop starts, it waits for the start.
bool run_on_main(std::function<void()> task);

// The value of `fn()` computed on the event-loop thread; nullopt when the
// loop ended before it ran.
template <class F, class R = std::invoke_result_t<F&>>
std::optional<R> call_on_main(F fn) {
  std::optional<R> result;
  run_on_main([&] { result.emplace(fn()); });
  return result;
}

// Starts `task` on a detached thread. A failure to start one ends the program
// with "failed to spawn thread" on standard error.
void spawn_detached(std::function<void()> task);

}  // namespace stridewell_shell
