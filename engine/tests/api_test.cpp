/*
 * Tests the sync API client against an in-process fake HTTP server. Each test scripts a reply for
 * a method and path, makes one Client call, then checks the requests the fake recorded and the
 * returned value or ApiError. The ApiTest fixture starts a fresh FakeServer, links one device and
 * builds a Client with its token, so no state carries over between tests. Table-driven cases share
 * one fixture, and each case scripts its route again or clears the recorded requests before it
 * runs. Together the tests pin request shapes, the mapping from status to error, answer parsing,
 * size limits, stall time-outs and address checks.
 */
#include "swl_sync/api.hpp"

#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_server.hpp"

namespace swl_sync::api {
// gtest finds these PrintTo overloads by argument-dependent lookup, so they must sit in the
// namespace of ApiError and TokenPoll. A failed comparison prints the kind as its integer, the
// status, and no more than the first 200 characters of the text, which keeps the ten-MiB error
// texts of the limit test out of the log.
void PrintTo(const ApiError& e, std::ostream* os) {
  *os << "ApiError{" << static_cast<int>(e.kind) << ", " << e.status << ", \"" << e.text.substr(0, 200) << "\"}";
}
// Prints the kind as its integer and the whole text, which here is short: a token, an error name
// or a description.
void PrintTo(const TokenPoll& p, std::ostream* os) { *os << "TokenPoll{" << static_cast<int>(p.kind) << ", \"" << p.text << "\"}"; }
}  // namespace swl_sync::api

