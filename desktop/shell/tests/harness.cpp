/*
 * Runs the add-on test cases inside a real shell app. main builds the App from the fixture page
 * table and the harness commands and runs the event loop on the main thread. The gtest cases run
 * on a second thread once the page has called "ready". A shared Record, guarded by its mutex and
 * signalled through its condition variable, counts ready calls, close requests and second launches
 * and holds the release flag; wait_for blocks on it. page runs a JavaScript body in the "main"
 * window and returns its answer as parsed JSON.
 */
#include "harness.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>

#include "app_impl.hpp"
#include "stridewell_config/config.hpp"
#include "stridewell_shell/main_thread.hpp"

namespace harness {

namespace {

stridewell_shell::App* the_app = nullptr;

struct PageCall {
  std::promise<std::string> result;
};

// Takes ownership of the PageCall handed over by page and frees it on return. A script error
// answers {"scriptError": message}. A string result is already the JSON text made by
// JSON.stringify; anything else, such as the undefined that stringify returns for undefined,
// answers "null".
void on_page_call(GObject* view, GAsyncResult* result, gpointer data) {
  std::unique_ptr<PageCall> call(static_cast<PageCall*>(data));
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (value == nullptr) {
    call->result.set_value(std::string("{\"scriptError\":") +
                           json::dump_compact(json::Value(error != nullptr ? error->message : "?")) + "}");
    g_clear_error(&error);
    return;
  }
  char* text = jsc_value_is_string(value) ? jsc_value_to_string(value) : g_strdup("null");
  call->result.set_value(text);
  g_free(text);
  g_object_unref(value);
}

// A close request is cancelled and the window only hidden, and each close request and second
// launch is counted. Waiters are notified after the lock is released.
std::expected<stridewell_shell::App*, std::string> build() {
  stridewell_shell::Builder builder;
  builder.commands(commands())
      .on_window_event([](stridewell_shell::App& app, stridewell_shell::WindowEvent& event) {
        // What the program does: a close request only hides the popover.
        if (event.kind != stridewell_shell::WindowEvent::Kind::CloseRequested) return;
        event.prevent_close();
        if (auto window = app.window(event.label)) window->hide();
        {
          std::lock_guard lock(record().mutex);
          ++record().close_requests;
        }
        record().changed.notify_all();
      })
      .on_second_launch([](stridewell_shell::App&) {
        {
          std::lock_guard lock(record().mutex);
          ++record().second_launches;
        }
        record().changed.notify_all();
      });
  return std::move(builder).build(stridewell_config::context(page_table()));
}

}  // namespace

// Valid only after main has stored the built app.
stridewell_shell::App& app() { return *the_app; }

Record& record() {
  static Record r;
  return r;
}

void page_ready() {
  {
    std::lock_guard lock(record().mutex);
    ++record().ready;
  }
  record().changed.notify_all();
}

void release() {
  {
    std::lock_guard lock(record().mutex);
    record().released = true;
  }
  record().changed.notify_all();
}

// The predicate runs under the record's mutex on each change. The result is true as soon as done
// holds, and otherwise what done gives when the limit runs out.
bool wait_for(std::function<bool(Record&)> done, std::chrono::milliseconds limit) {
  std::unique_lock lock(record().mutex);
  return record().changed.wait_for(lock, limit, [&] { return done(record()); });
}

// The body is wrapped in an async function, so it may use await and return; its result is sent
// back through JSON.stringify. The PageCall lives on the heap because the completion callback
// frees it, or the no-window branch does. After 20 seconds with no answer, or on a non-JSON
// answer, the case fails and null is returned.
json::Value page(std::string_view body) {
  auto* call = new PageCall;
  auto result = call->result.get_future();
  const std::string script = "return JSON.stringify(await (async () => {\n" + std::string(body) + "\n})());";
  stridewell_shell::run_on_main([&] {
    stridewell_shell::PageWindow* window = the_app->impl().find_window("main");
    if (window == nullptr || window->view == nullptr) {
      call->result.set_value("{\"scriptError\":\"no window\"}");
      delete call;
      return;
    }
    webkit_web_view_call_async_javascript_function(window->view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                                   nullptr, on_page_call, call);
  });
  if (result.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ADD_FAILURE() << "the page did not answer: " << body;
    return nullptr;
  }
  auto parsed = json::parse(result.get());
  if (!parsed) {
    ADD_FAILURE() << "the page answered no JSON: " << parsed.error();
    return nullptr;
  }
  if (parsed->is_object() && parsed->contains("scriptError")) ADD_FAILURE() << parsed->dump() << " in " << body;
  return *parsed;
}

}  // namespace harness

// When tests are only listed, no app is built. A build failure exits with 101. Otherwise the test
// thread waits up to 60 seconds for the page's "ready". It then calls exit with the test status,
// or with 1 if the page never started, which ends the event loop whose status main returns.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();

  auto built = harness::build();
  if (!built) {
    std::fprintf(stderr, "%s\n", built.error().c_str());
    return 101;
  }
  harness::the_app = *built;
  // A second launch: hand over to the running harness and end.
  if (std::getenv("SWL_HARNESS_SECOND_LAUNCH") != nullptr) return harness::the_app->run();

  int status = 1;
  std::thread tests([&] {
    if (!harness::wait_for([](harness::Record& r) { return r.ready > 0; }, std::chrono::seconds(60))) {
      std::fprintf(stderr, "the page never started\n");
    } else {
      status = RUN_ALL_TESTS();
    }
    harness::app().exit(status);
  });
  const int loop_status = harness::app().run();
  tests.join();
  return loop_status;
}
