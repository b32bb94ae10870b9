#pragma once
// A small blocking HTTP agent over libcurl, shared by the engine's clients of
// the sync server and the download server.
//
// One exchange = one request, its redirects (at most 10, http and https only)
// and the final answer. Each exchange runs on its own easy handle on the
// calling thread; connections, name answers and TLS sessions are pooled per
// agent and shared by its copies, so one agent may serve several threads.
// TLS verification and the conventional proxy variables are libcurl's own.
// Headers beyond libcurl's defaults: `authorization` when a bearer token is
// given (never sent on to another host, port or scheme after a redirect) and
// Content-Type when the request names one.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace swl_sync::http {

using Millis = std::chrono::milliseconds;

// Limits on one exchange; an absent limit never ends it. A phase limit
// bounds the whole duration of that phase, not the quiet time within it, and
// a stalled phase is noticed within about a second of its limit.
struct Timeouts {
  // Opening each connection, TCP and TLS; name resolution is not limited.
  std::optional<Millis> connect;
  // Sending the request body.
  std::optional<Millis> send_body;
  // From the end of the request to the end of the final answer's head.
  std::optional<Millis> wait_head;
  // Receiving the answer's body.
  std::optional<Millis> receive_body;
  // The whole exchange, connecting and redirects included.
  std::optional<Millis> overall;
};

struct Options {
  Timeouts timeouts;
  // For downloads: an answer whose status is 400 or more, and a body that
  // cannot be read whole, fail the exchange, so every Response is complete.
  // Without it every status is delivered as a Response.
  bool fail_on_error_status = false;
  // Only https, for the request and every redirect; otherwise http and https.
  // On unless a caller turns it off on purpose (plain_http_allowed), so an
  // agent made without thought never carries a token or a download in the
  // clear.
  bool https_only = true;
  // Asked while an exchange runs, whenever data moves and about once a second
  // while it waits; true ends the exchange at once, in any phase, as a
  // failure with the text kStopped (a body under way: its body_error). Lets
  // the caller's own stop end a transfer that a stalled server holds.
  std::function<bool()> stopped;
};

// Why an exchange ended when `Options::stopped` answered true.
inline constexpr std::string_view kStopped = "the transfer was stopped";

using Query = std::vector<std::pair<std::string, std::string>>;

// How many body bytes the answer of a status may carry, decided once its
// head has arrived. nullopt ends the exchange at the head: the body is
// neither waited for nor read, and the Response holds none.
using BodyLimit = std::function<std::optional<std::uint64_t>(int status)>;

// The same byte limit for every status.
BodyLimit up_to(std::uint64_t bytes);

struct Request {
  std::string method = "GET";
  std::string url;
  // Appended to `url` in this order, each key and value percent-encoded.
  Query query;
  // Sent as "authorization: Bearer " followed by the token (an empty token
  // leaves nothing after the space).
  std::optional<std::string> bearer;
  // The exact bytes to send, NUL bytes included. A POST without a body sends
  // an empty one.
  std::optional<std::string> body;
  // The body's Content-Type; absent sends none at all (libcurl's form type
  // is never sent, nor "Expect: 100-continue").
  std::optional<std::string> content_type;
  BodyLimit body_limit = up_to(10 * 1024 * 1024);
};

struct Response {
  int status = 0;
  // Empty when the body was over its limit or broke off; see body_error.
  std::string body;
  // Why the body could not be read whole: over its limit, a time-out, a
  // connection that broke off. The status is still the answer's.
  std::optional<std::string> body_error;
};

struct Error {
  std::string message;
  // The answer's status when fail_on_error_status refused it, else 0.
  int status = 0;
};

class Agent {
 public:
  explicit Agent(Options options = {});

  // Runs one exchange. Fails when no final answer head arrived (connection,
  // TLS, time-out, too many redirects, a redirect to another scheme) or as
  // fail_on_error_status says; an answer of any other status is a Response.
  std::expected<Response, Error> send(const Request& request) const;

  const Options& options() const { return options_; }

 private:
  struct Pool;
  Options options_;
  std::shared_ptr<Pool> pool_;
};

// True only in test builds, and then only for plain http to 127.0.0.1,
// localhost or [::1]: the tests' own servers. Every other download goes over
// https alone.
bool plain_http_allowed(std::string_view address);

// GETs a download whole: over https alone, redirects included (plus plain
// http to loopback in test builds, as plain_http_allowed says). A transport
// failure, a time-out, a status of 400 or above or a body over `max_bytes`
// fails with the client's text.
std::expected<std::string, std::string> download(std::string_view address, const Timeouts& timeouts,
                                                 std::uint64_t max_bytes);

// Percent-encodes a URL query key or value: everything but ASCII letters,
// digits and "-._~" ("a b&c" gives "a%20b%26c").
std::string encode_component(std::string_view text);

// Undoes percent-encoding: "%2D" gives "-", "+" stays "+", and a "%" not
// followed by two hexadecimal digits stays as it is. The result is bytes,
// not necessarily UTF-8.
std::string decode_component(std::string_view text);

// `url` with the query appended: "?k=v&k2=v2", or "&..." when `url` already
// holds a query. An empty query leaves `url` unchanged.
std::string with_query(std::string_view url, const Query& query);

}  // namespace swl_sync::http
