#pragma once
// The syncing of this PC: the Notifier that owns the live Status.
//
// Lock order: the Notifier's gate, then its Status mutex.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "stridewell_app/status.hpp"
#include "swl_sync/watch.hpp"

namespace stridewell_app {

using swl_sync::watch::StopFlag;
using swl_sync::watch::SyncingFlag;
using swl_sync::watch::UnlinkedFlag;

// Holds the live Status and publishes every change. Copies share the status,
// the gate and the callback.
class Notifier {
 public:
  // Publishes a new status; runs on the thread that made the change, one call at a time.
  using Callback = std::function<void(const Status&)>;
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // A Status with its initial values, on the system clock.
  explicit Notifier(Callback callback);
  // The same on another clock (tests).
  Notifier(Callback callback, Clock clock);

  // Under the gate: runs `change` on the status and refreshes its texts at
  // now under the Status mutex, then hands a copy to the callback with the
  // Status mutex released. Publications leave in the order of the changes.
  void update(const std::function<void(Status&)>& change) const;
  // A copy of the status; takes the Status mutex alone, so it never waits
  // for a running callback.
  Status get() const;
  // Now on this Notifier's clock, in whole seconds since the epoch (0 before it).
  std::uint64_t now() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace stridewell_app
