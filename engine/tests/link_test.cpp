/*
 * Tests the device-code linking flow against a FakeServer. run_link hands swl_sync::link::link
 * three callbacks: one records each code and address to show, one records each requested wait
 * instead of sleeping, and one answers whether this attempt is still current. It returns those
 * records and the result in a FlowRun. Each test scripts the fake's device-code answer, its queued
 * poll replies or a failing reply, then checks the waits, the requests the fake received and the
 * LinkResponse or ApiError.
 */
#include "swl_sync/link.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_server.hpp"

namespace swl_sync::api {
// GoogleTest finds this printer by argument-dependent lookup, so it must sit in ApiError's
// namespace. Failed EXPECT_EQ messages then show the kind as a number, the status and the text.
void PrintTo(const ApiError& e, std::ostream* os) {
  *os << "ApiError{" << static_cast<int>(e.kind) << ", " << e.status << ", \"" << e.text << "\"}";
}
}  // namespace swl_sync::api

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using swl_sync::api::ApiError;
using swl_sync::api::Client;
using swl_test::DeviceCodeAnswer;
using swl_test::FakeServer;
using swl_test::Reply;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
// Poll replies in the token endpoint's shapes: still waiting, wait longer, and approved with the
// fake's own access token.
const json kPending = {{"error", "authorization_pending"}};
const json kSlowDown = {{"error", "slow_down"}};
const json kToken = {{"access_token", FakeServer::kAccessToken}, {"token_type", "Bearer"}};

// None of these tests is about time-outs: only a server that never answers
// reaches these, not a machine under load.
swl_sync::http::Timeouts patient() {
  swl_sync::http::Timeouts t;
  t.connect = t.send_body = t.wait_head = t.receive_body = 60s;
  return t;
}

// What one run of the flow did.
struct FlowRun {
  // Each (code, address) pair the flow asked to show, in order; the link-page test expects none.
  std::vector<std::pair<std::string, std::string>> shown;
  std::vector<std::uint64_t> sleeps;
  // Incremented before each call, so the still_current callback sees 1 on its first ask.
  int current_asked = 0;
  // Starts as an error, so a flow that never assigned a result cannot pass as linked.
  std::expected<swl_sync::api::LinkResponse, ApiError> result = std::unexpected(ApiError::network("not run"));
};

// The default still_current always answers true, so only the newer-attempt test ends a flow that
// way.
FlowRun run_link(FakeServer& fake, std::function<bool(int)> current = [](int) { return true; }) {
  FlowRun run;
  const Client client(fake.base(), std::nullopt, patient());
  run.result = swl_sync::link::link(
      client, "Den PC",
      [&](const std::string& code, const std::string& address) { run.shown.emplace_back(code, address); },
      [&](std::uint64_t seconds) { run.sleeps.push_back(seconds); },
      [&] { return current(++run.current_asked); });
  return run;
}

// Only the interval and the lifetime in seconds are set; every other field keeps the fake's
// default, such as the user code WDJB-MJHT.
DeviceCodeAnswer code(std::uint64_t interval, std::uint64_t expires_in) {
  DeviceCodeAnswer a;
  a.interval = interval;
  a.expires_in = expires_in;
  return a;
}

