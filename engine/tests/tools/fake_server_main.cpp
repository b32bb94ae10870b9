// swl_fake_server: the tests' fake sync server (swl_test::FakeServer) as a
// process of its own, for runs of the real program driven from outside. It
// serves on 127.0.0.1 and takes its orders on standard input, one JSON
// object a line, answering each with one JSON line on standard output.
//
//   swl_fake_server [--port N]      N = 0 (the default) takes an ephemeral port
//
// Its first line is {"base":"http://127.0.0.1:<port>"} once it serves. It
// ends when its input ends. Orders ("cmd") and their answers:
//   script, script_once   method, path, reply       → {}
//       reply: {status, body | body_base64, content_type, headers: [[k, v]...],
//               stall: "none" | "before_head" | "mid_body", stall_ms}
//   clear_scripts, release, clear_requests, approve   → {}
//   requests                                          → {"requests": [{method, path, target, query: [[k, v]...],
//                                                         headers: [[k, v]...], body_base64, unpacked}...]}
//   wait_for_requests     count, ms                   → {"reached": bool}
//   set_device_code       device_code, user_code, verification_uri_complete, interval, expires_in → {}
//   queue_polls           answers: [json...]          → {}
//   set_battletag         battletag                   → {}
//   add_device            name, platform              → {"token": text}
//   devices                                           → {"devices": [{id, name, platform, unlinked}...]}
//   put_journey           game, realm, name, text, from → {"version": n}
//   characters                                        → {"characters": [{id, game, realm, name, versions,
//                                                         current}...]}
//   set_export            bytes_base64                → {}
// A refused order answers {"error": text}.

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "fake_server.hpp"
#include "minisign_tool.hpp"
#include "swl_sync/minisign.hpp"

namespace {

using nlohmann::json;
using swl_test::FakeServer;
using swl_test::Reply;

json pairs_json(const swl_test::Pairs& pairs) {
  json out = json::array();
  for (const auto& [k, v] : pairs) out.push_back({k, v});
  return out;
}

swl_test::Pairs pairs_of(const json& value) {
  swl_test::Pairs out;
  for (const auto& pair : value) out.emplace_back(pair.at(0).get<std::string>(), pair.at(1).get<std::string>());
  return out;
}

std::string decoded(const std::string& base64) {
  auto bytes = swl_sync::minisign::base64_decode(base64);
  if (!bytes) throw std::invalid_argument("bad base64: " + bytes.error());
  return *bytes;
}

Reply reply_of(const json& r) {
  Reply reply;
  reply.status = r.value("status", 200);
  if (r.contains("body_base64")) {
    reply.body = decoded(r.at("body_base64").get<std::string>());
  } else {
    reply.body = r.value("body", std::string());
  }
  reply.content_type = r.value("content_type", std::string("application/json"));
  if (r.contains("headers")) reply.headers = pairs_of(r.at("headers"));
  const std::string stall = r.value("stall", std::string("none"));
  if (stall == "before_head") {
    reply.stall = swl_test::Stall::BeforeHead;
  } else if (stall == "mid_body") {
    reply.stall = swl_test::Stall::MidBody;
  } else if (stall != "none") {
    throw std::invalid_argument("unknown stall: " + stall);
  }
  if (r.contains("stall_ms")) reply.stall_for = std::chrono::milliseconds(r.at("stall_ms").get<std::int64_t>());
  return reply;
}

json requests_json(const FakeServer& server) {
  json out = json::array();
  for (const auto& rec : server.requests()) {
    json one = {{"method", rec.method},         {"path", rec.path},
                {"target", rec.target},         {"query", pairs_json(rec.query)},
                {"headers", pairs_json(rec.headers)}, {"body_base64", swl_test::base64(rec.body)},
                {"unpacked", rec.unpacked ? json(*rec.unpacked) : json(nullptr)}};
    out.push_back(std::move(one));
  }
  return out;
}

json serve(FakeServer& server, const json& order) {
  const std::string cmd = order.at("cmd").get<std::string>();
  if (cmd == "script" || cmd == "script_once") {
    const auto method = order.at("method").get<std::string>();
    const auto path = order.at("path").get<std::string>();
    Reply reply = reply_of(order.at("reply"));
    if (cmd == "script") {
      server.script(method, path, std::move(reply));
    } else {
      server.script_once(method, path, std::move(reply));
    }
    return json::object();
  }
  if (cmd == "clear_scripts") {
    server.clear_scripts();
    return json::object();
  }
  if (cmd == "release") {
    server.release();
    return json::object();
  }
  if (cmd == "requests") return {{"requests", requests_json(server)}};
  if (cmd == "clear_requests") {
    server.clear_requests();
    return json::object();
  }
  if (cmd == "wait_for_requests") {
    const bool reached = server.wait_for_requests(order.at("count").get<std::size_t>(),
                                                  std::chrono::milliseconds(order.value("ms", 10000)));
    return {{"reached", reached}};
  }
  if (cmd == "set_device_code") {
    swl_test::DeviceCodeAnswer a;
    a.device_code = order.value("device_code", a.device_code);
    a.user_code = order.value("user_code", a.user_code);
    a.verification_uri_complete = order.value("verification_uri_complete", a.verification_uri_complete);
    a.interval = order.value("interval", a.interval);
    a.expires_in = order.value("expires_in", a.expires_in);
    server.set_device_code(a);
    return json::object();
  }
  if (cmd == "queue_polls") {
    server.queue_polls(order.at("answers").get<std::vector<json>>());
    return json::object();
  }
  if (cmd == "approve") {
    server.approve();
    return json::object();
  }
  if (cmd == "set_battletag") {
    server.set_battletag(order.at("battletag").get<std::string>());
    return json::object();
  }
  if (cmd == "add_device") {
    return {{"token", server.add_device(order.at("name").get<std::string>(),
                                        order.value("platform", std::string("linux")))}};
  }
  if (cmd == "devices") {
    json out = json::array();
    for (const auto& d : server.devices())
      out.push_back({{"id", d.id}, {"name", d.name}, {"platform", d.platform}, {"unlinked", d.unlinked}});
    return {{"devices", out}};
  }
  if (cmd == "put_journey") {
    return {{"version", server.put_journey(order.at("game").get<std::string>(), order.at("realm").get<std::string>(),
                                           order.at("name").get<std::string>(), order.at("text").get<std::string>(),
                                           order.value("from", std::string("Other PC")))}};
  }
  if (cmd == "characters") {
    json out = json::array();
    for (const auto& c : server.characters()) {
      out.push_back({{"id", c.id},
                     {"game", c.game},
                     {"realm", c.realm},
                     {"name", c.name},
                     {"versions", c.versions.size()},
                     {"current", c.versions.empty() ? json(nullptr) : json(c.versions.back().text)}});
    }
    return {{"characters", out}};
  }
  if (cmd == "set_export") {
    server.set_export(decoded(order.at("bytes_base64").get<std::string>()));
    return json::object();
  }
  throw std::invalid_argument("unknown order: " + cmd);
}

void answer(const json& value) {
  std::cout << value.dump(-1, ' ', false, json::error_handler_t::replace) << "\n" << std::flush;
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--port" && i + 1 < argc) {
      port = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: swl_fake_server [--port N]\n");
      return 2;
    }
  }
  FakeServer server(port);
  answer({{"base", server.base()}});
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    try {
      answer(serve(server, json::parse(line)));
    } catch (const std::exception& e) {
      answer({{"error", e.what()}});
    }
  }
  return 0;
}
