#pragma once
// The sync-server client: the only code that talks to the sync server.
//
// Every operation blocks its thread until the answer is read or a time-out
// ends it, so callers run them on worker threads. A Client holds no mutable
// state after construction; several threads may use one at once, sharing its
// pooled connections and its one compression context (taken in turn). No
// call retries: a failure comes back at once.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "swl_sync/http.hpp"
#include "swl_sync/json.hpp"

namespace swl_sync::api {

// The error of every server call; `display()` is what the player reads.
struct ApiError {
  enum class Kind {
    NotLinked,   // HTTP 401, or no PC name in the state
    Server,      // an answer the engine will not use: `text` is its body, `status` its status
                 // (0: a message made locally, shown bare)
    Network,     // no usable answer: transport failures, time-outs, limits, bad JSON, HTTP 5xx
    ServerBusy,  // HTTP 429
  };
  Kind kind = Kind::Network;
  std::string text;          // Server: the body; Network: the message
  std::uint16_t status = 0;  // Server only

  static ApiError not_linked();
  static ApiError server(std::string body, std::uint16_t status);
  static ApiError network(std::string message);
  static ApiError server_busy();

  // "this PC isn't linked"; a Server body bare when its status is 0, else its
  // JSON `error` text when it has one, else "the server answered 404: Not
  // here"; "couldn't reach the server: {}"; "the server is busy; trying again shortly".
  std::string display() const;

  bool operator==(const ApiError&) const = default;
};

struct DeviceCode {
  std::string device_code;
  std::string user_code;
  std::string verification_uri_complete;
  std::uint64_t interval = 0;    // seconds
  std::uint64_t expires_in = 0;  // seconds
};

struct LinkResponse {
  std::string token;      // the account token
  std::string pc;         // this PC on the account
  std::string battletag;  // the account's display name
  bool operator==(const LinkResponse&) const = default;
};

struct CheckEntry {
  std::string game;  // flavour folder name
  std::string realm;
  std::string name;
  std::optional<std::int64_t> version;  // newest journey version
  std::string fingerprint;              // of that version
  std::optional<std::int64_t> restore;
  bool update_addon = false;  // `updateAddon`
  std::optional<std::string> rejected;
  bool operator==(const CheckEntry&) const = default;
};

struct UploadResponse {
  std::int64_t version = 0;
  std::string status;
};

// One answer of the device-token endpoint.
struct TokenPoll {
  enum class Kind { Token, Pending, SlowDown, Failed };
  Kind kind = Kind::Pending;
  std::string text;  // Token: the access token; Failed: the message
  bool operator==(const TokenPoll&) const = default;
};

// Body limits: JSON answers and error texts, journeys (compressed and
// decompressed alike), the export archive. A body one byte over is refused.
inline constexpr std::uint64_t kJsonLimit = 10485760;      // 10 MiB
inline constexpr std::uint64_t kJourneyLimit = 33554432;   // 32 MiB
inline constexpr std::uint64_t kExportLimit = 1073741824;  // 1 GiB

// The agent's time-outs for the sync server: connect 30 s, sending the body
// 1800 s, waiting for the answer's head 120 s, receiving the body 1800 s.
http::Timeouts default_timeouts();

class Client {
 public:
  // `base` loses every trailing "/" ("https://s//" and "https://s" make the
  // same client). The token is sent by the account-scoped calls. Calls go
  // over https alone, redirects included; plain http only where
  // http::plain_http_allowed takes `base` (loopback in test builds).
  Client(std::string_view base, std::optional<std::string> token);
  // The same with other time-outs (tests of a stalled server).
  Client(std::string_view base, std::optional<std::string> token, http::Timeouts timeouts);

  // The same client with the application version set (`app` of /v1/check).
  [[nodiscard]] Client app(std::string version) &&;
  // The same client, each of whose calls ends within about a second once
  // `stopped` answers true, even while the server stalls, failing as Network
  // with http::kStopped. Time-outs stay as they were.
  [[nodiscard]] Client stop_when(std::function<bool()> stopped) &&;

  const std::string& base() const { return base_; }
  const std::optional<std::string>& token() const { return token_; }
  const std::optional<std::string>& app_version() const { return app_; }
  const http::Timeouts& timeouts() const { return agent_.options().timeouts; }

  // POST /api/auth/device/code, no token; the scope names the PC and platform.
  std::expected<DeviceCode, ApiError> device_code(std::string_view pc, std::string_view platform) const;
  // POST /api/auth/device/token, no token. Any HTTP status: the JSON decides.
  std::expected<TokenPoll, ApiError> device_token(std::string_view device_code) const;
  // POST /v1/link?name=&platform= with the sign-in's access token, empty body.
  std::expected<LinkResponse, ApiError> link(std::string_view access_token, std::string_view name,
                                             std::string_view platform) const;
  // GET /v1/check (?app= when set): every character of the account, in the server's order.
  std::expected<std::vector<CheckEntry>, ApiError> check() const;
  // POST /v1/upload?game=&realm=&name=[&addon=][&received=] with the file compressed by zstd.
  std::expected<UploadResponse, ApiError> upload(std::string_view game, std::string_view realm,
                                                 std::string_view name, const std::optional<std::string>& addon,
                                                 std::optional<std::int64_t> received,
                                                 std::string_view bytes) const;
  // GET /v1/versions/{version}: the journey text, decompressed, UTF-8, at most 32 MiB.
  std::expected<std::string, ApiError> download(std::int64_t version) const;
  // GET /v1/export: the archive's bytes, at most 1 GiB. (`export` is a C++ keyword.)
  std::expected<std::string, ApiError> export_archive() const;
  // `method` ("GET", "POST", "PATCH" or "DELETE", exactly) on base + path with
  // the account token; POST and PATCH send `body` ({} when absent) as JSON,
  // GET and DELETE send none. Answers the JSON value (an empty body fails).
  std::expected<json::Value, ApiError> account(std::string_view method, std::string_view path,
                                               const std::optional<json::Value>& body) const;
  // Whether `address` begins, byte for byte, with base + "/".
  bool is_own(std::string_view address) const;

 private:
  std::string base_;
  std::optional<std::string> token_;
  std::optional<std::string> app_;
  http::Agent agent_;
  // Reused by every upload: a new context per file costs more than
  // compressing a small saved file.
  struct Packer;
  std::shared_ptr<Packer> packer_;
};

// How the engine reads an answer's status: a transport failure is Network
// with its text; 2xx passes; 401 NotLinked; 429 ServerBusy; 5xx Network
// "the server answered {}"; any other status is Server with the body as text
// (invalid UTF-8 replaced; empty when it could not be read within 10 MiB).
std::expected<http::Response, ApiError> ok(std::expected<http::Response, http::Error> answer);

}  // namespace swl_sync::api
