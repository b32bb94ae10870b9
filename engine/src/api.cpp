/*
 * A client for the sync server's HTTP API. Each Client method builds an http::Request against the
 * trimmed base URL and sends it through its agent. Most answers then pass through `ok`, which
 * turns transport failures and 401, 429 and 5xx statuses into ApiError kinds before any body is
 * read. JSON answers are parsed with the list of keys their shape reads, then converted field by
 * field into typed results, and the first missing or mistyped field ends the read. Uploads are
 * compressed by a Packer that copies of a client share, serialized by its mutex; downloads are
 * decoded by a streaming decoder that stops one byte past the journey limit.
 */
#include "swl_sync/api.hpp"

#include <zstd.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>

#include "swl_sync/text.hpp"

namespace swl_sync::api {
namespace {

constexpr const char* kJsonType = "application/json; charset=utf-8";
// Sent as `client_id` in both device-flow request bodies.
constexpr const char* kClientId = "stridewell-app";

// The keys each answer shape reads: a repeat of one of them fails the read;
// other keys, and whatever they hold, are ignored.
constexpr std::string_view kDeviceCodeKeys[] = {"device_code", "user_code", "verification_uri_complete", "interval",
                                                "expires_in"};
// A poll answer carries either the token or an error code with an optional description; only these
// three are looked at.
constexpr std::string_view kTokenPollKeys[] = {"access_token", "error", "error_description"};
constexpr std::string_view kLinkKeys[] = {"token", "pc", "battletag"};
constexpr std::string_view kCheckKeys[] = {
    "characters",           "characters/*/game",        "characters/*/realm",       "characters/*/name",
    "characters/*/version", "characters/*/fingerprint", "characters/*/restore",     "characters/*/updateAddon",
    "characters/*/rejected",
};
constexpr std::string_view kUploadKeys[] = {"version", "status"};
// Used by ApiError::display to pull the server's own message out of a Server body.
constexpr std::string_view kErrorKeys[] = {"error"};

// Lets unique_ptr free the decoder context on every return path of unpack_journey, the error
// returns included.
struct DCtxDeleter {
  void operator()(ZSTD_DCtx* ctx) const { ZSTD_freeDCtx(ctx); }
};

struct CCtxDeleter {
  void operator()(ZSTD_CCtx* ctx) const { ZSTD_freeCCtx(ctx); }
};

// The body each status needs: the call's own limit on success, nothing for
// the statuses `ok` maps without looking at the body, an error text otherwise.
http::BodyLimit limits(std::uint64_t success) {
  // A status outside every case below still gets a bounded body: kJsonLimit.
  return [success](int status) -> std::optional<std::uint64_t> {
    if (status >= 200 && status <= 299) return success;
    // 401 becomes NotLinked, 429 ServerBusy and 5xx Network, all without reading the body.
    if (status == 401 || status == 429 || (status >= 500 && status <= 599)) return std::nullopt;
    // Other failure statuses keep their body as the Server error text, so it needs only the size
    // of a JSON error.
    return kJsonLimit;
  };
}

// The whole body of a good answer, or Network with the reader's message.
std::expected<std::string, ApiError> body_of(http::Response response) {
  // A body the reader couldn't deliver in full counts as Network even after a good status.
  if (response.body_error) return std::unexpected(ApiError::network(*response.body_error));
  return std::move(response.body);
}

std::expected<json::Value, ApiError> read_json(http::Response response,
                                               std::span<const std::string_view> read_keys) {
  auto body = body_of(std::move(response));
  if (!body) return std::unexpected(body.error());
  // The key list makes a repeated key among those read fail the parse; other keys are skipped.
  auto value = json::parse(*body, read_keys);
  // An answer that isn't valid JSON is reported as a Network failure, not a Server one.
  if (!value) return std::unexpected(ApiError::network(value.error()));
  return std::move(*value);
}

// Maps the answer through `ok` and reads it as JSON.
std::expected<json::Value, ApiError> ok_json(std::expected<http::Response, http::Error> answer,
                                             std::span<const std::string_view> read_keys) {
  auto good = ok(std::move(answer));
  if (!good) return std::unexpected(good.error());
  return read_json(std::move(*good), read_keys);
}

template <typename T>
std::expected<T, ApiError> shape(std::expected<T, std::string> field) {
  if (!field) return std::unexpected(ApiError::network(std::move(field.error())));
  return std::move(*field);
}

// All five fields are required; they are read in a fixed order and the first failure is returned.
std::expected<DeviceCode, ApiError> read_device_code(const json::Value& v) {
  DeviceCode d;
  auto a = shape(json::req_text(v, "device_code"));
  if (!a) return std::unexpected(a.error());
  d.device_code = std::move(*a);
  auto b = shape(json::req_text(v, "user_code"));
  if (!b) return std::unexpected(b.error());
  d.user_code = std::move(*b);
  auto c = shape(json::req_text(v, "verification_uri_complete"));
  if (!c) return std::unexpected(c.error());
  d.verification_uri_complete = std::move(*c);
  auto i = shape(json::req_u64(v, "interval"));
  if (!i) return std::unexpected(i.error());
  d.interval = *i;
  auto e = shape(json::req_u64(v, "expires_in"));
  if (!e) return std::unexpected(e.error());
  d.expires_in = *e;
  return d;
}

std::expected<LinkResponse, ApiError> read_link(const json::Value& v) {
  LinkResponse l;
  auto t = shape(json::req_text(v, "token"));
  if (!t) return std::unexpected(t.error());
  l.token = std::move(*t);
  auto p = shape(json::req_text(v, "pc"));
  if (!p) return std::unexpected(p.error());
  l.pc = std::move(*p);
  auto b = shape(json::req_text(v, "battletag"));
  if (!b) return std::unexpected(b.error());
  l.battletag = std::move(*b);
  return l;
}

std::expected<CheckEntry, ApiError> read_entry(const json::Value& v) {
  CheckEntry e;
  auto game = shape(json::req_text(v, "game"));
  if (!game) return std::unexpected(game.error());
  e.game = std::move(*game);
  auto realm = shape(json::req_text(v, "realm"));
  if (!realm) return std::unexpected(realm.error());
  e.realm = std::move(*realm);
  auto name = shape(json::req_text(v, "name"));
  if (!name) return std::unexpected(name.error());
  e.name = std::move(*name);
  // `version` and `restore` may be absent and `rejected` is optional text, while `updateAddon`
  // must be a bool.
  auto version = shape(json::opt_i64(v, "version"));
  if (!version) return std::unexpected(version.error());
  e.version = *version;
  auto fingerprint = shape(json::req_text(v, "fingerprint"));
  if (!fingerprint) return std::unexpected(fingerprint.error());
  e.fingerprint = std::move(*fingerprint);
  auto restore = shape(json::opt_i64(v, "restore"));
  if (!restore) return std::unexpected(restore.error());
  e.restore = *restore;
  auto update = shape(json::req_bool(v, "updateAddon"));
  if (!update) return std::unexpected(update.error());
  e.update_addon = *update;
  auto rejected = shape(json::opt_text(v, "rejected"));
  if (!rejected) return std::unexpected(rejected.error());
  e.rejected = std::move(*rejected);
  return e;
}

std::expected<std::vector<CheckEntry>, ApiError> read_check(const json::Value& v) {
  // find is only called on an object; a non-object answer gets the same "missing field" error as
  // an object without `characters`.
  const auto it = v.is_object() ? v.find("characters") : v.end();
  if (!v.is_object() || it == v.end()) return std::unexpected(ApiError::network("missing field `characters`"));
  if (!it->is_array()) return std::unexpected(ApiError::network("invalid type for `characters`: expected an array"));
  std::vector<CheckEntry> entries;
  entries.reserve(it->size());
  // One bad entry fails the whole check; no partial list is returned.
  for (const auto& item : *it) {
    auto entry = read_entry(item);
    if (!entry) return std::unexpected(entry.error());
    entries.push_back(std::move(*entry));
  }
  return entries;
}

std::expected<UploadResponse, ApiError> read_upload(const json::Value& v) {
  UploadResponse u;
  auto version = shape(json::req_i64(v, "version"));
  if (!version) return std::unexpected(version.error());
  u.version = *version;
  auto status = shape(json::req_text(v, "status"));
  if (!status) return std::unexpected(status.error());
  u.status = std::move(*status);
  return u;
}

// A Server error with status 200: the HTTP answer was good, but its body is not a usable journey.
ApiError not_a_journey(std::string_view why) { return ApiError::server("not a journey: " + std::string(why), 200); }

// Decodes a journey, reading at most one byte more than the limit from the
// decoder, so that an oversized journey is refused without decoding it whole.
std::expected<std::string, ApiError> unpack_journey(std::string_view packed) {
  const std::unique_ptr<ZSTD_DCtx, DCtxDeleter> ctx(ZSTD_createDCtx());
  if (!ctx) return std::unexpected(not_a_journey("the decoder couldn't start"));
  // One byte of room past the limit: out reaching kCap is the sign that the journey is over
  // kJourneyLimit.
  constexpr size_t kCap = kJourneyLimit + 1;
  ZSTD_inBuffer in{packed.data(), packed.size(), 0};
  std::string out;
  size_t hint = 0;
  while (out.size() < kCap) {
    // Grow by doubling, so that a small journey takes a small buffer.
    const size_t room = std::min(std::max<size_t>(out.size(), ZSTD_DStreamOutSize()), kCap - out.size());
    const size_t had = out.size();
    // The input position before the call, to tell whether this round consumed anything.
    const size_t taken = in.pos;
    out.resize(had + room);
    ZSTD_outBuffer o{out.data() + had, room, 0};
    hint = ZSTD_decompressStream(ctx.get(), &o, &in);
    // Shrinks back to the bytes the decoder actually wrote, so out holds only decoded data.
    out.resize(had + o.pos);
    if (ZSTD_isError(hint)) return std::unexpected(not_a_journey(ZSTD_getErrorName(hint)));
    // A zero hint means the current frame is complete and flushed; with all input consumed there
    // is nothing left.
    if (hint == 0 && in.pos == in.size) break;          // every frame decoded and flushed
    // Without this, a truncated input would loop forever; the check on `hint` below then tells a
    // cut frame from a finished one.
    if (o.pos == 0 && in.pos == taken) break;           // no progress: the input ended
  }
  // Only reachable when the loop stopped at kCap, which is one byte over the limit.
  if (out.size() > kJourneyLimit) return std::unexpected(ApiError::server("the journey is over 32 MB", 200));
  // zstd data is one frame or more: an empty body holds no journey, not an empty one.
  if (packed.empty()) return std::unexpected(not_a_journey("the body holds no frame"));
  // A nonzero hint after the loop means the decoder still expected input for an open frame.
  if (hint != 0) return std::unexpected(not_a_journey("the data ends inside a frame"));
  // The journey must be valid UTF-8; it is returned as text.
  if (!text::utf8_valid(out)) return std::unexpected(ApiError::server("the journey isn't text", 200));
  return out;
}

}  // namespace

// Held through a shared_ptr, so copies of a Client share one compressor and its lock.
struct Client::Packer {
  std::mutex mutex;  // a context compresses one input at a time
  // Created on first use and reused; if creation fails, the next pack tries again.
  std::unique_ptr<ZSTD_CCtx, CCtxDeleter> ctx;