namespace {

using namespace std::chrono_literals;
using swl_sync::api::ApiError;
using swl_sync::api::CheckEntry;
using swl_sync::api::Client;
using swl_sync::api::TokenPoll;
using swl_test::FakeServer;
using swl_test::Reply;
using Kind = ApiError::Kind;

// Expected byte for byte, charset included, on every request that carries a JSON body.
constexpr const char* kJson = "application/json; charset=utf-8";

// Gives all four phase budgets the same value and leaves the overall field as a
// default-constructed Timeouts has it.
swl_sync::http::Timeouts quick(std::chrono::milliseconds each = 400ms) {
  swl_sync::http::Timeouts t;
  t.connect = each;
  t.send_body = each;
  t.wait_head = each;
  t.receive_body = each;
  return t;
}

// For the tests that are not about time-outs: only a server that never
// answers reaches it, not a machine under load.
swl_sync::http::Timeouts patient() { return quick(60s); }

// Members are initialised in declaration order: the server first, then the device token it issues,
// then the client that uses both. Moving the client above the others would build it from an
// unstarted server and an empty token.
class ApiTest : public ::testing::Test {
 protected:
  FakeServer fake;
  std::string token = fake.add_device("Desk");
  Client client{fake.base(), token, patient()};
};

// check_body("") gives {"characters":[]}, the smallest answer that check accepts.
std::string check_body(const std::string& entries) { return "{\"characters\":[" + entries + "]}"; }

// ---------------------------------------------------------------- requests

TEST_F(ApiTest, each_operation_sends_its_method_path_query_headers_and_body) {
  // run makes one call and discards its result; the other fields describe the single request that
  // call must produce.
  struct Case {
    const char* what;
    std::function<void()> run;
    std::string method;
    std::string path;
    // A nullopt query and an empty query differ: the second still puts a "?" in the target.
    std::optional<std::string> raw_query;  // nullopt: no "?" at all
    std::optional<std::string> authorization;
    std::optional<std::string> content_type;
    std::string body;
  };
  // Header value expected on every call made with the fixture's token.
  const std::string bearer = "Bearer " + token;
  // Trailing slashes on the base must be dropped, since the device-code case expects
  // "/api/auth/device/code" with no doubled slash. No token is given, so the check case below
  // still sends a bare "Bearer".
  const Client anonymous(fake.base() + "///", std::nullopt, patient());
  // app() is chained twice on a temporary. The "check with app" case expects app=0.1.18, so the
  // later call replaces the earlier one.
  const Client versioned = Client(fake.base(), token, patient()).app("0.1.17").app("0.1.18");
  // The length is given because the literal holds a NUL: 8 + 1 + 9 + 1 = 19 bytes. The const char*
  // constructor would stop at the \0.
  const std::string file("-- saved\0variables\n", 19);
  // The upload cases pin the query: a space becomes %20, "ë" becomes its UTF-8 bytes %C3%AB, a
  // negative or zero received is sent, and an absent optional leaves its key out. The account
  // cases pin the body: keys sorted, "{}" for a POST with no body, and no body or content type on
  // GET and DELETE even when one is passed.
  Case cases[] = {
      {"device code", [&] { (void)anonymous.device_code("My PC", "linux"); }, "POST", "/api/auth/device/code",
       std::nullopt, std::nullopt, kJson,
       R"({"client_id":"stridewell-app","scope":"{\"pc\":\"My PC\",\"platform\":\"linux\"}"})"},
      {"device token", [&] { (void)client.device_token("dc-1"); }, "POST", "/api/auth/device/token", std::nullopt,
       std::nullopt, kJson,
       R"({"client_id":"stridewell-app","device_code":"dc-1","grant_type":"urn:ietf:params:oauth:grant-type:device_code"})"},
      {"link", [&] { (void)anonymous.link("access-9", "My PC", "linux"); }, "POST", "/v1/link",
       "name=My%20PC&platform=linux", "Bearer access-9", std::nullopt, ""},
      {"check without app", [&] { (void)client.check(); }, "GET", "/v1/check", std::nullopt, bearer, std::nullopt, ""},
      {"check with app", [&] { (void)versioned.check(); }, "GET", "/v1/check", "app=0.1.18", bearer, std::nullopt, ""},
      // HTTP drops blanks around a header value, so "Bearer " arrives as "Bearer";
      // the byte-exact line is checked with the HTTP agent.
      {"check without token", [&] { (void)anonymous.check(); }, "GET", "/v1/check", std::nullopt, "Bearer",
       std::nullopt, ""},
      {"upload, every key", [&] { (void)client.upload("_classic_era_", "Pyrewood Village", "Zoë", "1.4.0-beta", -3, file); },
       "POST", "/v1/upload", "game=_classic_era_&realm=Pyrewood%20Village&name=Zo%C3%AB&addon=1.4.0-beta&received=-3",
       bearer, std::nullopt, FakeServer::compress(file)},
      {"upload, no addon or received", [&] { (void)client.upload("_retail_", "Realm", "Ann", std::nullopt, std::nullopt, "x"); },
       "POST", "/v1/upload", "game=_retail_&realm=Realm&name=Ann", bearer, std::nullopt, FakeServer::compress("x")},
      {"upload, received zero", [&] { (void)client.upload("_retail_", "R", "A", std::nullopt, 0, "x"); }, "POST",
       "/v1/upload", "game=_retail_&realm=R&name=A&received=0", bearer, std::nullopt, FakeServer::compress("x")},
      {"download", [&] { (void)client.download(42); }, "GET", "/v1/versions/42", std::nullopt, bearer, std::nullopt, ""},
      {"download negative", [&] { (void)client.download(-7); }, "GET", "/v1/versions/-7", std::nullopt, bearer,
       std::nullopt, ""},
      {"export", [&] { (void)client.export_archive(); }, "GET", "/v1/export", std::nullopt, bearer, std::nullopt, ""},
      {"account POST sorts keys", [&] { (void)client.account("POST", "/v1/characters/-5/restore", swl_sync::json::Value{{"version", 3}, {"a", "b"}}); },
       "POST", "/v1/characters/-5/restore", std::nullopt, bearer, kJson, R"({"a":"b","version":3})"},
      {"account POST without body", [&] { (void)client.account("POST", "/v1/x", std::nullopt); }, "POST", "/v1/x",
       std::nullopt, bearer, kJson, "{}"},
      {"account PATCH", [&] { (void)client.account("PATCH", "/v1/devices/pc-1", swl_sync::json::Value{{"name", " Den "}}); },
       "PATCH", "/v1/devices/pc-1", std::nullopt, bearer, kJson, R"({"name":" Den "})"},
      {"account GET drops a body", [&] { (void)client.account("GET", "/v1/devices", swl_sync::json::Value{{"a", 1}}); },
       "GET", "/v1/devices", std::nullopt, bearer, std::nullopt, ""},
      {"account DELETE", [&] { (void)client.account("DELETE", "/v1/characters/9", std::nullopt); }, "DELETE",
       "/v1/characters/9", std::nullopt, bearer, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    // Without this, requests left by the previous case would break the check for exactly one
    // request.
    fake.clear_requests();
    c.run();
    const auto reqs = fake.requests();
    // Exactly one request also means the call neither retried nor followed anything.
    ASSERT_EQ(reqs.size(), 1u) << c.what;
    const auto& r = reqs[0];
    EXPECT_EQ(r.method, c.method) << c.what;
    EXPECT_EQ(r.path, c.path) << c.what;
    // has_query tells "/v1/check" apart from "/v1/check?", which the raw query alone cannot.
    EXPECT_EQ(r.has_query, c.raw_query.has_value()) << c.what << ": " << r.target;
    if (c.raw_query) {
      EXPECT_EQ(r.raw_query, *c.raw_query) << c.what;
    }
    // header() yields nullopt when the header is absent, so an expected nullopt asserts absence,
    // not an empty value.
    EXPECT_EQ(r.header("authorization"), c.authorization) << c.what;
    EXPECT_EQ(r.header("content-type"), c.content_type) << c.what;
    EXPECT_EQ(r.body, c.body) << c.what;
    // No request carries an Expect header, whatever the size or presence of its body.
    EXPECT_FALSE(r.header("expect")) << c.what;
  }
}

TEST_F(ApiTest, upload_body_is_the_file_compressed_and_the_answer_is_read) {
  // About 100 KB of repeated 'z' compresses well, so the size check below can rely on the body
  // shrinking.
  const std::string file = "Stridewell = {\n  [\"rosterKey\"] = \"Ann-Realm\",\n}\n" + std::string(100000, 'z');
  const auto answer = client.upload("_retail_", "Realm", "Ann", "2.0.0", 7, file);
  ASSERT_TRUE(answer) << answer.error().display();
  EXPECT_EQ(answer->status, "stored");
  // unpacked is the fake's decompression of the body it received, compared with the original file.
  const auto sent = fake.requests_to("/v1/upload").at(0);
  EXPECT_EQ(sent.unpacked, file);
  EXPECT_LT(sent.body.size(), file.size()) << "the body is compressed";
  // The fake stores the upload as a new version, and the answer must report that version's id.
  EXPECT_EQ(fake.characters().at(0).versions.at(0).id, answer->version);
}

// Every upload of a client goes through one compression context; each body
// must still be the one-shot frame of its own file, in sequence and when
// several threads upload at once.
TEST_F(ApiTest, every_upload_of_one_client_is_its_own_file_compressed_alone) {
  // Four files: 300 KB plus a tail, one byte, empty, and 70 KB. Then eight more where file i
  // carries 1000*(i+1) 'z's, from 1000 to 8000.
  std::vector<std::string> files = {std::string(300000, 'a') + "tail", "x", "", std::string(70000, 'q')};
  for (int i = 0; i < 8; ++i) files.push_back("file " + std::to_string(i) + std::string(1000 * (i + 1), 'z'));
  // The first four are sent one after another, so their order on the server is known.
  for (std::size_t i = 0; i < 4; ++i) {
    ASSERT_TRUE(client.upload("_retail_", "Realm", "Ann", std::nullopt, std::nullopt, files[i]));
  }
  std::vector<std::thread> threads;
  for (std::size_t i = 4; i < files.size(); ++i) {
    // i is captured by value because the loop variable changes before the thread runs. Concurrent
    // arrival order is unknown, so these bodies are compared as a multiset.
    threads.emplace_back([&, i] { (void)client.upload("_retail_", "Realm", "Ann", std::nullopt, std::nullopt, files[i]); });
  }
  for (auto& t : threads) t.join();

  const auto sent = fake.requests_to("/v1/upload");
  ASSERT_EQ(sent.size(), files.size());
  std::multiset<std::string> bodies, expected;
  // Sequential uploads are checked index by index against a fresh one-shot compression of each
  // file.
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(sent[i].body, FakeServer::compress(files[i])) << i;
  for (const auto& r : sent) bodies.insert(r.body);
  for (const auto& f : files) expected.insert(FakeServer::compress(f));
  // Multiset equality requires that each body is exactly one file's own compression, duplicates
  // counted. A body mixing two files would match none of them.
  EXPECT_EQ(bodies, expected);
}

// ---------------------------------------------------------------- statuses

TEST_F(ApiTest, statuses_map_to_errors_and_display_texts) {
  // An empty display means the display text is not compared.
  struct Case {
    int status;
    std::string body;
    std::optional<Kind> kind;  // nullopt: success
    std::string display;
  } cases[] = {
      {200, check_body(""), std::nullopt, ""},
      {201, check_body(""), std::nullopt, ""},
      {401, R"({"error":"who are you"})", Kind::NotLinked, "this PC isn't linked"},
      {429, "", Kind::ServerBusy, "the server is busy; trying again shortly"},
      {500, "boom", Kind::Network, "couldn't reach the server: the server answered 500"},
      {503, R"({"error":"maintenance"})", Kind::Network, "couldn't reach the server: the server answered 503"},
      {599, "", Kind::Network, "couldn't reach the server: the server answered 599"},
      {400, R"({"error":"bad app version"})", Kind::Server, "bad app version"},
      {404, "Not here", Kind::Server, "the server answered 404: Not here"},
      {403, "", Kind::Server, "the server answered 403: "},
      {409, R"({"error":7})", Kind::Server, R"(the server answered 409: {"error":7})"},
      {410, R"({"error":"gone"} and more)", Kind::Server, R"(the server answered 410: {"error":"gone"} and more)"},
      {418, "a\xff", Kind::Server, "the server answered 418: a\xEF\xBF\xBD"},
      {304, "", Kind::Server, "the server answered 304: "},
      {600, "odd", Kind::Server, "the server answered 600: odd"},
      {200, "not json", Kind::Network, ""},
  };
  for (const auto& c : cases) {
    // Scripting the route again replaces the previous case's reply.
    fake.script("GET", "/v1/check", Reply::text(c.body, c.status));
    const auto got = client.check();
    if (!c.kind) {
      EXPECT_TRUE(got) << c.status << ": " << got.error().display();
      continue;
    }
    ASSERT_FALSE(got) << c.status;
    EXPECT_EQ(got.error().kind, *c.kind) << c.status;
    if (!c.display.empty()) {
      EXPECT_EQ(got.error().display(), c.display) << c.status;
    }
    // Only Server errors are required to keep the HTTP status.
    if (c.kind == Kind::Server) {
      EXPECT_EQ(got.error().status, c.status);
    }
  }
}

TEST_F(ApiTest, a_redirect_loop_is_a_network_error) {
  // The 302 points back at its own path, so following it never ends.
  Reply loop = Reply::text("", 302);
  loop.headers = {{"Location", "/v1/loop"}};
  fake.script("GET", "/v1/loop", loop);
  const auto got = client.account("GET", "/v1/loop", std::nullopt);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, Kind::Network);
  EXPECT_TRUE(got.error().display().starts_with("couldn't reach the server: ")) << got.error().display();
  // The client stops after ten redirects, and the fake records all eleven requests.
  EXPECT_EQ(fake.requests_to("/v1/loop").size(), 11u) << "the first request and ten redirects";
}

// Status 0 shows the text bare, even when it is JSON. Any other status shows the error string of a
// JSON object, even under 200, and an empty string stays empty. Anything else, including a
// repeated error key or a JSON array, shows the whole body behind "the server answered N: ".
TEST(ApiErrorDisplay, shows_status_zero_bare_and_others_behind_the_prefix) {
  struct Case {
    ApiError error;
    std::string display;
  } cases[] = {
      {ApiError::server("started over", 0), "started over"},
      {ApiError::server(R"({"error":"x"})", 0), R"({"error":"x"})"},
      {ApiError::server(R"({"error":"x"})", 200), "x"},
      {ApiError::server(R"({"error":""})", 400), ""},
      // A repeated `error` leaves it unclear which text is meant: the body is shown.
      {ApiError::server(R"({"error":"a","error":"b"})", 400), R"(the server answered 400: {"error":"a","error":"b"})"},
      // Other keys, read by nobody, may repeat.
      {ApiError::server(R"({"error":"gone","detail":{"id":1,"id":2},"detail":null})", 410), "gone"},
      {ApiError::server(R"(["error"])", 400), R"(the server answered 400: ["error"])"},
      {ApiError::server("the code expired before it was approved", 400),
       "the server answered 400: the code expired before it was approved"},
      {ApiError::server("the journey is over 32 MB", 200), "the server answered 200: the journey is over 32 MB"},
      {ApiError::network("timed out"), "couldn't reach the server: timed out"},
      {ApiError::not_linked(), "this PC isn't linked"},
      {ApiError::server_busy(), "the server is busy; trying again shortly"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.display(), c.display);
}

// ---------------------------------------------------------------- device token

TEST_F(ApiTest, device_token_answers_are_read_from_the_json_whatever_the_status) {
  // nullopt means the call must fail with a Network error.
  struct Case {
    int status;
    std::string body;
    std::optional<TokenPoll> poll;  // nullopt: a Network error
  } cases[] = {
      {400, R"({"error":"authorization_pending","error_description":"wait"})", TokenPoll{TokenPoll::Kind::Pending, ""}},
      {400, R"({"error":"slow_down"})", TokenPoll{TokenPoll::Kind::SlowDown, ""}},
      {400, R"({"error":"access_denied"})", TokenPoll{TokenPoll::Kind::Failed, "access_denied"}},
      {400, R"({"error":"expired_token","error_description":"too late"})", TokenPoll{TokenPoll::Kind::Failed, "too late"}},
      {400, R"({"error":"x","error_description":""})", TokenPoll{TokenPoll::Kind::Failed, ""}},
      {200, "{}", TokenPoll{TokenPoll::Kind::Failed, "no answer"}},
      {200, R"({"error":5,"error_description":null})", TokenPoll{TokenPoll::Kind::Failed, "no answer"}},
      {200, "[1]", TokenPoll{TokenPoll::Kind::Failed, "no answer"}},
      {200, "<html>sign in</html>", std::nullopt},
      {200, "", std::nullopt},
      {200, R"({"access_token":"tok","error":"slow_down"})", TokenPoll{TokenPoll::Kind::Token, "tok"}},
      {500, R"({"access_token":""})", TokenPoll{TokenPoll::Kind::Token, ""}},
      {200, R"({"access_token":5,"error":"authorization_pending"})", TokenPoll{TokenPoll::Kind::Pending, ""}},
      {401, R"({"error":"authorization_pending"})", TokenPoll{TokenPoll::Kind::Pending, ""}},
      {429, R"({"error":"slow_down"})", TokenPoll{TokenPoll::Kind::SlowDown, ""}},
  };
  for (const auto& c : cases) {
    fake.script("POST", "/api/auth/device/token", Reply::text(c.body, c.status));
    // The poll result compares by kind and text, so a Token carries the access token itself.
    const auto got = client.device_token("device-code-1");
    if (c.poll) {
      ASSERT_TRUE(got) << c.body << ": " << got.error().display();
      EXPECT_EQ(*got, *c.poll) << c.body;
    } else {
      ASSERT_FALSE(got) << c.body;
      EXPECT_EQ(got.error().kind, Kind::Network) << c.body;
    }
  }
}

// ---------------------------------------------------------------- answer shapes

TEST_F(ApiTest, check_reads_entries_in_order_with_optional_keys) {
  // Keys that are not read are ignored, repeated or not, inside or outside the entries.
  fake.script("GET", "/v1/check",
              Reply::text(R"({"meta":{"page":1,"page":1},"characters":[)"
                          R"({"game":"_retail_","realm":"R","name":"B","version":9,"fingerprint":"ab",)"
                          R"("restore":-2,"updateAddon":true,"rejected":"too old","extra":[1],"extra":{"a":1,"a":2}},)"
                          R"({"game":"_classic_","realm":"R","name":"A","version":null,"fingerprint":"",)"
                          R"("updateAddon":false}],"meta":null})",
                          200));
  // Unread keys such as meta and extra may repeat, here at the top level and inside an entry,
  // without failing.
  const auto got = client.check();
  ASSERT_TRUE(got) << got.error().display();
  // Entries come back in list order. A null version and a missing restore or rejected both become
  // nullopt, and an empty fingerprint stays an empty string.
  const std::vector<CheckEntry> want = {
      {"_retail_", "R", "B", 9, "ab", -2, true, "too old"},
      {"_classic_", "R", "A", std::nullopt, "", std::nullopt, false, std::nullopt},
  };
  EXPECT_EQ(*got, want);
}

TEST_F(ApiTest, answers_of_the_wrong_shape_are_network_errors) {
  // Holds every required entry key except updateAddon, so a case adds it or leaves it out on
  // purpose.
  const std::string good_entry = R"("game":"g","realm":"r","name":"n","fingerprint":"f")";
  struct Case {
    const char* what;
    std::string method, path, body;
    std::function<bool()> fails;
  } cases[] = {
      {"entry without updateAddon", "GET", "/v1/check", check_body("{" + good_entry + "}"), [&] { return !client.check(); }},
      {"entry with a text version", "GET", "/v1/check", check_body("{" + good_entry + R"(,"updateAddon":true,"version":"9"})"),
       [&] { return !client.check(); }},
      {"repeated key", "GET", "/v1/check", R"({"characters":[],"characters":[]})", [&] { return !client.check(); }},
      {"repeated key of an entry", "GET", "/v1/check",
       check_body("{" + good_entry + R"(,"updateAddon":true,"name":"m"})"), [&] { return !client.check(); }},
      {"repeated key of the device code", "POST", "/api/auth/device/code",
       R"({"device_code":"d","user_code":"u","verification_uri_complete":"v","interval":5,"expires_in":5,"interval":6})",
       [&] { return !client.device_code("pc", "linux"); }},
      {"repeated key of the link", "POST", "/v1/link", R"({"token":"t","pc":"p","battletag":"b","token":"u"})",
       [&] { return !client.link("a", "pc", "linux"); }},
      {"repeated key of the upload", "POST", "/v1/upload", R"({"version":3,"status":"ok","status":"new"})",
       [&] { return !client.upload("g", "r", "n", std::nullopt, std::nullopt, "x"); }},
      {"nested too deep", "GET", "/v1/check", R"({"characters":[],"x":)" + std::string(300, '[') + std::string(300, ']') + "}",
       [&] { return !client.check(); }},
      {"no characters", "GET", "/v1/check", "{}", [&] { return !client.check(); }},
      {"characters not a list", "GET", "/v1/check", R"({"characters":{}})", [&] { return !client.check(); }},
      {"device code without expires_in", "POST", "/api/auth/device/code",
       R"({"device_code":"d","user_code":"u","verification_uri_complete":"v","interval":5})",
       [&] { return !client.device_code("pc", "linux"); }},
      {"device code with a negative interval", "POST", "/api/auth/device/code",
       R"({"device_code":"d","user_code":"u","verification_uri_complete":"v","interval":-1,"expires_in":5})",
       [&] { return !client.device_code("pc", "linux"); }},
      {"link without battletag", "POST", "/v1/link", R"({"token":"t","pc":"p"})",
       [&] { return !client.link("a", "pc", "linux"); }},
      {"upload without status", "POST", "/v1/upload", R"({"version":3})",
       [&] { return !client.upload("g", "r", "n", std::nullopt, std::nullopt, "x"); }},
      {"account with an empty body", "GET", "/v1/devices/", "", [&] { return !client.account("GET", "/v1/devices/", std::nullopt); }},
  };
  // Each case scripts its own route and reply before its call.
  for (const auto& c : cases) {
    fake.script(c.method, c.path, Reply::text(c.body, 200));
    EXPECT_TRUE(c.fails()) << c.what;
  }
  // And the error is Network, displayed behind the prefix.
  const auto got = client.check();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, Kind::Network);
  fake.script("GET", "/v1/check", Reply::text(check_body("{" + good_entry + "}"), 200));
  const auto missing = client.check();
  ASSERT_FALSE(missing);
  // The Network error names the key that is missing, so the display helps trace the answer.
  EXPECT_NE(missing.error().display().find("updateAddon"), std::string::npos) << missing.error().display();
}

TEST_F(ApiTest, account_deletion_confirmed_without_content_is_success) {
  // Only 204 lets an empty body count as success, and the answer is then the JSON null value.
  fake.script("DELETE", "/v1/characters/1", Reply::text("", 204));
  const auto deleted = client.account("DELETE", "/v1/characters/1", std::nullopt);
  ASSERT_TRUE(deleted) << deleted.error().display();
  EXPECT_TRUE(deleted->is_null());
  // Other successes still need a JSON body.
  fake.script("DELETE", "/v1/characters/2", Reply::text("", 200));
  EXPECT_FALSE(client.account("DELETE", "/v1/characters/2", std::nullopt));
}

TEST_F(ApiTest, device_code_and_link_read_their_answers) {
  // interval is the largest unsigned 64-bit value and expires_in is zero. Both must come back
  // unchanged, so the client sets no bound on them other than refusing negatives.
  fake.set_device_code({"dc", "ABCD-EFGH", "", 18446744073709551615ull, 0});
  const auto code = client.device_code("pc", "linux");
  ASSERT_TRUE(code) << code.error().display();
  EXPECT_EQ(code->device_code, "dc");
  EXPECT_EQ(code->user_code, "ABCD-EFGH");
  // The fake builds this address from the server's base and the user code.
  EXPECT_EQ(code->verification_uri_complete, fake.base() + "/link?code=ABCD-EFGH");
  EXPECT_EQ(code->interval, 18446744073709551615ull);
  EXPECT_EQ(code->expires_in, 0u);

  const auto linked = client.link(FakeServer::kAccessToken, "Den PC", "linux");
  ASSERT_TRUE(linked) << linked.error().display();
  // Linking with the fake's access token adds a device under the given name, and the answer
  // carries that device's token.
  EXPECT_EQ(linked->battletag, "Player#1234");
  EXPECT_EQ(fake.devices().back().name, "Den PC");
  EXPECT_EQ(linked->token, fake.devices().back().token);
  const auto refused = client.link("not-the-access-token", "Den PC", "linux");
  ASSERT_FALSE(refused);
  // A wrong access token is reported as NotLinked, not as a Server error.
  EXPECT_EQ(refused.error().kind, Kind::NotLinked);
}

// ---------------------------------------------------------------- limits

std::string padded_json(size_t size) {
  // Pads the smallest valid check answer with trailing spaces to exactly size bytes. size must be
  // at least that answer's length, since the subtraction is unsigned.
  std::string body = check_body("");
  body += std::string(size - body.size(), ' ');
  return body;
}

TEST_F(ApiTest, json_answers_and_error_texts_are_read_up_to_ten_mib) {
  // The limit is inclusive: exactly ten MiB parses, and one byte more is a Network error.
  constexpr size_t kLimit = 10485760;
  fake.script("GET", "/v1/check", Reply::text(padded_json(kLimit), 200));
  EXPECT_TRUE(client.check());
  fake.script("GET", "/v1/check", Reply::text(padded_json(kLimit + 1), 200));
  const auto over = client.check();
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind, Kind::Network);

