// The fake sync server as a process of its own, as the tests of the real
// program drive it.

#include "fake_server_process.hpp"

#include <gtest/gtest.h>

#include "minisign_tool.hpp"
#include "swl_sync/http.hpp"

namespace {

using nlohmann::json;
using swl_test::FakeServerProcess;

// Performs one plain GET through the engine's own agent and turns a transport failure into an
// exception, so a test fails loudly instead of comparing against an empty response; HTTP error
// statuses such as 404 still come back as responses.
swl_sync::http::Response get(const std::string& url) {
  swl_sync::http::Options options;
  options.https_only = false;  // the fake server speaks plain http on loopback
  const swl_sync::http::Agent agent(options);
  swl_sync::http::Request request;
  request.url = url;
  auto response = agent.send(request);
  if (!response) throw std::runtime_error(response.error().message);
  return *response;
}

TEST(FakeServerProcess, ServesScriptedRoutesAndTellsWhatItReceived) {
  FakeServerProcess server(SWL_FAKE_SERVER);
  ASSERT_TRUE(server.base().starts_with("http://127.0.0.1:"));
  // The length 6 is given explicitly because the literal holds a NUL byte, which would otherwise
  // end the string early.
  const std::string archive("PK\x03\x04\x00\xff", 6);
  // A standing script answers every matching request; the body travels base64-encoded because
  // commands to the process are JSON text.
  server.call({{"cmd", "script"},
               {"method", "GET"},
               {"path", "/addon/Stridewell.zip"},
               {"reply", {{"body_base64", swl_test::base64(archive)}, {"content_type", "application/zip"}}}});
  // script_once answers one request only; the second GET of the same path below falls through to
  // the account model, which also answers 404.
  server.call({{"cmd", "script_once"},
               {"method", "GET"},
               {"path", "/app/latest.json"},
               {"reply", {{"status", 404}, {"body", "none yet"}}}});

  EXPECT_EQ(get(server.base() + "/addon/Stridewell.zip").body, archive);
  EXPECT_EQ(get(server.base() + "/app/latest.json").status, 404);
  EXPECT_EQ(get(server.base() + "/app/latest.json").status, 404);  // the model has no such route either

  const json seen = server.call({{"cmd", "requests"}})["requests"];
  // Three requests are recorded: the archive and both latest.json fetches, the one answered by the
  // one-shot script included.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0]["method"], "GET");
  EXPECT_EQ(seen[0]["path"], "/addon/Stridewell.zip");
  server.call({{"cmd", "clear_requests"}});
  EXPECT_TRUE(server.call({{"cmd", "requests"}})["requests"].empty());
}

TEST(FakeServerProcess, KeepsTheAccountModelOfTheServer) {
  FakeServerProcess server(SWL_FAKE_SERVER);
  const std::string token = server.call({{"cmd", "add_device"}, {"name", "Desk"}})["token"];
  EXPECT_FALSE(token.empty());
  const json version = server.call(
      {{"cmd", "put_journey"}, {"game", "_retail_"}, {"realm", "Realm"}, {"name", "Ana"}, {"text", "journey"}});
  EXPECT_EQ(version["version"], 1);
  const json characters = server.call({{"cmd", "characters"}})["characters"];
  ASSERT_EQ(characters.size(), 1u);
  EXPECT_EQ(characters[0]["current"], "journey");
  EXPECT_EQ(server.call({{"cmd", "devices"}})["devices"][0]["name"], "Desk");
}

TEST(FakeServerProcess, ARefusedOrderThrowsAndTheServerGoesOn) {
  FakeServerProcess server(SWL_FAKE_SERVER);
  // Both an unknown command and a script lacking its path and reply come back as thrown errors,
  // and the wait below still gets an answer, so the process kept running after them.
  EXPECT_THROW(server.call({{"cmd", "no such order"}}), std::runtime_error);
  EXPECT_THROW(server.call({{"cmd", "script"}, {"method", "GET"}}), std::runtime_error);
  // Waiting for zero requests is met at once, so the 10 ms limit only bounds the call.
  EXPECT_EQ(server.call({{"cmd", "wait_for_requests"}, {"count", 0}, {"ms", 10}})["reached"], true);
}

}  // namespace