  // `bytes` as one zstd frame at level 3, the same frame a one-shot
  // compression gives.
  std::expected<std::string, ApiError> pack(std::string_view bytes) {
    const std::lock_guard lock(mutex);
    if (!ctx) ctx.reset(ZSTD_createCCtx());
    if (!ctx) return std::unexpected(ApiError::network("the compressor couldn't start"));
    std::string packed;
    size_t size = 0;
    // Written straight into place: the bound is larger than the frame and
    // need not be zero-filled first.
    packed.resize_and_overwrite(ZSTD_compressBound(bytes.size()), [&](char* out, size_t room) {
      size = ZSTD_compressCCtx(ctx.get(), out, room, bytes.data(), bytes.size(), 3);
      return ZSTD_isError(size) ? 0 : size;
    });
    if (ZSTD_isError(size)) return std::unexpected(ApiError::network(ZSTD_getErrorName(size)));
    return packed;
  }
};

ApiError ApiError::not_linked() { return {Kind::NotLinked, {}, 0}; }
ApiError ApiError::server(std::string body, std::uint16_t status) { return {Kind::Server, std::move(body), status}; }
ApiError ApiError::network(std::string message) { return {Kind::Network, std::move(message), 0}; }
ApiError ApiError::server_busy() { return {Kind::ServerBusy, {}, 0}; }

std::string ApiError::display() const {
  switch (kind) {
    case Kind::NotLinked:
      return "this PC isn't linked";
    case Kind::Server: {
      // Status 0 marks an error made locally (as in account's refusal), so its text is shown as it
      // is.
      if (status == 0) return text;
      // A body that is an object with a string `error` shows only that message; any other body is
      // shown raw with its status.
      if (const auto value = json::parse(text, kErrorKeys); value && value->is_object()) {
        const auto it = value->find("error");
        if (it != value->end() && it->is_string()) return it->get<std::string>();
      }
      return "the server answered " + std::to_string(status) + ": " + text;
    }
    case Kind::Network:
      return "couldn't reach the server: " + text;
    case Kind::ServerBusy:
      return "the server is busy; trying again shortly";
  }
  // Reached only for a kind outside the enumerators above.
  return text;
}

// Sending and receiving a body may take up to 30 minutes, so large uploads, downloads and exports
// can finish.
http::Timeouts default_timeouts() {
  using std::chrono::seconds;
  http::Timeouts t;
  t.connect = seconds(30);
  t.send_body = seconds(1800);
  t.wait_head = seconds(120);
  t.receive_body = seconds(1800);
  return t;
}

std::expected<http::Response, ApiError> ok(std::expected<http::Response, http::Error> answer) {
  // A transport failure keeps the HTTP layer's message as Network text.
  if (!answer) return std::unexpected(ApiError::network(std::move(answer.error().message)));
  const int status = answer->status;
  if (status >= 200 && status <= 299) return std::move(*answer);
  if (status == 401) return std::unexpected(ApiError::not_linked());
  if (status == 429) return std::unexpected(ApiError::server_busy());
  // A 5xx reads like an unreachable server; only its status is kept, not its body.
  if (status >= 500 && status <= 599) return std::unexpected(ApiError::network("the server answered " + std::to_string(status)));
  // A body that failed to read leaves the text empty; otherwise it is decoded lossily, so display
  // always gets valid UTF-8.
  std::string body = answer->body_error ? std::string() : text::lossy_utf8(answer->body);
  return std::unexpected(ApiError::server(std::move(body), static_cast<std::uint16_t>(status)));
}

Client::Client(std::string_view base, std::optional<std::string> token)
    : Client(base, std::move(token), default_timeouts()) {}

Client::Client(std::string_view base, std::optional<std::string> token, http::Timeouts timeouts)
    // The token travels with every call: https alone, redirects included, by
    // the rule of the download clients (plain http to loopback in test builds).
    : token_(std::move(token)),
      agent_([&] {
        http::Options options;
        options.timeouts = timeouts;
        // https is required unless plain_http_allowed accepts this base.
        options.https_only = !http::plain_http_allowed(base);
        return options;
      }()),
      packer_(std::make_shared<Packer>()) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  base_ = std::string(base);
}

