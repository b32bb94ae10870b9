#include "harness.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <stdexcept>

#include "app_impl.hpp"
#include "stridewell_config/config.hpp"
#include "stridewell_shell/autostart.hpp"
#include "stridewell_shell/main_thread.hpp"

namespace shell_fixture {
const stridewell_shell::AssetTable& page_assets();
}

namespace harness {

using stridewell_shell::Answer;
using stridewell_shell::ArgType;
using stridewell_shell::Args;
using stridewell_shell::Json;

namespace {

stridewell_shell::App* the_app = nullptr;

struct PageCall {
  std::promise<std::string> result;
};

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

Answer hold(stridewell_shell::App&, const Args& args) {
  auto& r = record();
  std::unique_lock lock(r.mutex);
  r.changed.wait(lock, [&] { return r.released; });
  return Json::of(json::Value(args.text("tag")));
}

stridewell_shell::CommandTable commands() {
  stridewell_shell::CommandTable t;
  t.now("ready", {},
        [](auto&, auto&) -> Answer {
          {
            std::lock_guard lock(record().mutex);
            ++record().ready;
          }
          record().changed.notify_all();
          return Json::null();
        })
      .now("echo", {{"text", ArgType::Text}},
           [](auto&, const Args& a) -> Answer { return Json::of(json::Value(a.text("text"))); })
      .now("fail", {}, [](auto&, auto&) -> Answer { return std::unexpected(std::string("the disk is full")); })
      .now("throws", {}, [](auto&, auto&) -> Answer { throw std::runtime_error("boom"); })
      .now("typed", {{"text", ArgType::Text}, {"on", ArgType::Boolean}, {"id", ArgType::Int64}},
           [](auto&, const Args& a) -> Answer {
             std::lock_guard lock(record().mutex);
             ++record().typed_runs;
             return Json::of(json::Value{{"text", a.text("text")}, {"on", a.boolean("on")}, {"id", a.int64("id")}});
           })
      .now("on_main", {}, [](auto&, auto&) -> Answer { return Json::of(json::Value(stridewell_shell::is_main_thread())); })
      .task("task_on_main", {},
            [](auto&, auto&) -> Answer { return Json::of(json::Value(stridewell_shell::is_main_thread())); })
      .task("slow_fail", {},
            [](auto&, auto&) -> Answer {
              std::this_thread::sleep_for(std::chrono::milliseconds(50));
              return std::unexpected(std::string("couldn't reach the server: timed out"));
            })
      .task("hold", {{"tag", ArgType::Text}}, hold)
      .task("delayed_echo", {{"text", ArgType::Text}, {"ms", ArgType::Int64}},
            [](auto&, const Args& a) -> Answer {
              std::this_thread::sleep_for(std::chrono::milliseconds(a.int64("ms")));
              return Json::of(json::Value(a.text("text")));
            })
      .thread("start_action", {{"tag", ArgType::Text}},
              [](auto&, const Args&) {
                auto& r = record();
                std::unique_lock lock(r.mutex);
                r.action_threads.push_back(std::this_thread::get_id());
                r.changed.notify_all();
                r.changed.wait(lock, [&] { return r.released; });
                ++r.actions_done;
                r.changed.notify_all();
              })
      .now("set_starts_at_login", {{"on", ArgType::Boolean}}, [](auto& app, const Args& a) -> Answer {
        const auto entry = stridewell_shell::autostart::current(app.context().package.name);
        auto done = a.boolean("on") ? stridewell_shell::autostart::enable(entry)
                                    : stridewell_shell::autostart::disable(entry);
        if (!done) return std::unexpected(done.error());
        return Json::null();
      });
  return t;
}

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
  return std::move(builder).build(stridewell_config::context(shell_fixture::page_assets()));
}

}  // namespace

stridewell_shell::App& app() { return *the_app; }

Record& record() {
  static Record r;
  return r;
}

void release() {
  {
    std::lock_guard lock(record().mutex);
    record().released = true;
  }
  record().changed.notify_all();
}

bool wait_for(std::function<bool(Record&)> done, std::chrono::milliseconds limit) {
  std::unique_lock lock(record().mutex);
  return record().changed.wait_for(lock, limit, [&] { return done(record()); });
}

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
      std::fprintf(stderr, "the harness page never called `ready`\n");
    } else {
      status = RUN_ALL_TESTS();
    }
    harness::app().exit(status);
  });
  const int loop_status = harness::app().run();
  tests.join();
  return loop_status;
}
