#pragma once
// The end-to-end harness: the real shell with the real configuration, an
// embedded page and a scripted command table. main() runs the event loop on
// the process's main thread and the tests on a thread of their own, once the
// page has started.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "stridewell_shell/app.hpp"
#include "swl_sync/json.hpp"

namespace harness {

namespace json = swl_sync::json;

// Given by each test program: the page it shows and its scripted commands.
// One of those commands calls page_ready() when the page has started.
const stridewell_shell::AssetTable& page_table();
stridewell_shell::CommandTable commands();

stridewell_shell::App& app();

// Runs `body`, the body of an async function, in the page and answers its
// result (which must survive JSON.stringify).
json::Value page(std::string_view body);

// What the scripted commands and hooks saw, guarded by `mutex`.
struct Record {
  std::mutex mutex;
  std::condition_variable changed;
  int ready = 0;
  int second_launches = 0;
  int typed_runs = 0;
  int close_requests = 0;
  std::vector<std::thread::id> action_threads;
  int actions_done = 0;
  bool released = false;  // lets `hold` and `start_action` finish
};
Record& record();

// Counts one start of the page and wakes the waiters.
void page_ready();

// Lets every waiting `hold` and `start_action` finish.
void release();

// Waits until `done()` holds, checking it under the record's lock.
bool wait_for(std::function<bool(Record&)> done, std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace harness