// Rvalue builders, chained on a fresh client as Client(...).app(v).stop_when(f); the version is
// sent as the `app` query of check.
Client Client::app(std::string version) && {
  app_ = std::move(version);
  return std::move(*this);
}

Client Client::stop_when(std::function<bool()> stopped) && {
  // The agent is rebuilt from its current options plus the stop test, so the timeouts and https
  // rule set in the constructor carry over.
  http::Options options = agent_.options();
  options.stopped = std::move(stopped);
  agent_ = http::Agent(std::move(options));
  return std::move(*this);
}

std::expected<DeviceCode, ApiError> Client::device_code(std::string_view pc, std::string_view platform) const {
  // The scope keeps its own key order (pc, then platform); the outer object is sorted.
  json::Ordered scope;
  scope["pc"] = std::string(pc);
  scope["platform"] = std::string(platform);
  const json::Value body = {{"client_id", kClientId},
                            {"scope", scope.dump(-1, ' ', false, json::Ordered::error_handler_t::replace)}};
  http::Request req;
  req.method = "POST";
  req.url = base_ + "/api/auth/device/code";
  req.body = json::dump_compact(body);
  req.content_type = kJsonType;
  req.body_limit = limits(kJsonLimit);
  auto value = ok_json(agent_.send(req), kDeviceCodeKeys);
  if (!value) return std::unexpected(value.error());
  return read_device_code(*value);
}

