#include "stridewell_app/runner.hpp"

#include <mutex>
#include <utility>

namespace stridewell_app {

// ---- Notifier -------------------------------------------------------------------

struct Notifier::Shared {
  std::mutex gate;  // held across a whole update, so publications leave in order
  std::mutex current_mutex;
  Status current;
  Callback callback;
  Clock clock;
};

Notifier::Notifier(Callback callback) : Notifier(std::move(callback), [] { return std::chrono::system_clock::now(); }) {}

Notifier::Notifier(Callback callback, Clock clock) : shared_(std::make_shared<Shared>()) {
  shared_->callback = std::move(callback);
  shared_->clock = std::move(clock);
}

void Notifier::update(const std::function<void(Status&)>& change) const {
  const std::lock_guard gate(shared_->gate);
  Status copy;
  {
    const std::lock_guard lock(shared_->current_mutex);
    change(shared_->current);
    status::refresh(shared_->current, now());
    copy = shared_->current;
  }
  // The callback may wait for the event-loop thread, which reads the status
  // through `get`: the Status mutex is free by now.
  if (shared_->callback) shared_->callback(copy);
}

Status Notifier::get() const {
  const std::lock_guard lock(shared_->current_mutex);
  return shared_->current;
}

std::uint64_t Notifier::now() const { return status::epoch_seconds(shared_->clock()); }

}  // namespace stridewell_app
