// The page bridge. The page posts {id, cmd, args} to the message handler
// "stridewell"; the shell answers each message once by calling
// globalThis.__stridewellReply(id, replyJsonText) with {"ok": value} or
// {"err": text}, and delivers events by calling
// globalThis.__stridewellEvent(handler, payloadJsonText). Each call is a
// one-line script whose two arguments are literals: the number, and the text
// as a JSON string literal with every character outside printable ASCII
// escaped, which JavaScript reads back as exactly that text and never as code.
//
// Not WebKit's call with arguments (webkit_web_view_call_async_javascript_function):
// it converts the arguments and the result in a JavaScript context that WebKit
// creates for the purpose in both processes and drops a few seconds later, so
// a status event every 30 s paid for a new context each time (about 6 ms of
// the web process's time per event, as much as the page's own work).
//
// WebKit's reply-capable message handler is not used: a reload or navigation
// while such a call was pending left the web process spinning, and its error
// replies reach the page as Error objects instead of the plain text.

#include <exception>

#include "app_impl.hpp"
#include "stridewell_shell/main_thread.hpp"
#include "swl_sync/text.hpp"
#include "workers.hpp"

namespace stridewell_shell {

namespace json = swl_sync::json;

namespace {

struct GUriUnref {
  void operator()(GUri* uri) const { g_uri_unref(uri); }
};

// Texts leave as UTF-8, each bad byte as U+FFFD: the test probe hands replies
// on as D-Bus strings, which refuse anything else, and the page is given the
// same text.
std::string page_text(std::string_view text) {
  return swl_sync::text::utf8_valid(text) ? std::string(text) : swl_sync::text::lossy_utf8(text);
}

std::string reply_text(const Answer& answer) {
  if (answer) return "{\"ok\":" + page_text(answer->text) + "}";
  return "{\"err\":" + json::dump_compact(json::Value(answer.error())) + "}";
}

// Runs a command body, turning an exception that escapes it into its error.
Answer run_body(const Command& command, App& app, const Args& args) {
  try {
    return command.body(app, args);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  } catch (...) {
    return std::unexpected(std::string("the command failed"));
  }
}

void run_command(PageWindow& window, const Command& command, Args args, double id) {
  App::Impl& app = *window.app;
  const std::uint64_t generation = window.generation;
  switch (command.mode) {
    case RunMode::Now:
      reply(window, generation, id, run_body(command, *app.self, args));
      return;
    case RunMode::Task: {
      PageWindow* target = &window;
      WorkerPool::shared().submit([target, &command, args = std::move(args), id, generation] {
        Answer answer = run_body(command, *target->app->self, args);
        post_to_main([target, generation, id, answer = std::move(answer)] { reply(*target, generation, id, answer); });
      });
      return;
    }
    case RunMode::Thread: {
      App* self = app.self;
      spawn_detached([self, &command, args = std::move(args)] {
        try {
          command.action(*self, args);
        } catch (...) {
          // The command was answered when it started; its failures reach the
          // page only through what it publishes.
        }
      });
      reply(window, generation, id, Json::null());
      return;
    }
  }
}

}  // namespace

std::string origin_of(const char* uri) {
  if (uri == nullptr) return {};
  std::unique_ptr<GUri, GUriUnref> parsed(g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr));
  if (!parsed) return {};
  std::string origin;
  const char* scheme = g_uri_get_scheme(parsed.get());
  const char* host = g_uri_get_host(parsed.get());
  if (scheme != nullptr && host != nullptr && *host != '\0') {
    origin = std::string(scheme) + "://" + host;
    const int port = g_uri_get_port(parsed.get());
    if (port != -1) origin += ":" + std::to_string(port);
  }
  return origin;
}

std::string page_call_script(std::string_view function, double number, std::string_view text) {
  // The number comes from the page's own message, so it is finite; ASCII
  // output keeps U+2028 and U+2029, line ends inside older JavaScript string
  // literals, escaped too.
  const json::Value literal(page_text(text));
  return "globalThis." + std::string(function) + "(" + json::dump_compact(json::Value(number)) + ", " +
         literal.dump(-1, ' ', true, json::Value::error_handler_t::replace) + ");";
}

void call_page(PageWindow& window, std::string_view function, double number, std::string_view text) {
  if (window.view == nullptr) return;
  const std::string script = page_call_script(function, number, text);
  // Nothing waits for the result: a page without the bridge functions (or
  // one that is going away) cannot take the call, and there is nobody else
  // to tell.
  webkit_web_view_evaluate_javascript(window.view, script.data(), static_cast<gssize>(script.size()), nullptr,
                                      nullptr, nullptr, nullptr, nullptr);
}

void reply(PageWindow& window, std::uint64_t generation, double id, const Answer& answer) {
  const std::string text = reply_text(answer);
  if (take_probe_reply(id, text)) return;
  if (window.view == nullptr || window.generation != generation) return;
  call_page(window, "__stridewellReply", id, text);
}

void deliver_event(App::Impl& app, std::string_view event, const std::string& payload,
                   std::optional<std::string_view> target) {
  for (auto& window : app.windows) {
    if (window->view == nullptr) continue;
    if (target && window->config.label != *target) continue;
    for (const auto& [id, listener] : window->listeners) {
      if (listener.event != event) continue;
      call_page(*window, "__stridewellEvent", listener.handler, payload);
    }
  }
}

void dispatch_message(PageWindow& window, std::string_view message_json) {
  App::Impl& app = *window.app;
  // The message's own keys and each argument are read; what an argument
  // holds is the command's to read.
  static constexpr std::string_view kReadKeys[] = {"id", "cmd", "args", "args/*"};
  auto message = json::parse(message_json, kReadKeys);
  // Without a numeric id there is no way to answer; such a message is dropped.
  if (!message || !message->is_object()) return;
  const auto id_member = message->find("id");
  if (id_member == message->end() || !id_member->is_number()) return;
  const double id = id_member->get<double>();
  const std::uint64_t generation = window.generation;

  auto name = json::req_text(*message, "cmd");
  if (!name) {
    reply(window, generation, id, std::unexpected("invalid message: " + name.error()));
    return;
  }
  json::Value args = json::Value::object();
  if (const auto member = message->find("args"); member != message->end() && !member->is_null()) args = *member;

  const Caller caller{window.origin, window.origin_url, window.config.label, window.config.label};
  if (auto permitted = permit(app.context.grant, caller, *name); !permitted) {
    reply(window, generation, id, std::unexpected(permitted.error()));
    return;
  }
  const std::string not_found = "Command " + *name + " not found";
  if (is_facility(*name)) {
    auto answer = call_facility(window, *name, args);
    reply(window, generation, id, answer ? *answer : std::unexpected(not_found));
    return;
  }
  const Command* command = app.commands.find(*name);
  if (command == nullptr) {
    reply(window, generation, id, std::unexpected(not_found));
    return;
  }
  auto decoded = decode_args(*command, args);
  if (!decoded) {
    reply(window, generation, id, std::unexpected(decoded.error()));
    return;
  }
  run_command(window, *command, std::move(*decoded), id);
}

}  // namespace stridewell_shell