std::expected<TokenPoll, ApiError> Client::device_token(std::string_view device_code) const {
  const json::Value body = {{"client_id", kClientId},
                            {"device_code", std::string(device_code)},
                            {"grant_type", "urn:ietf:params:oauth:grant-type:device_code"}};
  http::Request req;
  req.method = "POST";
  req.url = base_ + "/api/auth/device/token";
  req.body = json::dump_compact(body);
  req.content_type = kJsonType;
  // Bounded at kJsonLimit for every status, since the status is not checked and a 400 body must
  // still be read.
  req.body_limit = http::up_to(kJsonLimit);
  // The status is not looked at: the token endpoint answers its refusals with 400.
  auto answer = agent_.send(req);
  if (!answer) return std::unexpected(ApiError::network(std::move(answer.error().message)));
  auto value = read_json(std::move(*answer), kTokenPollKeys);
  if (!value) return std::unexpected(value.error());

  // A non-object answer, a missing key or a non-string value all read as absent.
  const auto text_at = [&](const char* key) -> std::optional<std::string> {
    if (!value->is_object()) return std::nullopt;
    const auto it = value->find(key);
    if (it == value->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  // A token wins over any error in the same answer; slow_down and authorization_pending are the
  // two states in which polling goes on.
  if (auto token = text_at("access_token")) return TokenPoll{TokenPoll::Kind::Token, std::move(*token)};
  const auto error = text_at("error");
  if (error == "slow_down") return TokenPoll{TokenPoll::Kind::SlowDown, {}};
  if (error == "authorization_pending") return TokenPoll{TokenPoll::Kind::Pending, {}};
  // For other failures the server's description is preferred over its error code, and "no answer"
  // stands in when neither is present.
  if (auto description = text_at("error_description")) return TokenPoll{TokenPoll::Kind::Failed, std::move(*description)};
  return TokenPoll{TokenPoll::Kind::Failed, error.value_or("no answer")};
}

std::expected<LinkResponse, ApiError> Client::link(std::string_view access_token, std::string_view name,
                                                   std::string_view platform) const {
  http::Request req;
  req.method = "POST";
  // The bearer is the access token from the device flow, not the client's stored token; name and
  // platform go in the query and no body is sent.
  req.url = base_ + "/v1/link";
  req.query = {{"name", std::string(name)}, {"platform", std::string(platform)}};
  req.bearer = std::string(access_token);
  req.body_limit = limits(kJsonLimit);
  auto value = ok_json(agent_.send(req), kLinkKeys);
  if (!value) return std::unexpected(value.error());
  return read_link(*value);
}

std::expected<std::vector<CheckEntry>, ApiError> Client::check() const {
  http::Request req;
  req.url = base_ + "/v1/check";
  if (app_) req.query = {{"app", *app_}};
  // Without a stored token the bearer is empty, and the server's 401 becomes NotLinked through
  // `ok`.
  req.bearer = token_.value_or("");
  req.body_limit = limits(kJsonLimit);
  auto value = ok_json(agent_.send(req), kCheckKeys);
  if (!value) return std::unexpected(value.error());
  return read_check(*value);
}

std::expected<UploadResponse, ApiError> Client::upload(std::string_view game, std::string_view realm,
                                                       std::string_view name, const std::optional<std::string>& addon,
                                                       std::optional<std::int64_t> received,
                                                       std::string_view bytes) const {
  // Compression happens before the request is built, so a compressor failure returns Network
  // without sending anything.
  auto packed = packer_->pack(bytes);
  if (!packed) return std::unexpected(packed.error());

  http::Request req;
  req.method = "POST";
  req.url = base_ + "/v1/upload";
  req.query = {{"game", std::string(game)}, {"realm", std::string(realm)}, {"name", std::string(name)}};
  if (addon) req.query.emplace_back("addon", *addon);
  if (received) req.query.emplace_back("received", std::to_string(*received));
  req.bearer = token_.value_or("");
  req.body = std::move(*packed);
  // The limit is for the JSON answer, whatever the size of the upload.
  req.body_limit = limits(kJsonLimit);
  auto value = ok_json(agent_.send(req), kUploadKeys);
  if (!value) return std::unexpected(value.error());
  return read_upload(*value);
}

std::expected<std::string, ApiError> Client::download(std::int64_t version) const {
  http::Request req;
  req.url = base_ + "/v1/versions/" + std::to_string(version);
  req.bearer = token_.value_or("");
  // The compressed body is bounded by the journey limit, and unpack_journey bounds the decoded
  // size a second time.
  req.body_limit = limits(kJourneyLimit);
  auto good = ok(agent_.send(req));
  if (!good) return std::unexpected(good.error());
  auto packed = body_of(std::move(*good));
  if (!packed) return std::unexpected(packed.error());
  return unpack_journey(*packed);
}

// The archive body is returned exactly as received, with no decoding or check of its content.
std::expected<std::string, ApiError> Client::export_archive() const {
  http::Request req;
  req.url = base_ + "/v1/export";
  req.bearer = token_.value_or("");
  req.body_limit = limits(kExportLimit);
  auto good = ok(agent_.send(req));
  if (!good) return std::unexpected(good.error());
  return body_of(std::move(*good));
}

std::expected<json::Value, ApiError> Client::account(std::string_view method, std::string_view path,
                                                     const std::optional<json::Value>& body) const {
  const bool sends_body = method == "POST" || method == "PATCH";
  // Other methods are refused before sending, as a Server error with status 0, so display shows
  // the text alone.
  if (!sends_body && method != "GET" && method != "DELETE")
    return std::unexpected(ApiError::server("the app can't make a " + std::string(method) + " call", 0));
  http::Request req;
  req.method = std::string(method);
  req.url = base_ + std::string(path);
  req.bearer = token_.value_or("");
  if (sends_body) {
    // A POST or PATCH without a body sends an empty JSON object.
    req.body = json::dump_compact(body ? *body : json::Value::object());
    req.content_type = kJsonType;
  }
  req.body_limit = limits(kJsonLimit);
  auto good = ok(agent_.send(req));
  if (!good) return std::unexpected(good.error());
  // "No Content" is how a server confirms a deletion; it carries no body by
  // definition, and reading it as a failure would tell the player that a
  // removal failed which took place.
  if (good->status == 204) return json::Value(nullptr);
  // The value goes to the page as it came; no key of it is read here.
  return read_json(std::move(*good), {});
}

bool Client::is_own(std::string_view address) const {
  return address.size() > base_.size() && address.starts_with(base_) && address[base_.size()] == '/';
}

}  // namespace swl_sync::api
