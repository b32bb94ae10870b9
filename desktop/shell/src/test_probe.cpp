// The test probe: in test builds, and only when SWL_TEST_PROBE is set, the
// running instance serves an object on its session-bus connection through
// which end-to-end tests reach into a program they started:
//
//   object    /app/stridewell/desktop/TestProbe
//   interface app.stridewell.desktop.TestProbe
//   Page(s body) -> (s json)   runs `body`, the body of an async function, in
//                              the page of the window "main" and answers
//                              JSON.stringify of its result
//   Command(s name, s args) -> (s reply)
//                              hands the command `name` with the JSON object
//                              `args` to the page bridge as if the page of
//                              "main" had sent it (grant, decoding, run
//                              mode), and answers the reply the page would
//                              get: {"ok": value} or {"err": text}
//   Destroy(s label)           destroys that window, as the toolkit does when
//                              a window goes away for good
//   ScriptDialogs(s answers)   from now on answers the program's file dialogs
//                              instead of showing them, each with the next of
//                              `answers`, a JSON array of {"path": text},
//                              {"address": text} or {"cancel": true}; once
//                              they run out, each dialog is cancelled. A
//                              later call replaces what is left.
//   Dialogs() -> (s json)      the dialogs asked for since the first
//                              ScriptDialogs, oldest first: {"kind": "folder",
//                              "title", "startFolder" (or null)} or
//                              {"kind": "save", "suggestedName"}
//
// Release builds compile none of it.

#include "app_impl.hpp"

#ifdef SWL_TESTING

#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "stridewell_shell/dialogs.hpp"
#include "swl_sync/json.hpp"