  fake.script("GET", "/v1/check", Reply::text(std::string(kLimit, 'e'), 404));
  const auto text = client.check();
  ASSERT_FALSE(text);
  // An error text of exactly the limit is kept whole.
  EXPECT_EQ(text.error().text.size(), kLimit);
  fake.script("GET", "/v1/check", Reply::text(std::string(kLimit + 1, 'e'), 404));
  const auto unread = client.check();
  ASSERT_FALSE(unread);
  // Over the limit the text is dropped, but the error stays Server 404 rather than becoming
  // Network.
  EXPECT_EQ(unread.error(), ApiError::server("", 404)) << "an error text that cannot be read is empty";
}

// Bytes that no compressor shrinks, made the same way every run.
std::string noise(size_t size) {
  // A 64-bit xorshift generator with a fixed seed. Each output byte is the low 8 bits of the state
  // after one step, so the same bytes come out on every run.
  std::string out(size, '\0');
  std::uint64_t x = 0x9E3779B97F4A7C15ull;
  for (auto& c : out) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x);
  }
  return out;
}

TEST_F(ApiTest, journeys_are_bounded_checked_and_decoded) {
  // 32 MiB, the bound on the decoded journey and on the compressed body alike.
  constexpr size_t kLimit = 33554432;
  const std::string exact(kLimit, 'j');
  const std::string packed = FakeServer::compress("valid journey");
  std::string bomb;
  // Four MiB of zeros compress to a small frame. 64 copies in a row decode to 256 MiB, which the
  // client must stop at the 32 MiB bound instead of inflating.
  const std::string zeros = FakeServer::compress(std::string(4u << 20, '\0'));
  for (int i = 0; i < 64; ++i) bomb += zeros;
  struct Case {
    const char* what;
    std::string body;
    std::optional<std::string> text;  // the journey, or
    std::optional<ApiError> error;    // the error (a Network error's text is not compared)
  } cases[] = {
      {"exactly 32 MiB", FakeServer::compress(exact), exact, std::nullopt},
      {"one byte more", FakeServer::compress(exact + "j"), std::nullopt, ApiError::server("the journey is over 32 MB", 200)},
      {"a bomb of 256 MiB", bomb, std::nullopt,
       ApiError::server("the journey is over 32 MB", 200)},
      {"not UTF-8", FakeServer::compress("caf\xe9"), std::nullopt, ApiError::server("the journey isn't text", 200)},
      {"two frames", packed + FakeServer::compress(" and more"), "valid journey and more", std::nullopt},
      {"a frame of nothing", FakeServer::compress(""), "", std::nullopt},
      {"compressed body of exactly 32 MiB is read, then not zstd", noise(kLimit), std::nullopt, std::nullopt},
      {"compressed body one byte over", noise(kLimit + 1), std::nullopt, ApiError::network("")},
  };
  for (const auto& c : cases) {
    fake.script("GET", "/v1/versions/5", Reply::text(c.body, 200));
    const auto got = client.download(5);
    if (c.text) {
      ASSERT_TRUE(got) << c.what << ": " << got.error().display();
      // EXPECT_TRUE on == keeps gtest from printing 32-MiB strings when it fails.
      EXPECT_TRUE(*got == *c.text) << c.what;
      continue;
    }
    ASSERT_FALSE(got) << c.what;
    // No expected error means the "not a journey" Server error, of which only the prefix is
    // compared.
    if (!c.error) {
      EXPECT_EQ(got.error().status, 200) << c.what;
      EXPECT_TRUE(got.error().text.starts_with("not a journey: ")) << c.what << ": " << got.error().text;
    } else if (c.error->kind == Kind::Network) {
      EXPECT_EQ(got.error().kind, Kind::Network) << c.what;
    } else {
      EXPECT_EQ(got.error(), *c.error) << c.what;
    }
  }
}

