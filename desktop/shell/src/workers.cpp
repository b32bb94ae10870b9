#include "workers.hpp"

#include "stridewell_shell/main_thread.hpp"

namespace stridewell_shell {

WorkerPool::WorkerPool(std::size_t max_threads, std::chrono::milliseconds keep_alive)
    : max_threads_(max_threads), keep_alive_(keep_alive) {}

WorkerPool& WorkerPool::shared() {
  // 64 workers at most; an idle one ends after 10 s.
  static WorkerPool* pool = new WorkerPool(64, std::chrono::seconds(10));
  return *pool;
}

void WorkerPool::submit(std::function<void()> job) {
  std::unique_lock lock(mutex_);
  jobs_.push_back(std::move(job));
  // More queued jobs than idle workers waiting to take them: grow.
  if (jobs_.size() > idle_ && threads_ < max_threads_) {
    ++threads_;
    lock.unlock();
    spawn_detached([this] { work(); });
    return;
  }
  wake_.notify_one();
}

void WorkerPool::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    const bool got = wake_.wait_for(lock, keep_alive_, [this] { return !jobs_.empty(); });
    --idle_;
    if (!got) {
      --threads_;
      return;
    }
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    lock.lock();
  }
}

}  // namespace stridewell_shell
