#pragma once
// A fake of the Stridewell sync server for tests, on 127.0.0.1.
//
// It starts listening in its constructor (an ephemeral port unless one is
// given) and stops in its destructor; nothing in it depends on a test
// framework, so a small program can serve it for end-to-end runs.
//
// It records every request and answers from a small account model: the
// device-code sign-in, linking, check, upload (zstd bodies), journey versions
// (zstd answers), export and the account calls under /v1/characters and
// /v1/devices. Any route can be scripted to answer something else: any status
// and body, busy (429), or a stall before the head or in the middle of the
// body that lasts until `release`, a set time, or the server's end.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace swl_test {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// One request as the server received it.
struct Recorded {
  std::string method;
  std::string path;       // percent-decoded
  std::string target;     // path and query exactly as sent
  bool has_query = false;  // the target holds a "?"
  std::string raw_query;  // after the "?", exactly as sent
  Pairs query;            // raw_query split and percent-decoded, in order ("+" stays "+")
  Pairs headers;          // names lower-cased; values without surrounding blanks (HTTP ignores them)
  std::string body;
  // The body decompressed, for uploads whose body is zstd.
  std::optional<std::string> unpacked;

  std::optional<std::string> header(std::string_view name) const;  // the first such header
  std::optional<std::string> param(std::string_view key) const;    // the first such query key
};

enum class Stall {
  None,
  BeforeHead,  // the head is sent only after the stall
  MidBody,     // the head and the first half of the body, then the stall
};

// A scripted answer.
struct Reply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  Pairs headers;
  Stall stall = Stall::None;
  // How long a stall lasts; nullopt: until `release` or the server's end.
  std::optional<std::chrono::milliseconds> stall_for;

  static Reply json(const nlohmann::json& value, int status = 200);
  static Reply text(std::string body, int status);
  // JSON with these exact bytes (keys out of order or repeated, as a
  // server may write them).
  static Reply json_bytes(std::string body, int status = 200);
  static Reply busy();  // 429 with a JSON error
};

// What the device-code endpoint answers. An empty `verification_uri_complete`
// means base() + "/link?code=" + user_code.
struct DeviceCodeAnswer {
  std::string device_code = "device-code-1";
  std::string user_code = "WDJB-MJHT";
  std::string verification_uri_complete;
  std::uint64_t interval = 5;
  std::uint64_t expires_in = 900;
};

struct JourneyVersion {
  std::int64_t id = 0;
  std::string text;
  std::string from;  // the device name it came from; empty for a restore
  std::string kind;  // "upload" or "restore"
  std::optional<std::int64_t> restored_from;
  std::string created_at;  // ISO-8601
  std::optional<std::string> addon;  // the upload's addon version
  std::optional<std::int64_t> received;
};

// One character's journey record on the account.
struct CharacterRecord {
  std::int64_t id = 0;
  std::string game, realm, name;
  std::vector<JourneyVersion> versions;  // oldest first; the last is current
  bool update_addon = false;
  std::optional<std::int64_t> restore;
  std::optional<std::string> rejected;
};

struct Device {
  std::string id;
  std::string name;
  std::string platform;
  std::optional<std::string> app_version;
  std::optional<std::string> addon_version;
  std::optional<std::string> last_seen_at;
  std::string token;
  bool unlinked = false;
};

class FakeServer {
 public:
  // Listens on 127.0.0.1 at `port` (0: an ephemeral one) and serves at once.
  explicit FakeServer(int port = 0);
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;
  ~FakeServer();

  int port() const { return port_; }
  std::string base() const;  // "http://127.0.0.1:<port>"

  // --- Scripts, consulted before the model: the hook first, then the
  // one-shot replies of the route in order, then the route's standing reply.
  // A request's answer is chosen as it is recorded, so the n-th request
  // recorded on a route takes its n-th one-shot reply.
  void script(const std::string& method, const std::string& path, Reply reply);
  void script_once(const std::string& method, const std::string& path, Reply reply);
  // Any request, before it is recorded (a hook that holds a request keeps
  // it out of `requests` meanwhile); answering nullopt leaves it to the rest.
  void on(std::function<std::optional<Reply>(const Recorded&)> hook);
  void clear_scripts();
  // Ends the stalls of every request recorded so far, also those whose
  // answer has not reached its stall yet.
  void release();

  // --- Recording.
  std::vector<Recorded> requests() const;
  std::vector<Recorded> requests_to(std::string_view path) const;
  std::size_t count() const;
  void clear_requests();
  // Waits until at least `n` requests were received; false on the time-out.
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const;

  // --- The account model.
  void set_device_code(DeviceCodeAnswer answer);
  DeviceCodeAnswer device_code() const;  // with the address filled in
  // Answers of the token endpoint, used in order (any JSON; HTTP 400 unless
  // it holds `access_token`). Once they are used up, the endpoint answers
  // "authorization_pending" until `approve`, then the access token.
  void queue_polls(std::vector<nlohmann::json> answers);
  void approve();
  static constexpr const char* kAccessToken = "access-token-1";
  void set_battletag(std::string battletag);

  // A linked PC; returns its account token.
  std::string add_device(const std::string& name, const std::string& platform = "linux");
  std::vector<Device> devices() const;

  // Stores a journey version as if another PC uploaded it; returns its number.
  std::int64_t put_journey(const std::string& game, const std::string& realm, const std::string& name,
                           const std::string& text, const std::string& from = "Other PC");
  // Changes a character's record (created empty when missing).
  void edit_character(const std::string& game, const std::string& realm, const std::string& name,
                      const std::function<void(CharacterRecord&)>& change);
  std::vector<CharacterRecord> characters() const;
  std::optional<std::string> current_journey(const std::string& game, const std::string& realm,
                                             const std::string& name) const;
  void set_export(std::string bytes);

  // zstd level 3, as the client compresses; and a capped decoder.
  static std::string compress(std::string_view text);
  static std::optional<std::string> decompress(std::string_view bytes, std::size_t cap = 64u << 20);

 private:
  void handle(const httplib::Request& req, httplib::Response& res);
  std::optional<Reply> scripted(const Recorded& rec);  // under mutex_
  Reply model(const Recorded& rec);                    // under mutex_
  Reply model_account(const Recorded& rec, const Device& device);
  const Device* device_of(const Recorded& rec) const;  // under mutex_
  CharacterRecord& character(const std::string& game, const std::string& realm, const std::string& name);
  std::int64_t add_version(CharacterRecord& record, JourneyVersion version);
  // `releases_seen`: the count of releases when the request was recorded.
  void send(const Reply& reply, httplib::Response& res, std::uint64_t releases_seen);
  // Until a release after `seen`, the limit or the server's end; false when the server is stopping.
  bool stall(std::optional<std::chrono::milliseconds> limit, std::uint64_t seen);
  std::string now_iso() const;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool stopping_ = false;
  std::uint64_t releases_ = 0;

  std::vector<Recorded> requests_;
  std::function<std::optional<Reply>(const Recorded&)> hook_;
  std::map<std::pair<std::string, std::string>, std::deque<Reply>> once_;
  std::map<std::pair<std::string, std::string>, Reply> standing_;

  DeviceCodeAnswer device_code_;
  std::deque<nlohmann::json> polls_;
  bool approved_ = false;
  std::string battletag_ = "Player#1234";
  std::vector<Device> devices_;
  std::vector<CharacterRecord> characters_;
  std::int64_t next_character_ = 1;
  std::int64_t next_version_ = 1;
  int next_device_ = 1;
  std::string export_;

  std::unique_ptr<httplib::Server> server_;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace swl_test