TEST_F(ApiTest, a_body_that_is_not_zstd_or_ends_inside_a_frame_is_not_a_journey) {
  const std::string packed = FakeServer::compress(std::string(5000, 'q') + "tail");
  for (const std::string& body :
       {std::string("-- plain lua"), packed.substr(0, packed.size() - 3), packed + "junk", std::string()}) {
    fake.script("GET", "/v1/versions/5", Reply::text(body, 200));
    const auto got = client.download(5);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, Kind::Server);
    EXPECT_EQ(got.error().status, 200);
    EXPECT_TRUE(got.error().text.starts_with("not a journey: ")) << got.error().text;
    EXPECT_TRUE(got.error().display().starts_with("the server answered 200: not a journey: ")) << got.error().display();
  }
}

TEST_F(ApiTest, download_of_a_stored_version_and_of_a_missing_one) {
  // The fake stores the journey compressed and returns its new version id.
  const auto version = fake.put_journey("_retail_", "Realm", "Ann", "Zoë's journey");
  const auto got = client.download(version);
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(*got, "Zoë's journey");
  // An id the fake never issued gives a Server error that keeps status 404.
  const auto missing = client.download(version + 100);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, Kind::Server);
  EXPECT_EQ(missing.error().status, 404);
}

TEST_F(ApiTest, export_returns_the_archive_bytes) {
  // Arbitrary bytes that aren't UTF-8 must come back unchanged: the export is neither decoded nor
  // checked as text.
  const std::string archive = "PK\x03\x04" + noise(4096);
  fake.set_export(archive);
  const auto got = client.export_archive();
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_TRUE(*got == archive);
}

