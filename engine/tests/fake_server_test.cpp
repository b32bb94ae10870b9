// The fake sync server is shared by many tests; these pin the behaviour they
// rely on, through the engine's own HTTP agent.
#include "fake_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <optional>
#include <string>
#include <string_view>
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

// Outcome of one exchange; status 0 marks a transport failure, with the error message carried in
// body.
struct Call {
  int status = 0;
  std::string body;
};

// Sends one request to the fake with a fresh agent each time; failures are folded into a Call
// instead of thrown, so stall tests can observe status 0, and the 60 s overall limit only guards
// against a hung test.
Call call(FakeServer& fake, std::string method, const std::string& path, std::optional<std::string> body = {},
          std::optional<std::string> bearer = {}, swl_sync::http::Query query = {}) {
  Request req;
  req.method = std::move(method);
  req.url = fake.base() + path;
  req.body = std::move(body);
  req.bearer = std::move(bearer);
  req.query = std::move(query);
  swl_sync::http::Options o;
  o.https_only = false;  // the fake server speaks plain http on loopback
  o.timeouts.overall = 60s;
  const auto res = Agent(o).send(req);
  if (!res) return {0, res.error().message};
  return {res->status, res->body};
}

TEST(FakeServer, records_each_request_as_sent) {
  FakeServer fake;
  const std::string token = fake.add_device("Desk");
  const std::string packed = FakeServer::compress("journey text");
  // The query holds a non-ASCII name and a space, so the recorded raw query shows the agent's
  // percent-encoding (space as %20, not +) while the decoded pairs keep their order.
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
  // The fake keeps the compressed body as received, unpacks it, and stores the text as the
  // character's current journey.
  EXPECT_EQ(r.unpacked, "journey text");
  EXPECT_EQ(fake.current_journey("_retail_", "A B", "Zoë"), "journey text");
}

// The one-shot replies are used once each, in the order queued, before the standing script; a hook
// that returns nullopt passes the request on.
TEST(FakeServer, scripts_take_precedence_in_order_hook_once_standing_model) {
  FakeServer fake;
  fake.script("GET", "/v1/check", Reply::text("standing", 418));
  fake.script_once("GET", "/v1/check", Reply::text("first", 400));
  fake.script_once("GET", "/v1/check", Reply::busy());
  EXPECT_EQ(call(fake, "GET", "/v1/check").body, "first");
  // Reply::busy() answers with status 429.
  EXPECT_EQ(call(fake, "GET", "/v1/check").status, 429);
  EXPECT_EQ(call(fake, "GET", "/v1/check").body, "standing");
  fake.on([](const swl_test::Recorded& r) -> std::optional<Reply> {
    if (r.param("x") == "1") return Reply::text("hooked", 200);
    return std::nullopt;
  });
  EXPECT_EQ(call(fake, "GET", "/v1/check", {}, {}, {{"x", "1"}}).body, "hooked");
  EXPECT_EQ(call(fake, "GET", "/v1/check").body, "standing");
  // With the scripts gone and no x parameter for the hook to match, the account model answers, and
  // without a bearer it refuses with 401.
  fake.clear_scripts();
  EXPECT_EQ(call(fake, "GET", "/v1/check").status, 401) << "the model wants a token";
}

