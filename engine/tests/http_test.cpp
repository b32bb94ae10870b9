/*
 * Tests the engine's HTTP agent against RawServer, a loopback TCP server whose per-connection
 * scripts can answer with any bytes, stall, or never read. Each test builds a server with a
 * script, sends through an Agent made from Options, and checks both the response and the raw
 * requests the server logged through read_request. loopback() allows plain http and phases() sets
 * one budget for every phase; the other helpers build canned answers and inspect request heads.
 * The tests cover encoding, headers, answer handling, redirects, scheme rules, time-outs, caller
 * stops and connection sharing.
 */
#include "swl_sync/http.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using swl_sync::http::Agent;
using swl_sync::http::Options;
using swl_sync::http::Request;

// A plain TCP server on 127.0.0.1 whose connections are handled by a script,
// for answers no HTTP library would give: no head at all, half a body, a
// peer that never reads.
class RawServer {
 public:
  using Script = std::function<void(int fd, RawServer& self)>;

  // Binding with port 0 lets the kernel pick a free port, read back with getsockname. With a null
  // script no accept thread starts, so connections queue up to backlog and are never accepted.
  explicit RawServer(Script script, int backlog = 16) : script_(std::move(script)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    EXPECT_EQ(::listen(listener_, backlog), 0);
    if (script_) accept_thread_ = std::thread([this] { accept_loop(); });
  }

  // stop_ is set first so hold and read_request loops end; shutting the listener down wakes the
  // blocked accept, which then fails and ends the accept loop before the workers are joined.
  ~RawServer() {
    stop_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    if (accept_thread_.joinable()) accept_thread_.join();
    for (auto& t : workers_) t.join();
    ::close(listener_);
  }

  int port() const { return port_; }
  std::string url(const std::string& path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  bool stopping() const { return stop_; }

  // Blocks until the server stops, for scripts that stall.
  void hold() {
    while (!stop_) std::this_thread::sleep_for(10ms);
  }

  // Reads one request: its head and as many body bytes as Content-Length says.
  std::string read_request(int fd) {
    std::string data;
    char buf[65536];
    // body_from stays npos until the blank line ending the head is seen; want is the
    // Content-Length, 0 when there is none.
    size_t body_from = std::string::npos;
    size_t want = 0;
    while (!stop_) {
      // Checked before each recv, so a request whose body has fully arrived returns without
      // waiting for bytes the client will not send.
      if (body_from != std::string::npos && data.size() >= body_from + want) break;
      pollfd p{fd, POLLIN, 0};
      // Polls in 50 ms slices so a stop is noticed.
      if (::poll(&p, 1, 50) <= 0) continue;
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      // On close or error the bytes so far are returned; an empty result means the client closed
      // without a new request, which the keep-alive scripts use to end.
      if (n <= 0) break;
      data.append(buf, static_cast<size_t>(n));
      if (body_from == std::string::npos) {
        const auto end = data.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        body_from = end + 4;
        const auto head = data.substr(0, end);
        const auto cl = head.find("Content-Length: ");
        // Matches this exact spelling of the header; 16 is the length of "Content-Length: ", so
        // "Content-Length: 9" gives want 9.
        if (cl != std::string::npos) want = std::stoul(head.substr(cl + 16));
      }
    }
    std::lock_guard lock(mutex_);
    // Every request read is logged, partial ones cut off by a stop included.
    requests_.push_back(data);
    return data;
  }

  // Loops because send may take only part of the bytes; gives up quietly on error, and
  // MSG_NOSIGNAL keeps a vanished client from raising SIGPIPE.
  static void write(int fd, const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<size_t>(n);
    }
  }

  std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  // Each connection gets its own worker thread running the script, and the socket is closed when
  // the script returns; only this thread adds to workers_, and the destructor joins it before
  // touching them.
  void accept_loop() {
    while (!stop_) {
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      workers_.emplace_back([this, fd] {
        script_(fd, *this);
        ::close(fd);
      });
    }
  }

  Script script_;
  int listener_ = -1;
  int port_ = 0;
  // Atomic because scripts on worker threads read it while the destructor sets it.
  std::atomic<bool> stop_{false};
  std::thread accept_thread_;
  std::vector<std::thread> workers_;
  std::mutex mutex_;
  // Guarded by mutex_, since every worker appends to it.
  std::vector<std::string> requests_;
};

