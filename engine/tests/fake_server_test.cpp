// The fake sync server is shared by many tests; these pin the behaviour they
// rely on, through the engine's own HTTP agent.
#include "fake_server.hpp"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "swl_sync/http.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using swl_sync::http::Agent;
using swl_sync::http::Request;
using swl_test::FakeServer;
using swl_test::Reply;
using swl_test::Stall;

struct Call {
  int status = 0;
  std::string body;
};

Call call(FakeServer& fake, std::string method, const std::string& path, std::optional<std::string> body = {},
          std::optional<std::string> bearer = {}, swl_sync::http::Query query = {}) {
  Request req;
  req.method = std::move(method);
  req.url = fake.base() + path;
  req.body = std::move(body);
  req.bearer = std::move(bearer);
  req.query = std::move(query);
  swl_sync::http::Options o;
  o.timeouts.overall = 10s;
  const auto res = Agent(o).send(req);
  if (!res) return {0, res.error().message};
  return {res->status, res->body};
}

TEST(FakeServer, records_each_request_as_sent) {
  FakeServer fake;
  const std::string token = fake.add_device("Desk");
  const std::string packed = FakeServer::compress("journey text");
  call(fake, "POST", "/v1/upload", packed, token, {{"name", "Zoë"}, {"game", "_retail_"}, {"realm", "A B"}});
  const auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& r = reqs[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/v1/upload");
  EXPECT_TRUE(r.has_query);
  EXPECT_EQ(r.raw_query, "name=Zo%C3%AB&game=_retail_&realm=A%20B");
  EXPECT_EQ(r.query, (swl_test::Pairs{{"name", "Zoë"}, {"game", "_retail_"}, {"realm", "A B"}}));
  EXPECT_EQ(r.header("Authorization"), "Bearer " + token);
  EXPECT_EQ(r.body, packed);
  EXPECT_EQ(r.unpacked, "journey text");
  EXPECT_EQ(fake.current_journey("_retail_", "A B", "Zoë"), "journey text");
}

TEST(FakeServer, scripts_take_precedence_in_order_hook_once_standing_model) {
  FakeServer fake;
  fake.script("GET", "/v1/check", Reply::text("standing", 418));
  fake.script_once("GET", "/v1/check", Reply::text("first", 400));
  fake.script_once("GET", "/v1/check", Reply::busy());
  EXPECT_EQ(call(fake, "GET", "/v1/check").body, "first");
  EXPECT_EQ(call(fake, "GET", "/v1/check").status, 429);
  EXPECT_EQ(call(fake, "GET", "/v1/check").body, "standing");
  fake.on([](const swl_test::Recorded& r) -> std::optional<Reply> {
    if (r.param("x") == "1") return Reply::text("hooked", 200);
    return std::nullopt;
  });
  EXPECT_EQ(call(fake, "GET", "/v1/check", {}, {}, {{"x", "1"}}).body, "hooked");
  EXPECT_EQ(call(fake, "GET", "/v1/check").body, "standing");
  fake.clear_scripts();
  EXPECT_EQ(call(fake, "GET", "/v1/check").status, 401) << "the model wants a token";
}

TEST(FakeServer, stalls_last_until_released) {
  for (const auto stall : {Stall::BeforeHead, Stall::MidBody}) {
    FakeServer fake;
    Reply r = Reply::text("0123456789", 200);
    r.stall = stall;
    fake.script("GET", "/slow", r);
    Call got;
    std::thread client([&] { got = call(fake, "GET", "/slow"); });
    ASSERT_TRUE(fake.wait_for_requests(1, 5s));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(got.status, 0) << "still waiting";
    fake.release();
    client.join();
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.body, "0123456789");
  }
}

TEST(FakeServer, a_timed_stall_ends_by_itself) {
  FakeServer fake;
  Reply r = Reply::text("late", 200);
  r.stall = Stall::BeforeHead;
  r.stall_for = 300ms;
  fake.script("GET", "/slow", r);
  EXPECT_EQ(call(fake, "GET", "/slow").body, "late");
}