TEST(FakeServer, stalls_last_until_released) {
  // Each stall point gets a fresh server: one holds the answer before its head, the other partway
  // through the body.
  for (const auto stall : {Stall::BeforeHead, Stall::MidBody}) {
    FakeServer fake;
    Reply r = Reply::text("0123456789", 200);
    r.stall = stall;
    fake.script("GET", "/slow", r);
    Call got;
    // The client runs on its own thread because call blocks until the stalled answer ends.
    std::thread client([&] { got = call(fake, "GET", "/slow"); });
    ASSERT_TRUE(fake.wait_for_requests(1, 60s));
    // Once the request is recorded, 200 ms gives the client time to finish if the stall were not
    // holding it; got keeps status 0 until then.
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
  // With stall_for set the stall ends by itself after 300 ms, so the plain blocking call returns
  // the body without any release.
  r.stall_for = 300ms;
  fake.script("GET", "/slow", r);
  EXPECT_EQ(call(fake, "GET", "/slow").body, "late");
}

// Tests wait for a request to arrive and then act on what it was answered:
// the request recorded first is the one that took the first one-shot reply,
// even when an earlier one was still on its way in.
TEST(FakeServer, the_request_recorded_first_takes_the_first_one_shot_reply) {
  FakeServer fake;
  fake.script_once("GET", "/once", Reply::text("one-shot", 200));
  fake.script("GET", "/once", Reply::text("standing", 200));
  // held tells the test that the hook has seen request n=1; going keeps that request parked inside
  // the hook until the second request has been answered.
  std::promise<void> held;
  std::promise<void> go_on;
  const std::shared_future<void> going = go_on.get_future().share();
  // The hook sees each recorded request and passes it on with nullopt; for n=1 it blocks the
  // server's handling of that request until go_on is set.
  fake.on([&](const swl_test::Recorded& r) -> std::optional<Reply> {
    if (r.param("n") == "1") {
      held.set_value();
      going.wait();
    }
    return std::nullopt;
  });
  Call first;
  std::thread sending([&] { first = call(fake, "GET", "/once", {}, {}, {{"n", "1"}}); });
  held.get_future().wait();
  // Sent while request 1 is parked, so it can be answered before request 1 even though it arrived
  // later.
  const Call second = call(fake, "GET", "/once", {}, {}, {{"n", "2"}});
  go_on.set_value();
  sending.join();

  const auto recorded = fake.requests();
  ASSERT_EQ(recorded.size(), 2u);
  // Which request was recorded first is read from the log instead of assumed, and that one must
  // hold the one-shot reply while the other gets the standing one.
  const std::string recorded_first = recorded[0].param("n").value_or("");
  EXPECT_EQ((recorded_first == "1" ? first : second).body, "one-shot") << "recorded first: " << recorded_first;
  EXPECT_EQ((recorded_first == "1" ? second : first).body, "standing");
}

// Connects to the server with a receive buffer so small that an answer of
// megabytes stays with the server until this end reads it.
class SlowReader {
 public:
  // SO_RCVBUF is set before connect, so the 4096-byte buffer is in place when the connection
  // opens; a failed connect is remembered and makes send return false.
  explicit SlowReader(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    const int small = 4096;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  SlowReader(const SlowReader&) = delete;
  SlowReader& operator=(const SlowReader&) = delete;
  ~SlowReader() { ::close(fd_); }

  bool send(std::string_view bytes) {
    // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE; a partial send counts as failure.
    return connected_ && ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // Everything until the server closes, or nullopt when `limit` passes first.
  std::optional<std::string> read_all(std::chrono::milliseconds limit) {
    std::string got;
    const auto give_up = std::chrono::steady_clock::now() + limit;
    char buf[65536];
    while (true) {
      // The time left is recomputed on each pass, so the limit covers the whole read, not each
      // poll.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(give_up - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      // A poll error or timeout gives nullopt just as the deadline passing does.
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n < 0) return std::nullopt;
      // recv returning 0 means the server closed its end, which ends the answer since the request
      // asked for Connection: close.
      if (n == 0) return got;
      got.append(buf, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
  bool connected_ = false;
};

TEST(FakeServer, a_release_ends_the_stall_of_a_recorded_request_that_has_not_reached_it_yet) {
  FakeServer fake;
  // The first half is more than the sockets between the two ends hold: while
  // this end does not read, the answer is still sending it, short of its stall.
  const std::string body(16u << 20, 'x');
  Reply r = Reply::text(body, 200);
  r.stall = Stall::MidBody;
  fake.script("GET", "/slow", r);
  SlowReader reader(fake.port());
  // The request is written by hand so the SlowReader socket, not the agent, holds the connection
  // and decides when bytes are read.
  ASSERT_TRUE(reader.send("GET /slow HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
  ASSERT_TRUE(fake.wait_for_requests(1, 60s));
  fake.release();
  const auto got = reader.read_all(60s);
  ASSERT_TRUE(got.has_value()) << "the answer stalled after the release";
  EXPECT_TRUE(got->starts_with("HTTP/1.1 200")) << got->substr(0, 40);
  // The whole 16 MiB body must follow the blank line that ends the head, nothing lost or doubled.
  EXPECT_TRUE(got->ends_with("\r\n\r\n" + body));
}

TEST(FakeServer, device_code_flow_links_a_pc_whose_token_then_works) {
  FakeServer fake;
  const json code_req = {{"client_id", "stridewell-app"}, {"scope", "{}"}};
  const auto code = json::parse(call(fake, "POST", "/api/auth/device/code", code_req.dump()).body);
  // The verification URL points at the fake's own /link page with a fixed code.
  EXPECT_EQ(code["verification_uri_complete"], fake.base() + "/link?code=WDJB-MJHT");
  const json poll = {{"client_id", "stridewell-app"}, {"device_code", code["device_code"]}};
  EXPECT_EQ(json::parse(call(fake, "POST", "/api/auth/device/token", poll.dump()).body)["error"],
            "authorization_pending");
  // queue_polls lines up the answer for the next token poll ahead of the pending state.
  fake.queue_polls({{{"error", "slow_down"}}});
  EXPECT_EQ(json::parse(call(fake, "POST", "/api/auth/device/token", poll.dump()).body)["error"], "slow_down");
  // After approve(), the next poll yields the fake's fixed access token.
  fake.approve();
  const auto token = json::parse(call(fake, "POST", "/api/auth/device/token", poll.dump()).body);
  ASSERT_EQ(token["access_token"], FakeServer::kAccessToken);

  // /v1/link takes that access token and refuses any other bearer with 401; on success it returns
  // a per-PC token and the PC's id.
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
  // Two puts on the same character give versions v1 and v2; check reports only the latest.
  const auto v1 = fake.put_journey("_retail_", "Realm", "Ann", "first");
  const auto v2 = fake.put_journey("_retail_", "Realm", "Ann", "second");
  // edit_character changes the stored record directly, and the flag shows up as updateAddon in
  // check.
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
  // Restoring v1 adds a new version instead of rewinding, so the list below has three entries with
  // the restore first and marked current.
  EXPECT_EQ(call(fake, "POST", base + "/restore", json{{"version", v1}}.dump(), token).status, 200);
  EXPECT_EQ(fake.current_journey("_retail_", "Realm", "Ann"), "first");
  const auto versions = json::parse(call(fake, "GET", base + "/versions", {}, token).body);
  ASSERT_EQ(versions.size(), 3u);
  EXPECT_EQ(versions[0]["kind"], "restore");
  EXPECT_EQ(versions[0]["current"], true);

  const auto pcs = json::parse(call(fake, "GET", "/v1/devices", {}, token).body);
  ASSERT_EQ(pcs.size(), 1u);
  // The name is stored as sent, surrounding spaces included.
  EXPECT_EQ(call(fake, "PATCH", "/v1/devices/" + pcs[0]["id"].get<std::string>(), json{{"name", " Den "}}.dump(), token).status,
            200);
  EXPECT_EQ(fake.devices().at(0).name, " Den ");

  // Deleting a character by its id removes it from the model.
  EXPECT_EQ(call(fake, "DELETE", base, {}, token).status, 200);
  EXPECT_TRUE(fake.characters().empty());
}

}  // namespace