// ---------------------------------------------------------------- stalls

TEST_F(ApiTest, a_stalled_server_ends_the_call_with_a_network_error_within_the_budget) {
  // A 400 ms budget for each phase, so a stall ends the call well inside the 30 s bound checked
  // below.
  const Client impatient(fake.base(), token, quick(400ms));
  struct Case {
    const char* what;
    swl_test::Stall stall;
    std::function<std::expected<void, ApiError>()> run;
  } cases[] = {
      {"check, no head", swl_test::Stall::BeforeHead,
       [&]() -> std::expected<void, ApiError> {
         auto r = impatient.check();
         if (!r) return std::unexpected(r.error());
         return {};
       }},
      {"download, half a body", swl_test::Stall::MidBody,
       [&]() -> std::expected<void, ApiError> {
         auto r = impatient.download(5);
         if (!r) return std::unexpected(r.error());
         return {};
       }},
  };
  for (const auto& c : cases) {
    // The mid-body case sends 100 KB of compressed noise so the stall falls inside a large body.
    // Both routes get the same reply, and the case picks one by the call it makes.
    Reply stalled = Reply::text(c.stall == swl_test::Stall::MidBody ? FakeServer::compress(noise(100000)) : check_body(""), 200);
    stalled.stall = c.stall;
    fake.script("GET", "/v1/check", stalled);
    fake.script("GET", "/v1/versions/5", stalled);
    const auto start = std::chrono::steady_clock::now();
    const auto got = c.run();
    // The budget is 400 ms a phase; a loaded machine may take some seconds
    // more, a client that kept to the default 120-s wait far more.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s) << c.what;
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(got.error().kind, Kind::Network) << c.what;
    // Frees the fake's stalled connection before the next case scripts its reply.
    fake.release();
  }
}

