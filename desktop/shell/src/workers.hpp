#pragma once
// The pool on which task commands run. Its jobs may block for long (network
// transfers, dialogs), so it grows a thread for each job that finds no idle
// one, up to a limit, and lets idle threads end after a while.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace stridewell_shell {

class WorkerPool {
 public:
  WorkerPool(std::size_t max_threads, std::chrono::milliseconds keep_alive);
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs `job` on a worker; jobs beyond the limit wait for a free one.
  void submit(std::function<void()> job);

  // The pool of the process: its threads are detached and use it until the
  // process ends, so it is never destroyed.
  static WorkerPool& shared();

 private:
  void work();

  const std::size_t max_threads_;
  const std::chrono::milliseconds keep_alive_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
};

}  // namespace stridewell_shell