// Answers every request with a fixed response text.
RawServer::Script answer(std::string response) {
  // Reads the request first so the client's upload is taken in and logged before the canned text
  // goes out.
  return [response](int fd, RawServer& self) {
    self.read_request(fd);
    RawServer::write(fd, response);
  };
}

std::string ok(const std::string& body) {
  // Connection: close tells the agent not to reuse the connection, which the worker closes after
  // the script.
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

// Keeps the head up to and including the last header's CRLF, so every header line is followed by
// CRLF for has_line to match.
std::string head_of(const std::string& request) { return request.substr(0, request.find("\r\n\r\n") + 2); }

bool has_line(const std::string& request, const std::string& line) {
  // Matches a whole line exactly, case included, so "Content-Length: 9" does not match
  // "Content-Length: 90"; the request line has no CRLF before it, so only headers can match.
  return head_of(request).find("\r\n" + line + "\r\n") != std::string::npos;
}

bool has_header(const std::string& request, const std::string& name) {
  std::string head = head_of(request);
  // The head is lowercased, so callers pass lowercase names; matching up to the colon accepts any
  // value.
  for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return head.find("\r\n" + name + ":") != std::string::npos;
}

// Past every budget of the time-out tests (a few hundred ms) by more than
// a loaded machine adds, and short of the phases of a client that ignores them.
constexpr auto kWellPast = 30s;

// The tests' servers speak plain http on 127.0.0.1, which an agent must be
// told to accept.
Options loopback() {
  Options o;
  o.https_only = false;
  return o;
}

// The same budget for connecting, sending the body, waiting for the head and receiving the body;
// the overall limit is not set here.
Options phases(std::chrono::milliseconds each) {
  Options o = loopback();
  o.timeouts.connect = each;
  o.timeouts.send_body = each;
  o.timeouts.wait_head = each;
  o.timeouts.receive_body = each;
  return o;
}

TEST(HttpEncode, percent_encodes_everything_but_unreserved_characters) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"abcXYZ019-._~", "abcXYZ019-._~"},
      {"a b", "a%20b"},
      {"a+b&c=d?e/f#g%", "a%2Bb%26c%3Dd%3Fe%2Ff%23g%25"},
      {"Zoë", "Zo%C3%AB"},
      {std::string("a\0b", 3), "a%00b"},
      {"", ""},
  };
  // Each case is also decoded back, so encoding must round-trip; the NUL case needs its explicit
  // length.
  for (const auto& c : cases) {
    EXPECT_EQ(swl_sync::http::encode_component(c.in), c.out) << c.in;
    EXPECT_EQ(swl_sync::http::decode_component(c.out), c.in) << c.out;
  }
}

TEST(HttpEncode, decoding_keeps_plus_signs_and_broken_escapes_as_they_are) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"a+b", "a+b"},         {"%2d%2D", "--"}, {"100%", "100%"}, {"%4", "%4"},
      {"%zz%41", "%zzA"},     {"%%41", "%A"},   {"%C3%AB", "\xC3\xAB"},
  };
  // A '+' stays a plus, not a space; an escape with a non-hex or absent digit is kept as written,
  // and hex digits of either case decode, so "%%41" gives "%A".
  for (const auto& c : cases) EXPECT_EQ(swl_sync::http::decode_component(c.in), c.out) << c.in;
}

TEST(HttpEncode, query_keeps_the_given_order_and_extends_an_existing_query) {
  using swl_sync::http::with_query;
  EXPECT_EQ(with_query("http://h/p", {}), "http://h/p");
  // Pairs are appended in the given order, not sorted; an empty value still gets its '='.
  EXPECT_EQ(with_query("http://h/p", {{"z", "1"}, {"a", "x y"}, {"m", ""}}), "http://h/p?z=1&a=x%20y&m=");
  // An existing '?' makes the new pairs join with '&'.
  EXPECT_EQ(with_query("http://h/p?k=v", {{"a", "b"}}), "http://h/p?k=v&a=b");
}