// The wait before each poll starts at the interval, or at 1 s when that is 0, and grows by 5 s per
// slow_down, stopping at kMax. Polls number expires_in / interval + 1: 12 / 5 gives 2 + 1 = 3, 3 /
// 5 gives 0 + 1 = 1, and 10 / 5 gives 3, slow-downs included. A reply with a token links even
// beside an error, and a reply with neither gives "no answer".
TEST(Link, polls_after_each_wait_until_an_answer_or_the_count_runs_out) {
  const ApiError expired = ApiError::server("the code expired before it was approved", 400);
  struct Case {
    const char* what;
    DeviceCodeAnswer answer;
    std::vector<json> polls;  // then "authorization_pending" for ever
    std::vector<std::uint64_t> sleeps;
    std::optional<ApiError> error;  // nullopt: linked
  } cases[] = {
      {"interval 0 waits 1 s", code(0, 10), {kPending, kToken}, {1, 1}, std::nullopt},
      {"approved at the first poll", code(5, 600), {kToken}, {5}, std::nullopt},
      {"expiry by count: 12 s / 5 s gives 3 polls", code(5, 12), {}, {5, 5, 5}, expired},
      {"a lifetime below the interval gives one poll", code(5, 3), {}, {5}, expired},
      {"no lifetime at all still gives one poll", code(5, 0), {}, {5}, expired},
      {"each slow-down adds 5 s to every later wait", code(5, 600), {kSlowDown, kSlowDown, kPending, kToken},
       {5, 10, 15, 15}, std::nullopt},
      {"a slow-down counts as a poll", code(5, 10), {kSlowDown, kSlowDown}, {5, 10, 15}, expired},
      {"a token ends polling even beside an error", code(5, 600),
       {{{"access_token", FakeServer::kAccessToken}, {"error", "slow_down"}}}, {5}, std::nullopt},
      {"an answer without token or error", code(5, 600), {json::object()}, {5}, ApiError::server("no answer", 400)},
      {"a refusal with a description", code(5, 600),
       {{{"error", "access_denied"}, {"error_description", "The player said no"}}}, {5},
       ApiError::server("The player said no", 400)},
      {"a refusal without a description", code(5, 600), {{{"error", "expired_token"}}}, {5},
       ApiError::server("expired_token", 400)},
      {"a token /v1/link refuses", code(5, 600), {{{"access_token", "forged"}}}, {5}, ApiError::not_linked()},
      {"a hostile interval saturates instead of wrapping", code(kMax - 2, kMax), {kSlowDown}, {kMax - 2, kMax}, expired},
      {"the largest quotient ends at once", code(1, kMax), {}, {}, expired},
  };
  for (const auto& c : cases) {
    FakeServer fake;
    fake.set_device_code(c.answer);
    fake.queue_polls(c.polls);
    const FlowRun run = run_link(fake);
    EXPECT_EQ(run.sleeps, c.sleeps) << c.what;
    ASSERT_EQ(run.shown.size(), 1u) << c.what;
    EXPECT_EQ(run.shown[0].first, "WDJB-MJHT") << c.what;
    EXPECT_EQ(run.shown[0].second, fake.base() + "/link?code=WDJB-MJHT") << c.what;
    // While the attempt stays current, every wait is followed by exactly one poll. The token
    // requests therefore equal the waits, and the kMax quotient case expects zero of both.
    EXPECT_EQ(fake.requests_to("/api/auth/device/token").size(), c.sleeps.size()) << c.what << ": one poll per wait";
    if (c.error) {
      ASSERT_FALSE(run.result) << c.what;
      EXPECT_EQ(run.result.error(), *c.error) << c.what;
    } else {
      ASSERT_TRUE(run.result) << c.what << ": " << run.result.error().display();
      EXPECT_EQ(run.result->token, fake.devices().back().token) << c.what;
    }
  }
}

// After approval the flow registers the PC at /v1/link with the access token as a Bearer header.
// It returns the battletag and the device id the fake assigned.
TEST(Link, a_linked_pc_is_registered_with_its_name_and_platform) {
  FakeServer fake;
  fake.set_battletag("Zoe#2468");
  fake.queue_polls({kToken});
  const FlowRun run = run_link(fake);
  ASSERT_TRUE(run.result) << run.result.error().display();
  EXPECT_EQ(run.result->battletag, "Zoe#2468");
  EXPECT_EQ(run.result->pc, fake.devices().back().id);

  const auto code_req = json::parse(fake.requests_to("/api/auth/device/code").at(0).body);
  // The scope field carries a JSON object as a string, naming the PC and the platform.
  EXPECT_EQ(code_req["scope"], R"({"pc":"Den PC","platform":"linux"})");
  const auto link_req = fake.requests_to("/v1/link").at(0);
  EXPECT_EQ(link_req.raw_query, "name=Den%20PC&platform=linux");
  EXPECT_EQ(link_req.header("authorization"), std::string("Bearer ") + FakeServer::kAccessToken);
  const auto poll_req = json::parse(fake.requests_to("/api/auth/device/token").at(0).body);
  EXPECT_EQ(poll_req["device_code"], "device-code-1");
}