TEST_F(ApiTest, a_server_error_is_not_kept_waiting_for_its_body) {
  // The client here is the fixture's patient one. A 503 must end the call without reading its
  // stalled body.
  Reply stalled = Reply::text(std::string(1000, 'x'), 503);
  stalled.stall = swl_test::Stall::MidBody;
  fake.script("GET", "/v1/check", stalled);
  const auto start = std::chrono::steady_clock::now();
  const auto got = client.check();
  // Waiting for the body would take the client's whole minute.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  ASSERT_FALSE(got);
  // The error text holds the status only, never any of the body.
  EXPECT_EQ(got.error(), ApiError::network("the server answered 503"));
}

TEST(ApiTransport, no_server_at_all_is_a_network_error) {
  int port = 0;
  {
    // The server is destroyed as this block ends, so its port is normally left with no listener.
    FakeServer gone;
    port = gone.port();
  }
  const Client client("http://127.0.0.1:" + std::to_string(port), "t", quick());
  const auto got = client.check();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, Kind::Network);
  EXPECT_TRUE(got.error().display().starts_with("couldn't reach the server: ")) << got.error().display();
}

// The account token travels with the calls: plain http only to the loopback
// names of test builds. The IPv4-mapped form of 127.0.0.1 reaches the fake
// server but is none of those names.
TEST(ApiTransport, plain_http_is_refused_outside_the_test_loopback_names) {
  FakeServer fake;
  const std::string token = fake.add_device("Desk");
  // The IPv4-mapped address reaches the fake but is not one of the names that allow plain http.
  const std::string other_name = "http://[::ffff:127.0.0.1]:" + std::to_string(fake.port());

  const auto direct = Client(other_name, token, patient()).check();
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().kind, Kind::Network);
  // The refusal happens before any request is sent, so the token never leaves the client.
  EXPECT_TRUE(fake.requests_to("/v1/check").empty()) << "the token went out over plain http";

  const auto allowed = Client(fake.base(), token, patient()).check();
  EXPECT_TRUE(allowed) << allowed.error().display();
}