TEST(FakeServer, device_code_flow_links_a_pc_whose_token_then_works) {
  FakeServer fake;
  const json code_req = {{"client_id", "stridewell-app"}, {"scope", "{}"}};
  const auto code = json::parse(call(fake, "POST", "/api/auth/device/code", code_req.dump()).body);
  EXPECT_EQ(code["verification_uri_complete"], fake.base() + "/link?code=WDJB-MJHT");
  const json poll = {{"client_id", "stridewell-app"}, {"device_code", code["device_code"]}};
  EXPECT_EQ(json::parse(call(fake, "POST", "/api/auth/device/token", poll.dump()).body)["error"],
            "authorization_pending");
  fake.queue_polls({{{"error", "slow_down"}}});
  EXPECT_EQ(json::parse(call(fake, "POST", "/api/auth/device/token", poll.dump()).body)["error"], "slow_down");
  fake.approve();
  const auto token = json::parse(call(fake, "POST", "/api/auth/device/token", poll.dump()).body);
  ASSERT_EQ(token["access_token"], FakeServer::kAccessToken);

  EXPECT_EQ(call(fake, "POST", "/v1/link", "", "wrong", {{"name", "Desk"}, {"platform", "linux"}}).status, 401);
  const auto link =
      json::parse(call(fake, "POST", "/v1/link", "", FakeServer::kAccessToken, {{"name", "Desk"}, {"platform", "linux"}}).body);
  const std::string account = link["token"];
  EXPECT_EQ(call(fake, "GET", "/v1/check", {}, account).status, 200);
  EXPECT_EQ(call(fake, "GET", "/v1/check", {}, "nope").status, 401);

  // Unlinking the PC revokes its token.
  EXPECT_EQ(call(fake, "DELETE", "/v1/devices/" + link["pc"].get<std::string>(), {}, account).status, 200);
  EXPECT_EQ(call(fake, "GET", "/v1/check", {}, account).status, 401);
}

TEST(FakeServer, account_model_serves_check_versions_restore_and_devices) {
  FakeServer fake;
  const std::string token = fake.add_device("Desk");
  const auto v1 = fake.put_journey("_retail_", "Realm", "Ann", "first");
  const auto v2 = fake.put_journey("_retail_", "Realm", "Ann", "second");
  fake.edit_character("_retail_", "Realm", "Ann", [](swl_test::CharacterRecord& r) { r.update_addon = true; });

  const auto check = json::parse(call(fake, "GET", "/v1/check", {}, token).body);
  ASSERT_EQ(check["characters"].size(), 1u);
  EXPECT_EQ(check["characters"][0]["version"], v2);
  EXPECT_EQ(check["characters"][0]["fingerprint"],
            "16367aacb67a4a017c8da8ab95682ccb390863780f7114dda0a0e0c55644c7c4");  // SHA-256 of "second"
  EXPECT_EQ(check["characters"][0]["updateAddon"], true);

  const auto journey = call(fake, "GET", "/v1/versions/" + std::to_string(v1), {}, token);
  EXPECT_EQ(FakeServer::decompress(journey.body), "first");
  EXPECT_EQ(call(fake, "GET", "/v1/versions/999", {}, token).status, 404);

  const auto id = fake.characters().at(0).id;
  const auto base = "/v1/characters/" + std::to_string(id);
  EXPECT_EQ(call(fake, "POST", base + "/restore", json{{"version", v1}}.dump(), token).status, 200);
  EXPECT_EQ(fake.current_journey("_retail_", "Realm", "Ann"), "first");
  const auto versions = json::parse(call(fake, "GET", base + "/versions", {}, token).body);
  ASSERT_EQ(versions.size(), 3u);
  EXPECT_EQ(versions[0]["kind"], "restore");
  EXPECT_EQ(versions[0]["current"], true);

  const auto pcs = json::parse(call(fake, "GET", "/v1/devices", {}, token).body);
  ASSERT_EQ(pcs.size(), 1u);
  EXPECT_EQ(call(fake, "PATCH", "/v1/devices/" + pcs[0]["id"].get<std::string>(), json{{"name", " Den "}}.dump(), token).status,
            200);
  EXPECT_EQ(fake.devices().at(0).name, " Den ");

  EXPECT_EQ(call(fake, "DELETE", base, {}, token).status, 200);
  EXPECT_TRUE(fake.characters().empty());
}

}  // namespace