namespace stridewell_shell {
namespace {

constexpr const char* kProbePath = "/app/stridewell/desktop/TestProbe";

constexpr const char* kProbeXml =
    "<node><interface name='app.stridewell.desktop.TestProbe'>"
    "<method name='Page'><arg type='s' name='body' direction='in'/><arg type='s' name='json' direction='out'/>"
    "</method>"
    "<method name='Command'><arg type='s' name='name' direction='in'/><arg type='s' name='args' direction='in'/>"
    "<arg type='s' name='reply' direction='out'/></method>"
    "<method name='Destroy'><arg type='s' name='label' direction='in'/></method>"
    "<method name='ScriptDialogs'><arg type='s' name='answers' direction='in'/></method>"
    "<method name='Dialogs'><arg type='s' name='json' direction='out'/></method>"
    "</interface></node>";

void on_page_answer(GObject* view, GAsyncResult* result, gpointer data) {
  auto* invocation = static_cast<GDBusMethodInvocation*>(data);
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (value == nullptr) {
    g_dbus_method_invocation_return_error_literal(invocation, G_IO_ERROR, G_IO_ERROR_FAILED,
                                                  error != nullptr ? error->message : "the script failed");
    g_clear_error(&error);
    return;
  }
  GCharPtr text(jsc_value_is_string(value) ? jsc_value_to_string(value) : g_strdup("null"));
  g_object_unref(value);
  g_dbus_method_invocation_return_value(invocation, g_variant_new("(s)", text.get()));
}

// Commands sent through the probe, by their call id, until answered. Their
// ids are negative: the page counts its own from 1. Event-loop thread only.
std::map<double, GDBusMethodInvocation*>& probe_calls() {
  static auto* calls = new std::map<double, GDBusMethodInvocation*>;
  return *calls;
}

void command(App::Impl& app, GVariant* parameters, GDBusMethodInvocation* invocation) {
  const char* name = nullptr;
  const char* args = nullptr;
  g_variant_get(parameters, "(&s&s)", &name, &args);
  PageWindow* window = app.find_window("main");
  auto parsed = swl_sync::json::parse(args);
  if (window == nullptr || !parsed) {
    g_dbus_method_invocation_return_error_literal(invocation, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT,
                                                  window == nullptr ? "no window main" : "args are no JSON");
    return;
  }
  static double next_id = 0;
  const double id = --next_id;
  probe_calls().emplace(id, invocation);
  const swl_sync::json::Value message = {{"id", id}, {"cmd", name}, {"args", *parsed}};
  dispatch_message(*window, swl_sync::json::dump_compact(message));
}

// The scripted answers of the program's file dialogs and the dialogs asked
// for. Dialogs run on worker threads, hence the mutex; it lives as long as
// the process, as the script may be asked to the end.
struct DialogScript {
  std::mutex mutex;
  std::deque<dialogs::Choice> answers;
  swl_sync::json::Value asked = swl_sync::json::Value::array();
  std::unique_ptr<dialogs::ScriptedDialogs> active;
};

DialogScript& dialog_script() {
  static auto* script = new DialogScript;
  return *script;
}

dialogs::Choice scripted_answer(const dialogs::Request& request) {
  DialogScript& script = dialog_script();
  const std::lock_guard lock(script.mutex);
  if (request.kind == dialogs::Request::Kind::Save) {
    script.asked.push_back({{"kind", "save"}, {"suggestedName", request.suggested_name}});
  } else {
    script.asked.push_back({{"kind", "folder"},
                            {"title", request.title},
                            {"startFolder", request.start_folder ? swl_sync::json::Value(request.start_folder->string())
                                                                 : swl_sync::json::Value(nullptr)}});
  }
  if (script.answers.empty()) return dialogs::Choice::cancelled();
  dialogs::Choice answer = std::move(script.answers.front());
  script.answers.pop_front();
  return answer;
}

// The answers of a ScriptDialogs call; nullopt when they are not as described above.
std::optional<std::deque<dialogs::Choice>> answers_of(const char* text) {
  auto parsed = swl_sync::json::parse(text);
  if (!parsed || !parsed->is_array()) return std::nullopt;
  std::deque<dialogs::Choice> answers;
  for (const auto& entry : *parsed) {
    if (!entry.is_object() || entry.size() != 1) return std::nullopt;
    if (const auto path = entry.find("path"); path != entry.end() && path->is_string()) {
      answers.push_back(dialogs::Choice::path(path->get<std::string>()));
    } else if (const auto address = entry.find("address"); address != entry.end() && address->is_string()) {
      answers.push_back(dialogs::Choice::address(address->get<std::string>()));
    } else if (entry.contains("cancel")) {
      answers.push_back(dialogs::Choice::cancelled());
    } else {
      return std::nullopt;
    }
  }
  return answers;
}

void script_dialogs(GVariant* parameters, GDBusMethodInvocation* invocation) {
  const char* text = nullptr;
  g_variant_get(parameters, "(&s)", &text);
  auto answers = answers_of(text);
  if (!answers) {
    g_dbus_method_invocation_return_error_literal(invocation, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT,
                                                  "answers are no JSON array of path, address or cancel");
    return;
  }
  DialogScript& script = dialog_script();
  {
    const std::lock_guard lock(script.mutex);
    script.answers = std::move(*answers);
    if (!script.active) script.active = std::make_unique<dialogs::ScriptedDialogs>(scripted_answer);
  }
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

void asked_dialogs(GDBusMethodInvocation* invocation) {
  DialogScript& script = dialog_script();
  std::string text;
  {
    const std::lock_guard lock(script.mutex);
    text = swl_sync::json::dump_compact(script.asked);
  }
  g_dbus_method_invocation_return_value(invocation, g_variant_new("(s)", text.c_str()));
}

void on_call(GDBusConnection*, const char*, const char*, const char*, const char* method, GVariant* parameters,
             GDBusMethodInvocation* invocation, gpointer data) {
  auto& app = *static_cast<App::Impl*>(data);
  if (std::string(method) == "Command") {
    command(app, parameters, invocation);
    return;
  }
  if (std::string(method) == "ScriptDialogs") {
    script_dialogs(parameters, invocation);
    return;
  }
  if (std::string(method) == "Dialogs") {
    asked_dialogs(invocation);
    return;
  }
  const char* argument = nullptr;
  g_variant_get(parameters, "(&s)", &argument);
  if (std::string(method) == "Page") {
    PageWindow* window = app.find_window("main");
    if (window == nullptr || window->view == nullptr) {
      g_dbus_method_invocation_return_error_literal(invocation, G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no page");
      return;
    }
    const std::string script =
        "return JSON.stringify(await (async () => {\n" + std::string(argument) + "\n})());";
    webkit_web_view_call_async_javascript_function(window->view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                                   nullptr, on_page_answer, invocation);
    return;
  }
  if (PageWindow* window = app.find_window(argument)) gtk_widget_destroy(window->window);
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

const GDBusInterfaceVTable kProbeVtable = {on_call, nullptr, nullptr, {}};

}  // namespace

bool take_probe_reply(double id, const std::string& reply) {
  const auto it = probe_calls().find(id);
  if (it == probe_calls().end()) return false;
  g_dbus_method_invocation_return_value(it->second, g_variant_new("(s)", reply.c_str()));
  probe_calls().erase(it);
  return true;
}

void install_test_probe(App::Impl& app) {
  if (std::getenv("SWL_TEST_PROBE") == nullptr) return;
  GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(app.gtk_app.get()));
  if (bus == nullptr) return;
  // Parsed once and kept: the object lives as long as the process.
  static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kProbeXml, nullptr);
  g_dbus_connection_register_object(bus, kProbePath, node->interfaces[0], &kProbeVtable, &app, nullptr, nullptr);
}

}  // namespace stridewell_shell

#else

namespace stridewell_shell {

bool take_probe_reply(double, const std::string&) { return false; }

void install_test_probe(App::Impl&) {}

}  // namespace stridewell_shell

#endif