// ---------------------------------------------------------------- account and is_own

TEST_F(ApiTest, account_refuses_other_methods_without_sending_anything) {
  // The method is matched case-sensitively, so "get" and "Post" are refused, as are an empty
  // method and HEAD.
  for (const std::string method : {"get", "PUT", "Post", "", "HEAD"}) {
    const auto got = client.account(method, "/v1/devices", std::nullopt);
    ASSERT_FALSE(got) << method;
    // Status 0 makes the display the bare text, without the server prefix.
    EXPECT_EQ(got.error(), ApiError::server("the app can't make a " + method + " call", 0));
    EXPECT_EQ(got.error().display(), "the app can't make a " + method + " call");
  }
  // No refused method reaches the server.
  EXPECT_EQ(fake.count(), 0u);
}

TEST_F(ApiTest, account_answers_the_servers_json_value) {
  const auto devices = client.account("GET", "/v1/devices", std::nullopt);
  ASSERT_TRUE(devices) << devices.error().display();
  ASSERT_TRUE(devices->is_array());
  // The fixture's own device is listed under the name given to add_device.
  EXPECT_EQ((*devices)[0]["name"], "Desk");
  fake.script("DELETE", "/v1/devices/pc-1", Reply::text(R"({"error":"that PC is busy"})", 409));
  const auto refused = client.account("DELETE", "/v1/devices/pc-1", std::nullopt);
  ASSERT_FALSE(refused);
  // A 409 whose JSON error is a string shows that string alone.
  EXPECT_EQ(refused.error().display(), "that PC is busy");
}

