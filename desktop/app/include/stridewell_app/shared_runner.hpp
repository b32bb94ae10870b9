#pragma once
// The Runner behind its mutex, as the program shares it: registered with the
// shell once the setup step's first start has run, and looked up by type.

#include <mutex>
#include <utility>

#include "stridewell_app/runner.hpp"

namespace stridewell_app {

// Every Runner operation after the first start holds `mutex` for its whole
// length, the join of the watcher included. Lock order: this mutex, then the
// Notifier's gate, then its Status mutex.
struct SharedRunner {
  explicit SharedRunner(Runner runner) : runner(std::move(runner)) {}
  std::mutex mutex;
  Runner runner;
};

}  // namespace stridewell_app