TEST(HttpRequest, sends_method_target_bearer_and_exact_body_bytes) {
  RawServer server(answer(ok("fine")));
  // The explicit length 9 keeps the NUL bytes, which the server must receive unchanged.
  const std::string body("\x28\xb5\x2f\xfd\0\0zz\0", 9);
  Request req;
  req.method = "POST";
  req.url = server.url("/v1/upload");
  req.query = {{"game", "_classic_"}, {"realm", "Pyrewood Village"}, {"name", "Zoë"}};
  req.bearer = "tok";
  req.body = body;
  const auto res = Agent(loopback()).send(req);
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "fine");
  const auto sent = server.requests().at(0);
  // The query is appended to the target path, with %20 for the space and UTF-8 percent escapes for
  // the name.
  EXPECT_TRUE(sent.starts_with("POST /v1/upload?game=_classic_&realm=Pyrewood%20Village&name=Zo%C3%AB HTTP/1.1\r\n"))
      << sent;
  // The agent sends the header name lowercase while Content-Length keeps its capitals; has_line
  // matches case exactly.
  EXPECT_TRUE(has_line(sent, "authorization: Bearer tok"));
  EXPECT_TRUE(has_line(sent, "Content-Length: 9"));
  // No Content-Type goes out when the request sets none, and neither Expect nor User-Agent is
  // added.
  EXPECT_FALSE(has_header(sent, "content-type"));
  EXPECT_FALSE(has_header(sent, "expect"));
  EXPECT_FALSE(has_header(sent, "user-agent"));
  EXPECT_EQ(sent.substr(sent.find("\r\n\r\n") + 4), body);
}

TEST(HttpRequest, header_rules_per_request_shape) {
  struct Case {
    const char* what;
    Request req;
    std::vector<std::string> lines;   // exact header lines that must be there
    std::vector<std::string> absent;  // header names that must not be there
  };
  Request json;
  json.method = "POST";
  json.body = "{\"a\":1}";
  json.content_type = "application/json; charset=utf-8";
  Request empty_post;
  empty_post.method = "POST";
  empty_post.bearer = "";
  Request get;
  get.bearer = "t";
  Request patch;
  patch.method = "PATCH";
  patch.body = "{}";
  patch.content_type = "application/json; charset=utf-8";
  Request del;
  del.method = "DELETE";
  // A body sets Content-Length and a Content-Type only when one is given; an empty-string bearer
  // still sends "authorization: Bearer "; a POST without a body sends Content-Length: 0, while GET
  // and DELETE without one send none.
  Case cases[] = {
      {"json post", json, {"Content-Type: application/json; charset=utf-8", "Content-Length: 7"}, {"authorization", "expect"}},
      {"post without body", empty_post, {"authorization: Bearer ", "Content-Length: 0"}, {"content-type"}},
      {"get", get, {"authorization: Bearer t"}, {"content-type", "content-length"}},
      {"patch", patch, {"Content-Type: application/json; charset=utf-8", "Content-Length: 2"}, {"expect"}},
      {"delete", del, {}, {"content-type", "content-length"}},
  };
  for (auto& c : cases) {
    RawServer server(answer(ok("")));
    c.req.url = server.url("/x");
    const auto res = Agent(loopback()).send(c.req);
    ASSERT_TRUE(res) << c.what << ": " << res.error().message;
    const auto sent = server.requests().at(0);
    EXPECT_TRUE(sent.starts_with(c.req.method + " /x HTTP/1.1\r\n")) << c.what << "\n" << sent;
    for (const auto& line : c.lines) EXPECT_TRUE(has_line(sent, line)) << c.what << ": " << line << "\n" << sent;
    for (const auto& name : c.absent) EXPECT_FALSE(has_header(sent, name)) << c.what << ": " << name << "\n" << sent;
  }
}

TEST(HttpRequest, large_body_is_sent_without_waiting_for_100_continue) {
  RawServer server(answer(ok("")));
  Request req;
  req.method = "POST";
  req.url = server.url("/big");
  // A 3 MiB body: the script never answers 100 Continue, so the agent must send the body straight
  // away with no Expect header.
  req.body = std::string(3 * 1024 * 1024, 'x');
  const auto res = Agent(loopback()).send(req);
  ASSERT_TRUE(res) << res.error().message;
  const auto sent = server.requests().at(0);
  EXPECT_FALSE(has_header(sent, "expect"));
  // The part after the head must be exactly the body sent.
  EXPECT_EQ(sent.size() - sent.find("\r\n\r\n") - 4, req.body->size());
}