TEST_F(ApiTest, an_account_answer_nested_too_deep_is_refused_and_a_repeat_is_not) {
  // 200 KB, far inside the answer limit, and deep enough to overflow the
  // stack of the writer that hands an answer on to the page.
  fake.script("GET", "/v1/characters", Reply::text(std::string(100000, '[') + std::string(100000, ']'), 200));
  const auto deep = client.account("GET", "/v1/characters", std::nullopt);
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().display(), "couldn't reach the server: JSON nested deeper than 256 levels");

  // Nothing of an account answer is read here: it goes on as the page's
  // own reader would take it.
  fake.script("GET", "/v1/devices", Reply::text(R"([{"id":"a","name":"Desk","name":"Den"}])", 200));
  const auto devices = client.account("GET", "/v1/devices", std::nullopt);
  ASSERT_TRUE(devices) << devices.error().display();
  // A repeated key in an account answer is kept with its later value, not refused.
  EXPECT_EQ(swl_sync::json::dump_compact(*devices), R"([{"id":"a","name":"Den"}])");
}

TEST(ApiClient, a_client_built_for_the_program_waits_as_long_as_slow_links_need) {
  using std::chrono::seconds;
  // The two-argument constructor uses the program's default time-outs, checked below.
  const Client client("https://sync.example.com", std::nullopt);
  EXPECT_EQ(client.timeouts().connect, seconds(30));
  EXPECT_EQ(client.timeouts().send_body, seconds(1800));
  EXPECT_EQ(client.timeouts().wait_head, seconds(120));
  EXPECT_EQ(client.timeouts().receive_body, seconds(1800));
  // No overall bound is set, so a long upload is limited only by its phase budgets.
  EXPECT_EQ(client.timeouts().overall, std::nullopt);
}

TEST(ApiClient, is_own_takes_only_addresses_under_the_base) {
  // The base is stored without its trailing slashes, so both spellings behave the same.
  for (const std::string base : {"https://sync.example.com", "https://sync.example.com//"}) {
    const Client client(base, std::nullopt);
    EXPECT_EQ(client.base(), "https://sync.example.com");
    struct Case {
      std::string address;
      bool own;
    } cases[] = {
        {"https://sync.example.com/link?code=AB", true},
        {"https://sync.example.com/", true},
        {"https://sync.example.com", false},
        {"https://sync.example.com.evil.net/link", false},
        {"https://sync.example.comx/link", false},
        {"http://sync.example.com/link", false},
        {"https://Sync.example.com/link", false},
        {"https://sync.example.com:443/link", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(client.is_own(c.address), c.own) << base << " " << c.address;
  }
  // A base made only of slashes trims down to an empty string.
  EXPECT_EQ(Client("///", std::nullopt).base(), "");
}

}  // namespace
