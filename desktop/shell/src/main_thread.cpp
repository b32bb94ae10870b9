#include "stridewell_shell/main_thread.hpp"

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include <glib.h>

#include "main_queue.hpp"

namespace stridewell_shell {
namespace {

struct Queue {
  std::mutex mutex;
  std::deque<std::function<void()>> tasks;
  bool scheduled = false;
  bool closed = false;
};

Queue& queue() {
  // Lives for the whole process: threads may post until the very end.
  static Queue* q = new Queue;
  return *q;
}

gboolean drain(gpointer) {
  Queue& q = queue();
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(q.mutex);
    batch.swap(q.tasks);
    q.scheduled = false;
  }
  // Tasks posted while these run go into the next batch, after this one.
  for (auto& task : batch) task();
  return G_SOURCE_REMOVE;
}

}  // namespace

namespace main_queue {

void open() {
  std::lock_guard lock(queue().mutex);
  queue().closed = false;
}

void close() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(queue().mutex);
    queue().closed = true;
    dropped.swap(queue().tasks);
  }
  // Destroyed outside the lock: a waiter's promise breaks here.
}

}  // namespace main_queue

bool is_main_thread() { return g_main_context_is_owner(g_main_context_default()) != FALSE; }

bool post_to_main(std::function<void()> task) {
  Queue& q = queue();
  std::lock_guard lock(q.mutex);
  if (q.closed) return false;
  q.tasks.push_back(std::move(task));
  if (!q.scheduled) {
    q.scheduled = true;
    // An idle source rather than g_main_context_invoke: invoke runs at once
    // when called on the loop's thread, which would jump the queue.
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, drain, nullptr, nullptr);
    g_source_attach(source, g_main_context_default());
    g_source_unref(source);
  }
  return true;
}

bool run_on_main(std::function<void()> task) {
  if (is_main_thread()) {
    task();
    return true;
  }
  // Only the queued task holds the promise, so dropping the task breaks it.
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  if (!post_to_main([task = std::move(task), done = std::move(done)] {
        task();
        done->set_value();
      }))
    return false;
  try {
    finished.get();
    return true;
  } catch (const std::future_error&) {
    return false;
  }
}

void spawn_detached(std::function<void()> task) {
  try {
    std::thread(std::move(task)).detach();
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "failed to spawn thread: %s\n", e.what());
    std::abort();
  }
}

}  // namespace stridewell_shell