TEST(HttpAnswer, error_statuses_are_responses_unless_the_agent_fails_on_them) {
  RawServer server(answer("HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\nConnection: close\r\n\r\ngone"));
  Request req;
  req.url = server.url("/missing");
  const auto plain = Agent(loopback()).send(req);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 404);
  EXPECT_EQ(plain->body, "gone");

  Options strict = loopback();
  strict.fail_on_error_status = true;
  // fail_on_error_status turns the 404 into an error that still carries the status and names it in
  // its message.
  const auto failed = Agent(strict).send(req);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().status, 404);
  EXPECT_NE(failed.error().message.find("404"), std::string::npos);
}

TEST(HttpAnswer, body_limit_allows_exactly_the_limit_and_refuses_one_more_byte) {
  const std::string body(1000, 'b');
  RawServer server(answer(ok(body)));
  Request req;
  req.url = server.url("/b");
  // up_to(1000) allows a body of at most 1000 bytes.
  req.body_limit = swl_sync::http::up_to(1000);
  const auto exact = Agent(loopback()).send(req);
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->body, body);
  EXPECT_FALSE(exact->body_error);

  req.body_limit = swl_sync::http::up_to(999);
  // One byte over the limit: the status still comes back, with an empty body and a body_error
  // naming the limit.
  const auto over = Agent(loopback()).send(req);
  ASSERT_TRUE(over) << "the head arrived, so the status is known";
  EXPECT_EQ(over->status, 200);
  EXPECT_TRUE(over->body.empty());
  ASSERT_TRUE(over->body_error);
  EXPECT_NE(over->body_error->find("999"), std::string::npos) << *over->body_error;

  Options strict = loopback();
  strict.fail_on_error_status = true;
  const auto refused = Agent(strict).send(req);
  ASSERT_FALSE(refused);
  // Under fail_on_error_status the over-limit body becomes an error with status 0, although the
  // answer was 200.
  EXPECT_EQ(refused.error().status, 0);
}

TEST(HttpAnswer, a_status_without_a_body_limit_ends_at_the_head_without_waiting) {
  // The head promises a body that never comes.
  RawServer server([](int fd, RawServer& self) {
    self.read_request(fd);
    RawServer::write(fd, "HTTP/1.1 503 Busy\r\nContent-Length: 100\r\n\r\n");
    self.hold();
  });
  Request req;
  req.url = server.url("/busy");
  // body_limit is asked per status; nullopt for 5xx tells the agent to skip the body, so the 100
  // promised bytes that never come are not waited for.
  req.body_limit = [](int status) { return status >= 500 ? std::nullopt : std::optional<std::uint64_t>(10); };
  const auto start = std::chrono::steady_clock::now();
  // With 60 s phases, only skipping the body can end the call before kWellPast.
  const auto res = Agent(phases(60s)).send(req);
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(res->status, 503);
  EXPECT_TRUE(res->body.empty());
  EXPECT_FALSE(res->body_error);
  EXPECT_LT(std::chrono::steady_clock::now() - start, kWellPast);
}

