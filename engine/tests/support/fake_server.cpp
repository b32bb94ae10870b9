#include "fake_server.hpp"

#include <openssl/evp.h>
#include <zstd.h>

#include <algorithm>
#include <charconv>
#include <ctime>
#include <stdexcept>

#include <httplib.h>

#include "swl_sync/http.hpp"
#include "swl_sync/text.hpp"

namespace swl_test {
namespace {

using nlohmann::json;

// Splits a raw query into decoded pairs in arrival order, keeping duplicates; a part with no '='
// gets an empty value. Example: "a=1&b" gives ("a","1") from start 0 to end 3, then ("b","") from
// start 4, where find misses and end clamps to 5. Start then becomes 6 and the loop ends.
Pairs split_query(std::string_view raw) {
  Pairs out;
  if (raw.empty()) return out;
  size_t start = 0;
  while (start <= raw.size()) {
    // find returns npos past the last '&', so min clamps it to the end of the string.
    const size_t end = std::min(raw.find('&', start), raw.size());
    const std::string_view part = raw.substr(start, end - start);
    const size_t eq = part.find('=');
    if (eq == std::string_view::npos) {
      out.emplace_back(swl_sync::http::decode_component(part), "");
    } else {
      out.emplace_back(swl_sync::http::decode_component(part.substr(0, eq)), swl_sync::http::decode_component(part.substr(eq + 1)));
    }
    start = end + 1;
  }
  return out;
}

// Hashes with SHA-256 and writes each digest byte as two lowercase hex digits, high nibble first,
// so 0xAB becomes "ab" and the 32-byte digest becomes 64 characters.
std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < size; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

// Accepts only a string that parses as a whole: "12x", "" and out-of-range values give nullopt,
// and "-5" gives -5.
std::optional<std::int64_t> to_i64(std::string_view s) {
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

json or_null(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

Reply error(int status, const std::string& text) { return Reply::json({{"error", text}}, status); }

// Looks through every character, not one, so a restored_from id resolves even across records; the
// pointer is valid only until characters_ or any versions vector changes.
const JourneyVersion* find_version(const std::vector<CharacterRecord>& records, std::int64_t id) {
  for (const auto& r : records)
    for (const auto& v : r.versions)
      if (v.id == id) return &v;
  return nullptr;
}

}  // namespace

// Stored header names are lower-cased in handle, so lower-casing the lookup makes the match
// case-insensitive; with repeated headers the first wins.
std::optional<std::string> Recorded::header(std::string_view name) const {
  const std::string key = swl_sync::text::ascii_lower(name);
  for (const auto& [k, v] : headers)
    if (k == key) return v;
  return std::nullopt;
}

// Keys compare exactly, and with a repeated key the first value wins.
std::optional<std::string> Recorded::param(std::string_view key) const {
  for (const auto& [k, v] : query)
    if (k == key) return v;
  return std::nullopt;
}

Reply Reply::json(const nlohmann::json& value, int status) {
  Reply r;
  r.status = status;
  r.body = value.dump();
  return r;
}

Reply Reply::text(std::string body, int status) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  r.content_type = "text/plain; charset=utf-8";
  return r;
}

Reply Reply::json_bytes(std::string body, int status) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// Answers 429 with {"error":"slow down"}.
Reply Reply::busy() { return error(429, "slow down"); }

// Compresses at level 3 into a buffer sized by ZSTD_compressBound and trims it to the written
// size; on a zstd error it returns an empty string.
std::string FakeServer::compress(std::string_view text) {
  std::string out(ZSTD_compressBound(text.size()), '\0');
  const size_t n = ZSTD_compress(out.data(), out.size(), text.data(), text.size(), 3);
  if (ZSTD_isError(n)) return {};
  out.resize(n);
  return out;
}

// Streams the input through a zstd decoder in ZSTD_DStreamOutSize chunks and gives up with nullopt
// on a decode error, on output past cap, or on empty input.
std::optional<std::string> FakeServer::decompress(std::string_view bytes, std::size_t cap) {
  std::unique_ptr<ZSTD_DStream, size_t (*)(ZSTD_DStream*)> stream(ZSTD_createDStream(), ZSTD_freeDStream);
  if (!stream || bytes.empty()) return std::nullopt;
  ZSTD_inBuffer in{bytes.data(), bytes.size(), 0};
  std::string out;
  std::string chunk(ZSTD_DStreamOutSize(), '\0');
  // hint holds the last return of ZSTD_decompressStream, which is 0 only once a frame is fully
  // decoded and flushed.
  size_t hint = 1;
  while (true) {
    ZSTD_outBuffer o{chunk.data(), chunk.size(), 0};
    const size_t taken = in.pos;
    hint = ZSTD_decompressStream(stream.get(), &o, &in);
    if (ZSTD_isError(hint)) return std::nullopt;
    out.append(chunk.data(), o.pos);
    if (out.size() > cap) return std::nullopt;
    if (hint == 0 && in.pos == in.size) break;
    // No input taken and no output made means the decoder can go no further, which stops a loop on
    // truncated input.
    if (o.pos == 0 && in.pos == taken) break;
  }
  if (hint != 0) return std::nullopt;  // the last frame is cut short
  return out;
}

FakeServer::FakeServer(int port) : server_(std::make_unique<httplib::Server>()) {
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
  server_->Get(".*", handler);
  server_->Post(".*", handler);
  server_->Put(".*", handler);
  server_->Patch(".*", handler);
  server_->Delete(".*", handler);
  server_->Options(".*", handler);
  // Idle kept-alive connections hold a server thread; a short wait lets the
  // server stop quickly after a test.
  server_->set_keep_alive_timeout(2);
  // Small answers go out at once instead of waiting on the client's delayed ACK.
  server_->set_tcp_nodelay(true);
  // Port 0 asks the OS for a free port; an explicit port that can't be bound becomes -1, so both
  // failures reach the throw below.
  if (port == 0) {
    port_ = server_->bind_to_any_port("127.0.0.1");
  } else {
    port_ = server_->bind_to_port("127.0.0.1", port) ? port : -1;
  }
  if (port_ <= 0) throw std::runtime_error("the fake sync server couldn't listen on 127.0.0.1");
  // The socket listens already, so a request made before the loop runs waits in the queue.
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // httplib's stop() does nothing until the loop runs, so a server that
  // ended at once would never stop.
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// stopping_ is set and waiters woken before stop() so that any reply held in stall returns false
// and frees its handler thread; the join then waits for the listen loop.
FakeServer::~FakeServer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string FakeServer::base() const { return "http://127.0.0.1:" + std::to_string(port_); }

// Replaces any earlier standing reply for the same method and path; the path excludes the query,
// so all queries share it.
void FakeServer::script(const std::string& method, const std::string& path, Reply reply) {
  std::lock_guard lock(mutex_);
  standing_[{method, path}] = std::move(reply);
}

// One-shot replies queue per route and are used first-in first-out, ahead of any standing reply
// for that route.
void FakeServer::script_once(const std::string& method, const std::string& path, Reply reply) {
  std::lock_guard lock(mutex_);
  once_[{method, path}].push_back(std::move(reply));
}

void FakeServer::on(std::function<std::optional<Reply>(const Recorded&)> hook) {
  std::lock_guard lock(mutex_);
  hook_ = std::move(hook);
}

// Removes the hook and every scripted reply but keeps recorded requests and the model's characters
// and devices.
void FakeServer::clear_scripts() {
  std::lock_guard lock(mutex_);
  hook_ = nullptr;
  once_.clear();
  standing_.clear();
}

// Each release ends every stall whose recorded count differs from the new value, including stalls
// of requests recorded before this call.
void FakeServer::release() {
  {
    std::lock_guard lock(mutex_);
    ++releases_;
  }
  changed_.notify_all();
}

std::vector<Recorded> FakeServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

// Matches the path exactly; since the path carries no query, requests with different queries all
// match.
std::vector<Recorded> FakeServer::requests_to(std::string_view path) const {
  std::lock_guard lock(mutex_);
  std::vector<Recorded> out;
  for (const auto& r : requests_)
    if (r.path == path) out.push_back(r);
  return out;
}

std::size_t FakeServer::count() const {
  std::lock_guard lock(mutex_);
  return requests_.size();
}

void FakeServer::clear_requests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

// handle notifies changed_ after each recording, so this returns true as soon as n requests exist,
// or false if the timeout passes first.
bool FakeServer::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

void FakeServer::set_device_code(DeviceCodeAnswer answer) {
  std::lock_guard lock(mutex_);
  device_code_ = std::move(answer);
}

DeviceCodeAnswer FakeServer::device_code() const {
  std::lock_guard lock(mutex_);
  DeviceCodeAnswer a = device_code_;
  if (a.verification_uri_complete.empty()) a.verification_uri_complete = base() + "/link?code=" + a.user_code;
  return a;
}

// Queued answers are served by the token endpoint one per poll before the approved_ flag is
// consulted.
void FakeServer::queue_polls(std::vector<nlohmann::json> answers) {
  std::lock_guard lock(mutex_);
  for (auto& a : answers) polls_.push_back(std::move(a));
}

void FakeServer::approve() {
  std::lock_guard lock(mutex_);
  approved_ = true;
}

void FakeServer::set_battletag(std::string battletag) {
  std::lock_guard lock(mutex_);
  battletag_ = std::move(battletag);
}

// Ids and tokens share the next_device_ counter with /v1/link, so "pc-3" always pairs with
// "account-token-3".
std::string FakeServer::add_device(const std::string& name, const std::string& platform) {
  std::lock_guard lock(mutex_);
  Device d;
  d.id = "pc-" + std::to_string(next_device_);
  d.token = "account-token-" + std::to_string(next_device_);
  ++next_device_;
  d.name = name;
  d.platform = platform;
  devices_.push_back(d);
  return d.token;
}

std::vector<Device> FakeServer::devices() const {
  std::lock_guard lock(mutex_);
  return devices_;
}

// Finds the record or appends a new one with the next id. It takes no lock, so callers hold
// mutex_; the reference dies when characters_ next grows.
CharacterRecord& FakeServer::character(const std::string& game, const std::string& realm, const std::string& name) {
  for (auto& r : characters_)
    if (r.game == game && r.realm == realm && r.name == name) return r;
  CharacterRecord r;
  r.id = next_character_++;
  r.game = game;
  r.realm = realm;
  r.name = name;
  characters_.push_back(std::move(r));
  return characters_.back();
}

// Stamps the version with the next id, which counts across all characters, and the current time;
// the last version in the list is the current one.
std::int64_t FakeServer::add_version(CharacterRecord& record, JourneyVersion version) {
  version.id = next_version_++;
  version.created_at = now_iso();
  record.versions.push_back(std::move(version));
  return record.versions.back().id;
}

std::int64_t FakeServer::put_journey(const std::string& game, const std::string& realm, const std::string& name,
                                     const std::string& text, const std::string& from) {
  std::lock_guard lock(mutex_);
  JourneyVersion v;
  v.text = text;
  v.from = from;
  v.kind = "upload";
  return add_version(character(game, realm, name), std::move(v));
}

// Creates the record if it is missing; change runs while mutex_ is held.
void FakeServer::edit_character(const std::string& game, const std::string& realm, const std::string& name,
                                const std::function<void(CharacterRecord&)>& change) {
  std::lock_guard lock(mutex_);
  change(character(game, realm, name));
}

std::vector<CharacterRecord> FakeServer::characters() const {
  std::lock_guard lock(mutex_);
  return characters_;
}

// Gives the newest version's text, or nullopt when there is no such character or it has no
// versions.
std::optional<std::string> FakeServer::current_journey(const std::string& game, const std::string& realm,
                                                       const std::string& name) const {
  std::lock_guard lock(mutex_);
  for (const auto& r : characters_)
    if (r.game == game && r.realm == realm && r.name == name && !r.versions.empty()) return r.versions.back().text;
  return std::nullopt;
}

void FakeServer::set_export(std::string bytes) {
  std::lock_guard lock(mutex_);
  export_ = std::move(bytes);
}

// Formats the current UTC time to the second as YYYY-MM-DDTHH:MM:SSZ, 20 characters, which fits
// the 32-byte buffer.
std::string FakeServer::now_iso() const {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Builds the record first, runs the hook without the lock, then records and picks the reply under
// one lock, and sends last, which may stall.
void FakeServer::handle(const httplib::Request& req, httplib::Response& res) {
  Recorded rec;
  rec.method = req.method;
  rec.path = req.path;
  rec.target = req.target;
  // has_query tells "/x?" (true, empty raw query) apart from "/x" (false).
  if (const auto q = req.target.find('?'); q != std::string::npos) {
    rec.has_query = true;
    rec.raw_query = req.target.substr(q + 1);
  }
  rec.query = split_query(rec.raw_query);
  for (const auto& [name, value] : req.headers) {
    // httplib adds the connection's addresses to the headers it read.
    if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT") continue;
    rec.headers.emplace_back(swl_sync::text::ascii_lower(name), value);
  }
  rec.body = req.body;
  // Only uploads are unpacked; a body that doesn't decode leaves unpacked empty, which the model
  // reports as a 400.
  if (rec.path == "/v1/upload") rec.unpacked = decompress(rec.body);

  std::function<std::optional<Reply>(const Recorded&)> hook;
  {
    std::lock_guard lock(mutex_);
    hook = hook_;
  }
  // Outside the lock: a hook may block, or call back into the server.
  std::optional<Reply> reply = hook ? hook(rec) : std::nullopt;

  // Recorded and answered in one step: a test that saw the n-th request
  // arrive knows it took the n-th one-shot reply, and that a release made
  // from then on ends its stall, wherever its thread is.
  std::uint64_t releases_seen = 0;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(rec);
    releases_seen = releases_;
    if (!reply) reply = scripted(rec);
    if (!reply) reply = model(rec);
  }
  changed_.notify_all();
  send(*reply, res, releases_seen);
}

// Takes the next one-shot reply for the exact method and path if one is queued, else a copy of the
// standing reply, else nothing.
std::optional<Reply> FakeServer::scripted(const Recorded& rec) {
  const std::pair<std::string, std::string> route{rec.method, rec.path};
  if (auto it = once_.find(route); it != once_.end() && !it->second.empty()) {
    Reply r = std::move(it->second.front());
    it->second.pop_front();
    return r;
  }
  if (auto it = standing_.find(route); it != standing_.end()) return it->second;
  return std::nullopt;
}

// Accepts only "Bearer " followed by the token of a device that isn't unlinked; the 7 in substr is
// the length of that prefix.
const Device* FakeServer::device_of(const Recorded& rec) const {
  const auto auth = rec.header("authorization");
  if (!auth || !auth->starts_with("Bearer ")) return nullptr;
  const std::string token = auth->substr(7);
  for (const auto& d : devices_)
    if (!d.unlinked && d.token == token) return &d;
  return nullptr;
}

// Routes that need no device token are matched first; any other path outside /v1/ is 404, and the
// rest need a linked device's token.
Reply FakeServer::model(const Recorded& rec) {
  if (rec.method == "POST" && rec.path == "/api/auth/device/code") {
    const json body = json::parse(rec.body, nullptr, false);
    // Requires a JSON object with client_id "stridewell-app" and a string scope; unparsable JSON
    // yields a discarded value and fails the object check.
    if (!body.is_object() || body.value("client_id", "") != "stridewell-app" || !body.contains("scope") ||
        !body["scope"].is_string())
      return error(400, "invalid_request");
    DeviceCodeAnswer a = device_code_;
    if (a.verification_uri_complete.empty()) a.verification_uri_complete = base() + "/link?code=" + a.user_code;
    return Reply::json({{"device_code", a.device_code},
                        {"user_code", a.user_code},
                        {"verification_uri", base() + "/link"},
                        {"verification_uri_complete", a.verification_uri_complete},
                        {"interval", a.interval},
                        {"expires_in", a.expires_in}});
  }
  // A wrong device code is invalid_grant; otherwise a queued poll answer goes first with 200 only
  // if it holds access_token, then approval, else authorization_pending.
  if (rec.method == "POST" && rec.path == "/api/auth/device/token") {
    const json body = json::parse(rec.body, nullptr, false);
    if (!body.is_object() || body.value("device_code", "") != device_code_.device_code)
      return Reply::json({{"error", "invalid_grant"}, {"error_description", "unknown device code"}}, 400);
    if (!polls_.empty()) {
      json answer = std::move(polls_.front());
      polls_.pop_front();
      return Reply::json(answer, answer.is_object() && answer.contains("access_token") ? 200 : 400);
    }
    if (approved_) return Reply::json({{"access_token", kAccessToken}, {"token_type", "Bearer"}});
    return Reply::json({{"error", "authorization_pending"}}, 400);
  }
  // Links only with the sign-in access token, not a device token, and names the new device from
  // the query; unlike add_device it also stamps last_seen_at.
  if (rec.method == "POST" && rec.path == "/v1/link") {
    if (rec.header("authorization") != std::optional<std::string>(std::string("Bearer ") + kAccessToken))
      return error(401, "unauthorized");
    Device d;
    d.id = "pc-" + std::to_string(next_device_);
    d.token = "account-token-" + std::to_string(next_device_);
    ++next_device_;
    d.name = rec.param("name").value_or("");
    d.platform = rec.param("platform").value_or("");
    d.last_seen_at = now_iso();
    devices_.push_back(d);
    return Reply::json({{"token", d.token}, {"pc", d.id}, {"battletag", battletag_}});
  }
  if (rec.method == "GET" && rec.path == "/delete") {
    Reply r = Reply::text("<!doctype html><title>Delete your account</title>", 200);
    r.content_type = "text/html; charset=utf-8";
    return r;
  }
  if (!rec.path.starts_with("/v1/")) return error(404, "not found");
  const Device* device = device_of(rec);
  if (device == nullptr) return error(401, "unauthorized");
  return model_account(rec, *device);
}

// device points into devices_, because device_of found it there under the same lock, so the
// find_if below always finds it and the dereference holds.
Reply FakeServer::model_account(const Recorded& rec, const Device& device) {
  Device& me = *std::find_if(devices_.begin(), devices_.end(), [&](const Device& d) { return d.id == device.id; });
  me.last_seen_at = now_iso();
  const std::string& m = rec.method;
  const std::string& p = rec.path;

  // Reports every character; one without versions gets an empty fingerprint and no version field,
  // while restore and rejected appear only when set.
  if (m == "GET" && p == "/v1/check") {
    if (auto app = rec.param("app")) me.app_version = *app;
    json list = json::array();
    for (const auto& r : characters_) {
      json e = {{"game", r.game}, {"realm", r.realm}, {"name", r.name}, {"updateAddon", r.update_addon}};
      if (!r.versions.empty()) {
        e["version"] = r.versions.back().id;
        e["fingerprint"] = sha256_hex(r.versions.back().text);
      } else {
        e["fingerprint"] = "";
      }
      if (r.restore) e["restore"] = *r.restore;
      if (r.rejected) e["rejected"] = *r.rejected;
      list.push_back(std::move(e));
    }
    return Reply::json({{"characters", list}});
  }
  // game, realm and name come from the query while the journey is the zstd body; a received value
  // that isn't a whole integer is stored as empty.
  if (m == "POST" && p == "/v1/upload") {
    const auto game = rec.param("game"), realm = rec.param("realm"), name = rec.param("name");
    if (!game || !realm || !name) return error(400, "game, realm and name are needed");
    if (!rec.unpacked) return error(400, "the upload isn't zstd");
    JourneyVersion v;
    v.text = *rec.unpacked;
    v.from = me.name;
    v.kind = "upload";
    v.addon = rec.param("addon");
    if (auto received = rec.param("received")) v.received = to_i64(*received);
    if (v.addon) me.addon_version = v.addon;
    const auto id = add_version(character(*game, *realm, *name), std::move(v));
    return Reply::json({{"version", id}, {"status", "stored"}});
  }
  // The id starts after the 13 characters of "/v1/versions/"; a missing or non-numeric id is 404
  // like an unknown one, and the text goes back zstd-compressed.
  if (m == "GET" && p.starts_with("/v1/versions/")) {
    const auto id = to_i64(std::string_view(p).substr(13));
    const JourneyVersion* v = id ? find_version(characters_, *id) : nullptr;
    if (v == nullptr) return error(404, "no such version");
    Reply r;
    r.body = compress(v->text);
    r.content_type = "application/zstd";
    return r;
  }
  if (m == "GET" && p == "/v1/export") {
    Reply r;
    // With no export set, a fixed 22-byte body (4 bytes plus 18 zero bytes) is served.
    r.body = export_.empty() ? std::string("PK\x05\x06", 4) + std::string(18, '\0') : export_;
    r.content_type = "application/zip";
    return r;
  }
  // Lists only characters with at least one version, described by their newest version; fields the
  // model doesn't track go out as null.
  if (m == "GET" && p == "/v1/characters") {
    json list = json::array();
    for (const auto& r : characters_) {
      if (r.versions.empty()) continue;
      const auto& cur = r.versions.back();
      list.push_back({{"id", r.id},
                      {"game", r.game},
                      {"realm", r.realm},
                      {"name", r.name},
                      {"class", nullptr},
                      {"level", nullptr},
                      {"played", nullptr},
                      {"lastPlayedAt", nullptr},
                      {"syncedFrom", cur.from.empty() ? json(nullptr) : json(cur.from)},
                      {"syncedAt", cur.created_at},
                      {"earlier", false}});
    }
    return Reply::json(list);
  }
  // The rest after the 15 characters of "/v1/characters/" splits into an id and a tail:
  // "7/versions" gives id 7 and tail "/versions". A bad id finds nothing and is 404.
  if (p.starts_with("/v1/characters/")) {
    std::string_view rest = std::string_view(p).substr(15);
    const auto slash = rest.find('/');
    const auto id = to_i64(rest.substr(0, slash));
    const std::string_view tail = slash == std::string_view::npos ? "" : rest.substr(slash);
    auto it = std::find_if(characters_.begin(), characters_.end(), [&](const CharacterRecord& r) { return id && r.id == *id; });
    if (it == characters_.end()) return error(404, "no such character");
    if (m == "GET" && tail == "/versions") {
      json list = json::array();
      // Walks newest first, so only the first entry is marked current; restoredFrom carries the
      // source's time, or null if that version is gone.
      for (auto v = it->versions.rbegin(); v != it->versions.rend(); ++v) {
        json restored = nullptr;
        if (v->restored_from)
          if (const auto* from = find_version(characters_, *v->restored_from)) restored = {{"createdAt", from->created_at}};
        list.push_back({{"id", v->id},
                        {"createdAt", v->created_at},
                        {"current", v == it->versions.rbegin()},
                        {"kind", v->kind},
                        {"restoredFrom", restored},
                        {"from", v->from.empty() ? json(nullptr) : json(v->from)},
                        {"level", nullptr}});
      }
      return Reply::json(list);
    }
    // Copies the chosen version's text into a new current version of kind restore and records its
    // id in restore, which /v1/check then reports.
    if (m == "POST" && tail == "/restore") {
      const json body = json::parse(rec.body, nullptr, false);
      if (!body.is_object() || !body.contains("version") || !body["version"].is_number_integer())
        return error(400, "version is needed");
      const auto wanted = body["version"].get<std::int64_t>();
      auto old = std::find_if(it->versions.begin(), it->versions.end(), [&](const JourneyVersion& v) { return v.id == wanted; });
      if (old == it->versions.end()) return error(404, "no such version");
      JourneyVersion v;
      v.text = old->text;
      v.kind = "restore";
      v.restored_from = wanted;
      const auto id = add_version(*it, std::move(v));
      it->restore = id;
      return Reply::json({{"version", id}});
    }
    // Erasing drops the record with all its versions, so later restoredFrom lookups to them give
    // null.
    if (m == "DELETE" && tail.empty()) {
      const auto removed = it->id;
      characters_.erase(it);
      return Reply::json({{"removed", removed}});
    }
    return error(404, "not found");
  }
  if (m == "GET" && p == "/v1/devices") {
    json list = json::array();
    for (const auto& d : devices_) {
      if (d.unlinked) continue;
      list.push_back({{"id", d.id},
                      {"name", d.name},
                      {"platform", d.platform},
                      {"appVersion", or_null(d.app_version)},
                      {"addonVersion", or_null(d.addon_version)},
                      {"lastSeenAt", or_null(d.last_seen_at)}});
    }
    return Reply::json(list);
  }
  // The id follows the 12 characters of "/v1/devices/"; unlinked devices count as missing, and
  // methods other than PATCH and DELETE end at the 404 below.
  if (p.starts_with("/v1/devices/")) {
    const std::string id = p.substr(12);
    auto it = std::find_if(devices_.begin(), devices_.end(), [&](const Device& d) { return d.id == id && !d.unlinked; });
    if (it == devices_.end()) return error(404, "no such PC");
    if (m == "PATCH") {
      const json body = json::parse(rec.body, nullptr, false);
      if (!body.is_object() || !body.contains("name") || !body["name"].is_string()) return error(400, "name is needed");
      it->name = body["name"].get<std::string>();
      return Reply::json({{"id", it->id}, {"name", it->name}});
    }
    if (m == "DELETE") {
      // Unlinking keeps the entry, so the id isn't reused, but device_of refuses its token from
      // now on.
      it->unlinked = true;
      return Reply::json({{"unlinked", it->id}});
    }
  }
  return error(404, "not found");
}

// Waits until a release happens after the request was recorded, until the limit passes, or until
// shutdown; only shutdown makes it return false.
bool FakeServer::stall(std::optional<std::chrono::milliseconds> limit, std::uint64_t seen) {
  std::unique_lock lock(mutex_);
  const auto over = [&] { return stopping_ || releases_ != seen; };
  if (limit) {
    changed_.wait_for(lock, *limit, over);
  } else {
    changed_.wait(lock, over);
  }
  return !stopping_;
}

void FakeServer::send(const Reply& reply, httplib::Response& res, std::uint64_t releases_seen) {
  // A stall broken by shutdown sends 503 in place of the scripted reply.
  if (reply.stall == Stall::BeforeHead && !stall(reply.stall_for, releases_seen)) {
    res.status = 503;
    return;
  }
  res.status = reply.status;
  for (const auto& [name, value] : reply.headers) res.set_header(name, value);
  // Sends the first half of the body, stalls once, then sends the rest. With 10 bytes, half is 5:
  // the call at offset 0 writes 5, the call at offset 5 stalls first. Returning false drops the
  // connection.
  if (reply.stall == Stall::MidBody) {
    auto body = std::make_shared<std::string>(reply.body);
    auto stalled = std::make_shared<bool>(false);
    const size_t half = body->size() / 2;
    const auto limit = reply.stall_for;
    res.set_content_provider(body->size(), reply.content_type,
                             [this, body, stalled, half, limit, releases_seen](size_t offset, size_t,
                                                                                 httplib::DataSink& sink) {
                               if (offset < half) return sink.write(body->data() + offset, half - offset);
                               if (!*stalled) {
                                 *stalled = true;
                                 if (!stall(limit, releases_seen)) return false;
                               }
                               return sink.write(body->data() + offset, body->size() - offset);
                             });
    return;
  }
  // These statuses carry no body; bytes sent anyway would be read as the next answer.
  const bool bodiless = reply.status == 204 || reply.status == 304 || (reply.status >= 100 && reply.status < 200);
  res.body = bodiless ? std::string() : reply.body;
  if (!reply.content_type.empty()) res.set_header("Content-Type", reply.content_type);
}

}  // namespace swl_test