// still_current is asked after each wait and before its poll. The first false answer ends the flow
// with "started over" (status 0) and no further request. With current_for 1 the first ask says
// yes, one poll is made, and the second wait ends the flow.
TEST(Link, a_newer_attempt_ends_the_flow_after_its_wait_without_polling) {
  struct Case {
    const char* what;
    int current_for;  // still_current answers true this many times
    std::vector<std::uint64_t> sleeps;
    size_t polls;
  } cases[] = {
      {"during the first wait", 0, {5}, 0},
      {"during the second wait", 1, {5, 5}, 1},
  };
  for (const auto& c : cases) {
    FakeServer fake;
    const FlowRun run = run_link(fake, [&](int asked) { return asked <= c.current_for; });
    ASSERT_FALSE(run.result) << c.what;
    EXPECT_EQ(run.result.error(), ApiError::server("started over", 0)) << c.what;
    EXPECT_EQ(run.result.error().display(), "started over") << c.what;
    EXPECT_EQ(run.sleeps, c.sleeps) << c.what;
    EXPECT_EQ(fake.requests_to("/api/auth/device/token").size(), c.polls) << c.what;
  }
}

// The page to open must lie on the server's own address. Another host, https or an upper-case
// scheme on the same host and port, a port with an extra digit, and the bare base address are all
// refused. The flow then stops after the device-code request, before showing anything or waiting.
TEST(Link, a_link_page_off_the_server_is_never_shown) {
  FakeServer fake;
  const std::string host_port = fake.base().substr(7);  // "127.0.0.1:<port>"
  for (const std::string& page : {std::string("https://evil.example/link?code=WDJB-MJHT"),
                                  "https://" + host_port + "/link", "HTTP://" + host_port + "/link",
                                  fake.base() + "0/link", fake.base()}) {
    // One fake serves every page, so its request log is cleared before each run for the count
    // check.
    fake.clear_requests();
    DeviceCodeAnswer a;
    a.verification_uri_complete = page;
    fake.set_device_code(a);
    const FlowRun run = run_link(fake);
    EXPECT_TRUE(run.shown.empty()) << page;
    EXPECT_TRUE(run.sleeps.empty()) << page;
    EXPECT_EQ(fake.count(), 1u) << page << ": only the device-code request";
    ASSERT_FALSE(run.result) << page;
    EXPECT_EQ(run.result.error().display(), "the server sent a link page on another address") << page;
  }
}

// A failed device-code request ends the flow before anything is shown. A text reply becomes a
// Network error naming the status, a JSON refusal becomes a Server error carrying the body text
// and status, and a busy reply becomes server_busy().
TEST(Link, request_failures_end_the_flow_unchanged) {
  struct Case {
    const char* what;
    std::string path;
    Reply reply;
    size_t shown;
    ApiError error;
  } cases[] = {
      {"device code unavailable", "/api/auth/device/code", Reply::text("down", 503), 0,
       ApiError::network("the server answered 503")},
      {"device code refused", "/api/auth/device/code", Reply::json({{"error", "too many PCs"}}, 403), 0,
       ApiError::server(R"({"error":"too many PCs"})", 403)},
      {"device code busy", "/api/auth/device/code", Reply::busy(), 0, ApiError::server_busy()},
  };
  for (const auto& c : cases) {
    FakeServer fake;
    fake.script("POST", c.path, c.reply);
    const FlowRun run = run_link(fake);
    EXPECT_EQ(run.shown.size(), c.shown) << c.what;
    ASSERT_FALSE(run.result) << c.what;
    EXPECT_EQ(run.result.error(), c.error) << c.what;
  }

  // A poll that is no JSON ends the flow at once: no retry.
  FakeServer fake;
  // Only the poll is scripted, so the device-code request gets the fake's default answer and the
  // flow reaches its first 5 s wait.
  fake.script("POST", "/api/auth/device/token", Reply::text("<html>maintenance</html>", 502));
  const FlowRun run = run_link(fake);
  ASSERT_FALSE(run.result);
  EXPECT_EQ(run.result.error().kind, ApiError::Kind::Network);
  EXPECT_EQ(run.sleeps, std::vector<std::uint64_t>{5});
}

}  // namespace