TEST(HttpRedirect, bearer_stays_with_its_host_and_port) {
  RawServer other(answer(ok("there")));
  RawServer same_target(answer(ok("here")));
  // keeps_bearer is true only when the redirect stays on the same host and port; another port, or
  // the name localhost for the same address, counts as another origin.
  struct Case {
    const char* what;
    std::string location;
    RawServer* target;
    bool keeps_bearer;
  } cases[] = {
      {"same host and port", "", nullptr, true},
      {"another port", other.url("/landing"), &other, false},
      {"another host name", "http://localhost:" + std::to_string(other.port()) + "/landing", &other, false},
  };
  for (const auto& c : cases) {
    std::atomic<int> hits{0};
    std::string location = c.location;
    // origin is rebuilt per case; when location is empty the script redirects to its own /landing.
    RawServer origin([&](int fd, RawServer& self) {
      const auto req = self.read_request(fd);
      if (req.starts_with("GET /start ")) {
        RawServer::write(fd, "HTTP/1.1 302 Found\r\nLocation: " + (location.empty() ? self.url("/landing") : location) +
                                 "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      } else {
        ++hits;
        RawServer::write(fd, ok("here"));
      }
    });
    // other is shared across cases, so its request count before this case indexes this case's
    // request.
    const size_t before = other.requests().size();
    Request req;
    req.url = origin.url("/start");
    req.bearer = "secret";
    const auto res = Agent(loopback()).send(req);
    ASSERT_TRUE(res) << c.what << ": " << res.error().message;
    EXPECT_EQ(res->status, 200) << c.what;
    const auto landed = c.target == nullptr ? origin.requests().back() : other.requests().at(before);
    EXPECT_TRUE(landed.starts_with("GET /landing ")) << c.what;
    EXPECT_EQ(has_header(landed, "authorization"), c.keeps_bearer) << c.what << "\n" << landed;
  }
}

TEST(HttpRedirect, ten_redirects_are_followed_and_the_eleventh_fails) {
  // /r/N redirects to /r/N-1; /r/0 answers.
  RawServer server([](int fd, RawServer& self) {
    const auto req = self.read_request(fd);
    // The number runs from after "GET /r/", seven characters, to the next space: "GET /r/10
    // HTTP/1.1" gives 10.
    const auto n = std::stoi(req.substr(7, req.find(' ', 7) - 7));
    if (n == 0) {
      RawServer::write(fd, ok("end"));
    } else {
      // The server closes each connection after one answer, and says so:
      // a client reusing it would meet a reset.
      RawServer::write(fd, "HTTP/1.1 301 Moved\r\nLocation: /r/" + std::to_string(n - 1) +
                               "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    }
  });
  Request req;
  req.url = server.url("/r/10");
  // /r/10 takes ten redirects to reach /r/0; /r/11 below takes eleven and fails with no status.
  const auto ten = Agent(loopback()).send(req);
  ASSERT_TRUE(ten) << ten.error().message;
  EXPECT_EQ(ten->body, "end");

  req.url = server.url("/r/11");
  const auto eleven = Agent(loopback()).send(req);
  ASSERT_FALSE(eleven);
  EXPECT_EQ(eleven.error().status, 0);
}

TEST(HttpRedirect, only_http_and_https_are_followed) {
  // A Location with any scheme but http or https is refused instead of followed, so the send is an
  // error.
  RawServer server(answer("HTTP/1.1 302 Found\r\nLocation: file:///etc/passwd\r\nContent-Length: 0\r\n\r\n"));
  Request req;
  req.url = server.url("/x");
  const auto res = Agent(loopback()).send(req);
  ASSERT_FALSE(res);
}

// An agent speaks https alone unless its maker allows plain http: one made
// with the defaults, or with only its time-outs set, sends nothing in the
// clear, not even to this machine.
TEST(HttpScheme, an_agent_refuses_plain_http_unless_told_otherwise) {
  RawServer server(answer(ok("in the clear")));
  Request req;
  req.url = server.url("/v1/check");
  req.bearer = "tok";
  // Options with only a time-out set keep https_only at its default.
  Options timed;
  timed.timeouts.overall = 60s;
  struct Case {
    const char* what;
    Options options;
    bool sent;
  };
  const Case cases[] = {
      {"the defaults", Options{}, false},
      {"only time-outs set", timed, false},
      {"plain http allowed", loopback(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto before = server.requests().size();
    const auto res = Agent(c.options).send(req);
    EXPECT_EQ(res.has_value(), c.sent);
    // The server's log shows that the refused agents sent nothing to it.
    EXPECT_EQ(server.requests().size() - before, c.sent ? 1u : 0u);
  }
}

TEST(HttpTimeouts, a_stalled_phase_ends_the_exchange_within_its_budget) {
  struct Case {
    const char* what;
    RawServer::Script script;
    Options options;
    bool head_arrives;
    const char* message;
  };
  // Only the 500 ms overall limit is set, so it alone must cut the stalled body short.
  Options overall = loopback();
  overall.timeouts.overall = 500ms;
  // "half a head" never completes its head, so it fails like no answer at all instead of returning
  // a status.
  Case cases[] = {
      {"no answer at all",
       [](int fd, RawServer& self) {
         self.read_request(fd);
         self.hold();
       },
       phases(400ms), false, "timed out waiting for the answer"},
      {"half a body",
       [](int fd, RawServer& self) {
         self.read_request(fd);
         RawServer::write(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nhalf");
         self.hold();
       },
       phases(400ms), true, "timed out receiving the answer"},
      {"half a head",
       [](int fd, RawServer& self) {
         self.read_request(fd);
         RawServer::write(fd, "HTTP/1.1 200 OK\r\nContent-Le");
         self.hold();
       },
       phases(400ms), false, "timed out waiting for the answer"},
      {"overall limit",
       [](int fd, RawServer& self) {
         self.read_request(fd);
         RawServer::write(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nhalf");
         self.hold();
       },
       overall, true, nullptr},
  };
  for (auto& c : cases) {
    RawServer server(c.script);
    Request req;
    req.url = server.url("/stall");
    const auto start = std::chrono::steady_clock::now();
    const auto res = Agent(c.options).send(req);
    EXPECT_LT(std::chrono::steady_clock::now() - start, kWellPast) << c.what;
    // When the head arrived, the stall becomes body_error on a returned response; otherwise the
    // whole send fails.
    if (c.head_arrives) {
      ASSERT_TRUE(res) << c.what << ": " << res.error().message;
      EXPECT_EQ(res->status, 200);
      ASSERT_TRUE(res->body_error) << c.what;
      // The overall case leaves the message unchecked.
      if (c.message) {
        EXPECT_EQ(*res->body_error, c.message) << c.what;
      }
    } else {
      ASSERT_FALSE(res) << c.what;
      if (c.message) {
        EXPECT_EQ(res.error().message, c.message) << c.what;
      }
    }
  }
}

TEST(HttpTimeouts, a_peer_that_never_reads_the_body_ends_the_send_within_its_budget) {
  RawServer server([](int, RawServer& self) { self.hold(); });
  Request req;
  req.method = "POST";
  req.url = server.url("/upload");
  // 64 MiB far outruns the socket buffers, so the send blocks once the peer stops reading and the
  // send_body budget must end it.
  req.body = std::string(64 * 1024 * 1024, 'u');  // far more than the socket buffers hold
  Options o = loopback();
  o.timeouts.send_body = 400ms;
  const auto start = std::chrono::steady_clock::now();
  const auto res = Agent(o).send(req);
  EXPECT_LT(std::chrono::steady_clock::now() - start, kWellPast);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message, "timed out sending the request");
}

TEST(HttpTimeouts, a_connection_that_is_never_accepted_ends_within_the_connect_budget) {
  // A listener that never accepts: once its queue is full, further
  // connection attempts hang in SYN-SENT.
  RawServer server(nullptr, 0);
  // Four non-blocking attempts fill the queue of the listener that never accepts; connect returns
  // at once and poll below shows whether any got through.
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(server.port()));
    ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    fillers.push_back(fd);
  }
  // The queue is full once one of them is established.
  std::vector<pollfd> established;
  for (const int fd : fillers) established.push_back({fd, POLLOUT, 0});
  // Waits up to 60 s for a filler to become writable, that is, established.
  ASSERT_GT(::poll(established.data(), established.size(), 60000), 0) << "no connection was established";
  Request req;
  req.url = server.url("/");
  const auto start = std::chrono::steady_clock::now();
  // The agent's connect then hangs, and the 400 ms connect budget must end it.
  const auto res = Agent(phases(400ms)).send(req);
  EXPECT_LT(std::chrono::steady_clock::now() - start, kWellPast);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message, "timed out connecting");
  for (int fd : fillers) ::close(fd);
}

TEST(HttpStop, the_callers_stop_ends_an_exchange_a_stalled_peer_holds_in_any_phase) {
  struct Case {
    const char* what;
    std::size_t body_bytes;
    std::function<void(int fd, RawServer& self, std::atomic<bool>& stop)> script;
    bool head_arrives;
  };
  // Each script sets stop only once the exchange has reached the phase under test: after reading
  // the request, after half a body, or straight away while the client's 64 MiB body is still going
  // out.
  const Case cases[] = {
      {"waiting for the answer", 0,
       [](int fd, RawServer& self, std::atomic<bool>& stop) {
         self.read_request(fd);
         stop = true;
         self.hold();
       },
       false},
      {"receiving the body", 0,
       [](int fd, RawServer& self, std::atomic<bool>& stop) {
         self.read_request(fd);
         RawServer::write(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nhalf");
         stop = true;
         self.hold();
       },
       true},
      {"sending a body the peer never reads", 64 * 1024 * 1024,
       [](int, RawServer& self, std::atomic<bool>& stop) {
         stop = true;
         self.hold();
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::atomic<bool> stop{false};
    // stop is captured by reference; options.stopped polls it, so the agent sees the script's
    // signal.
    RawServer server([&](int fd, RawServer& self) { c.script(fd, self, stop); });
    Request req;
    req.url = server.url("/stall");
    if (c.body_bytes > 0) {
      req.method = "POST";
      req.body = std::string(c.body_bytes, 'u');
    }
    // Limits far away: the exchange must end by the stop, not by one of them.
    Options options = phases(60s);
    options.stopped = [&stop] { return stop.load(); };
    const auto res = Agent(options).send(req);
    if (c.head_arrives) {
      ASSERT_TRUE(res) << res.error().message;
      EXPECT_EQ(res->status, 200);
      // A stop after the head arrived is reported as kStopped in body_error; before it, the send
      // itself fails with kStopped.
      EXPECT_EQ(res->body_error, std::string(swl_sync::http::kStopped));
    } else {
      ASSERT_FALSE(res);
      EXPECT_EQ(res.error().message, swl_sync::http::kStopped);
    }
  }
}

TEST(HttpTransport, a_refused_connection_is_an_error_with_libcurls_text) {
  int port = 0;
  {
    // The server closes when this block ends, leaving a port with nothing listening.
    RawServer closed(nullptr);
    port = closed.port();
  }
  Request req;
  req.url = "http://127.0.0.1:" + std::to_string(port) + "/";
  const auto res = Agent(loopback()).send(req);
  ASSERT_FALSE(res);
  // The message is whatever libcurl reports, so only its presence is checked.
  EXPECT_FALSE(res.error().message.empty());
  EXPECT_EQ(res.error().status, 0);
}

TEST(HttpTransport, one_agent_serves_many_threads_at_once) {
  RawServer server([](int fd, RawServer& self) {
    // Keep-alive: answer requests on this connection until the client closes it.
    while (!self.stopping()) {
      const auto req = self.read_request(fd);
      if (req.empty()) return;
      // The path lies between "GET " and the next space; echoing it lets each thread check it got
      // its own answer.
      const auto path = req.substr(4, req.find(' ', 4) - 4);
      RawServer::write(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(path.size()) + "\r\n\r\n" + path);
    }
  });
  // One const agent shared by 8 threads of 20 requests each: 160 good answers means none were
  // crossed or lost.
  const Agent agent(phases(60s));
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        Request req;
        req.url = server.url("/t" + std::to_string(t) + "/" + std::to_string(i));
        const auto res = agent.send(req);
        if (res && res->body == "/t" + std::to_string(t) + "/" + std::to_string(i)) ++good;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good, 160);
}

TEST(HttpTransport, exchanges_one_after_another_reuse_one_connection_across_agent_copies) {
  std::atomic<int> connections{0};
  // connections counts accepted connections; the loop serves requests on one connection until the
  // client closes it.
  RawServer server([&](int fd, RawServer& self) {
    ++connections;
    while (!self.stopping()) {
      if (self.read_request(fd).empty()) return;
      RawServer::write(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    }
  });
  const Agent agent(phases(60s));
  // The copy and the original are used in turn; one connection for all six requests shows the copy
  // reuses the original's connection.
  const Agent copy = agent;
  for (int i = 0; i < 6; ++i) {
    Request req;
    req.url = server.url("/n" + std::to_string(i));
    const auto res = (i % 2 == 0 ? agent : copy).send(req);
    ASSERT_TRUE(res) << i << ": " << res.error().message;
    EXPECT_EQ(res->body, "ok");
  }
  EXPECT_EQ(connections, 1);
}

// A write to a pipe with no reader raises SIGPIPE, which ends the process by default; here it
// returns -1 with EPIPE once an Agent has been made.
TEST(HttpTransport, a_broken_pipe_does_not_end_the_program) {
  const Agent agent(loopback());
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  errno = 0;
  EXPECT_EQ(::write(fds[1], "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
  ::close(fds[1]);
}

}  // namespace
