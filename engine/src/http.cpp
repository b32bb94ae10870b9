#include "swl_sync/http.hpp"

#include <curl/curl.h>

#include <array>
#include <csignal>
#include <mutex>
#include <new>

namespace swl_sync::http {
namespace {

using Clock = std::chrono::steady_clock;

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct CurlTextDeleter {
  void operator()(char* text) const { curl_free(text); }
};
struct ShareDeleter {
  void operator()(CURLSH* share) const { curl_share_cleanup(share); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using List = std::unique_ptr<curl_slist, ListDeleter>;

void init_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    // With CURLOPT_NOSIGNAL libcurl leaves SIGPIPE alone, and a peer that
    // closes while TLS writes would otherwise end the whole program.
    std::signal(SIGPIPE, SIG_IGN);
    curl_global_init(CURL_GLOBAL_DEFAULT);
  });
}

// libcurl has no "no connect time-out" setting (0 means its 300-s default),
// and its connect time-out also counts name resolution; the watchdog below
// times connecting, so libcurl's own limit is pushed out of the way.
constexpr long kNoConnectLimitMs = 7L * 24 * 3600 * 1000;

enum class Phase { Resolving, Connecting, Sending, WaitingHead, ReceivingBody };

// Everything one exchange's callbacks share.
struct Exchange {
  const Options* options = nullptr;
  const Request* request = nullptr;
  CURL* handle = nullptr;
  std::uint64_t body_size = 0;

  Phase phase = Phase::Resolving;
  Clock::time_point since = Clock::now();
  std::optional<std::string> timed_out;
  bool stopped = false;

  bool location_seen = false;
  bool final_head = false;
  int status = 0;
  std::optional<std::uint64_t> limit;
  bool skip_body = false;
  bool refused = false;
  bool over_limit = false;
  bool out_of_memory = false;
  std::string body;

  void enter(Phase next) {
    phase = next;
    since = Clock::now();
  }

  std::optional<Millis> budget() const {
    const Timeouts& t = options->timeouts;
    switch (phase) {
      case Phase::Resolving:
        return std::nullopt;
      case Phase::Connecting:
        return t.connect;
      case Phase::Sending:
        return t.send_body;
      case Phase::WaitingHead:
        return t.wait_head;
      case Phase::ReceivingBody:
        return t.receive_body;
    }
    return std::nullopt;
  }

  static const char* phase_text(Phase phase) {
    switch (phase) {
      case Phase::Resolving:
        return "timed out looking up the server";
      case Phase::Connecting:
        return "timed out connecting";
      case Phase::Sending:
        return "timed out sending the request";
      case Phase::WaitingHead:
        return "timed out waiting for the answer";
      case Phase::ReceivingBody:
        return "timed out receiving the answer";
    }
    return "timed out";
  }

  // Called once the final answer's head is complete; false aborts the exchange.
  bool head_done() {
    final_head = true;
    long code = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &code);
    status = static_cast<int>(code);
    if (options->fail_on_error_status && status >= 400) {
      refused = true;
      return false;
    }
    limit = request->body_limit ? request->body_limit(status) : std::nullopt;
    if (!limit) {
      skip_body = true;
      return false;
    }
    return true;
  }
};

int on_sockopt(void* data, curl_socket_t, curlsocktype) {
  auto* ex = static_cast<Exchange*>(data);
  // Happy eyeballs opens several sockets for one connection; the first starts the clock.
  if (ex->phase != Phase::Connecting) ex->enter(Phase::Connecting);
  return CURL_SOCKOPT_OK;
}

// Runs once per request on its connection, new or reused, after TLS set-up.
int on_prereq(void* data, char*, char*, int, int) {
  auto* ex = static_cast<Exchange*>(data);
  const char* method = nullptr;
  curl_easy_getinfo(ex->handle, CURLINFO_EFFECTIVE_METHOD, &method);
  const std::string_view m = method != nullptr ? method : "GET";
  // A redirect may turn a POST into a GET, which sends no body.
  const bool sends_body = ex->body_size > 0 && m != "GET" && m != "HEAD";
  ex->enter(sends_body ? Phase::Sending : Phase::WaitingHead);
  return CURL_PREREQFUNC_OK;
}

// libcurl calls this often while data moves and about once a second while
// it waits, which is how long a stalled phase may overrun its limit.
int on_progress(void* data, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow) {
  auto* ex = static_cast<Exchange*>(data);
  if (ex->phase == Phase::Sending && static_cast<std::uint64_t>(ulnow) >= ex->body_size)
    ex->enter(Phase::WaitingHead);
  if (ex->options->stopped && ex->options->stopped()) {
    ex->stopped = true;
    return 1;
  }
  const auto budget = ex->budget();
  if (budget && Clock::now() - ex->since > *budget) {
    ex->timed_out = Exchange::phase_text(ex->phase);
    return 1;
  }
  return 0;
}

size_t on_header(char* text, size_t size, size_t count, void* data) {
  auto* ex = static_cast<Exchange*>(data);
  const size_t n = size * count;
  const std::string_view line(text, n);
  if (ex->final_head) return n;  // trailers
  if (line.starts_with("HTTP/")) {
    ex->location_seen = false;
    if (ex->phase != Phase::WaitingHead) ex->enter(Phase::WaitingHead);
    return n;
  }
  if (line == "\r\n" || line == "\n") {
    long code = 0;
    curl_easy_getinfo(ex->handle, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 100 && code < 200) return n;  // an interim answer; the real head follows
    ex->enter(Phase::ReceivingBody);
    // A 3xx with a Location is followed: libcurl drops its body and asks again.
    if (code >= 300 && code < 400 && ex->location_seen) return n;
    return ex->head_done() ? n : 0;
  }
  const auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string name(line.substr(0, colon));
    for (char& c : name) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    if (name == "location") ex->location_seen = true;
  }
  return n;
}

size_t on_body(char* bytes, size_t size, size_t count, void* data) {
  auto* ex = static_cast<Exchange*>(data);
  const size_t n = size * count;
  // An answer without a head of its own (a 3xx that was not followed).
  if (!ex->final_head && !ex->head_done()) return 0;
  if (ex->body.size() + n > *ex->limit) {
    ex->over_limit = true;
    return 0;
  }
  // An exception must not unwind through libcurl's C frames.
  try {
    ex->body.append(bytes, n);
  } catch (const std::bad_alloc&) {
    ex->out_of_memory = true;
    return 0;
  }
  return n;
}

void lock_pool(CURL*, curl_lock_data data, curl_lock_access, void* locks);
void unlock_pool(CURL*, curl_lock_data data, void* locks);

}  // namespace

// What the copies of one agent share. libcurl's shared connection cache is
// not safe between threads, so the share holds only name answers and TLS
// sessions, and connections stay with the easy handles that opened them:
// a handle used by one exchange at a time and then kept for the next one.
struct Agent::Pool {
  // Before the share: curl_share_cleanup still takes these locks.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  std::unique_ptr<CURLSH, ShareDeleter> share;
  // After the share, so they are cleaned up first: libcurl keeps a share
  // that a handle still uses.
  std::mutex idle_mutex;
  std::vector<Easy> idle;

  // An idle handle with its open connections, or a new one (null when libcurl fails).
  Easy take() {
    {
      std::lock_guard lock(idle_mutex);
      if (!idle.empty()) {
        Easy easy = std::move(idle.back());
        idle.pop_back();
        return easy;
      }
    }
    return Easy(curl_easy_init());
  }

  // Keeps a handle for the next exchange. The reset forgets the finished
  // exchange's options and buffers, and keeps the open connections.
  void put(Easy easy) {
    curl_easy_reset(easy.get());
    std::lock_guard lock(idle_mutex);
    // More idle handles than exchanges ever ran at once serve nobody.
    if (idle.size() >= kMostIdle) return;
    try {
      idle.push_back(std::move(easy));
    } catch (const std::bad_alloc&) {
      // Not kept: the handle closes with its connections.
    }
  }

  static constexpr std::size_t kMostIdle = 8;
};

namespace {

void lock_pool(CURL*, curl_lock_data data, curl_lock_access, void* locks) {
  static_cast<std::array<std::mutex, CURL_LOCK_DATA_LAST>*>(locks)->at(data).lock();
}

void unlock_pool(CURL*, curl_lock_data data, void* locks) {
  static_cast<std::array<std::mutex, CURL_LOCK_DATA_LAST>*>(locks)->at(data).unlock();
}

}  // namespace

BodyLimit up_to(std::uint64_t bytes) {
  return [bytes](int) { return std::optional<std::uint64_t>(bytes); };
}

std::string encode_component(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '.' || c == '_' || c == '~';
    if (plain) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string decode_component(std::string_view text) {
  auto hex = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string with_query(std::string_view url, const Query& query) {
  std::string out(url);
  bool first = url.find('?') == std::string_view::npos;
  for (const auto& [key, value] : query) {
    out += first ? '?' : '&';
    first = false;
    out += encode_component(key);
    out += '=';
    out += encode_component(value);
  }
  return out;
}

Agent::Agent(Options options) : options_(std::move(options)), pool_(std::make_shared<Pool>()) {
  init_once();
  pool_->share.reset(curl_share_init());
  if (CURLSH* share = pool_->share.get()) {
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, lock_pool);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, unlock_pool);
    curl_share_setopt(share, CURLSHOPT_USERDATA, &pool_->locks);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
}

namespace {

// One exchange on handle `h`, whose options are at their defaults. Every
// buffer the handle is given lives until this returns.
std::expected<Response, Error> run_exchange(CURL* h, CURLSH* share, const Options& options,
                                            const Request& request) {
  Exchange ex;
  ex.options = &options;
  ex.request = &request;
  ex.handle = h;
  ex.body_size = request.body ? request.body->size() : 0;

  const std::string url = with_query(request.url, request.query);
  std::array<char, CURL_ERROR_SIZE> errbuf{};

  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf.data());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  const char* protocols = options.https_only ? "https" : "http,https";
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, protocols);
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (share) curl_easy_setopt(h, CURLOPT_SHARE, share);

  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, kNoConnectLimitMs);
  if (options.timeouts.overall)
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeouts.overall->count()));

  curl_easy_setopt(h, CURLOPT_SOCKOPTFUNCTION, on_sockopt);
  curl_easy_setopt(h, CURLOPT_SOCKOPTDATA, &ex);
  curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, on_prereq);
  curl_easy_setopt(h, CURLOPT_PREREQDATA, &ex);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &ex);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);

  const bool post = request.method == "POST";
  const bool with_body = post || request.body.has_value();
  if (post) {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
  } else if (request.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  static const char kEmpty[] = "";
  if (with_body) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(ex.body_size));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body ? request.body->data() : kEmpty);
  }

  List headers;
  auto add = [&headers](const std::string& line) {
    if (curl_slist* grown = curl_slist_append(headers.get(), line.c_str())) {
      (void)headers.release();
      headers.reset(grown);
      return true;
    }
    return false;
  };
  bool listed = true;
  if (request.bearer) listed = listed && add("authorization: Bearer " + *request.bearer);
  if (with_body) {
    // "Name:" with nothing after it removes a header libcurl would add.
    listed = listed && add(request.content_type ? "Content-Type: " + *request.content_type : "Content-Type:");
    listed = listed && add("Expect:");
  }
  if (!listed) return std::unexpected(Error{"the HTTP client ran out of memory", 0});
  if (headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

  const CURLcode rc = curl_easy_perform(h);

  if (rc == CURLE_OK) {
    // A 3xx with a Location that libcurl did not follow and that had no body.
    if (!ex.final_head) ex.head_done();
    if (ex.refused) return std::unexpected(Error{"HTTP status " + std::to_string(ex.status), ex.status});
    return Response{ex.status, std::move(ex.body), std::nullopt};
  }
  if (ex.refused) return std::unexpected(Error{"HTTP status " + std::to_string(ex.status), ex.status});
  if (ex.skip_body) return Response{ex.status, {}, std::nullopt};

  std::string message;
  if (ex.over_limit) {
    message = "the answer is over " + std::to_string(*ex.limit) + " bytes";
  } else if (ex.out_of_memory) {
    message = "the answer doesn't fit in memory";
  } else if (ex.stopped) {
    message = kStopped;
  } else if (ex.timed_out) {
    message = *ex.timed_out;
  } else if (errbuf[0] != '\0') {
    message = errbuf.data();
  } else {
    message = curl_easy_strerror(rc);
  }
  if (!ex.final_head || options.fail_on_error_status) return std::unexpected(Error{std::move(message), 0});
  return Response{ex.status, {}, std::move(message)};
}

}  // namespace

std::expected<Response, Error> Agent::send(const Request& request) const {
  Easy easy = pool_->take();
  if (!easy) return std::unexpected(Error{"the HTTP client couldn't start", 0});
  auto result = run_exchange(easy.get(), pool_->share.get(), options_, request);
  pool_->put(std::move(easy));
  return result;
}

bool plain_http_allowed([[maybe_unused]] std::string_view address) {
#ifdef SWL_TESTING
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url || curl_url_set(url.get(), CURLUPART_URL, std::string(address).c_str(), 0) != CURLUE_OK) return false;
  auto part = [&url](CURLUPart which) {
    char* raw = nullptr;
    if (curl_url_get(url.get(), which, &raw, 0) != CURLUE_OK) return std::string();
    std::unique_ptr<char, CurlTextDeleter> owned(raw);
    return std::string(raw);
  };
  const std::string host = part(CURLUPART_HOST);
  return part(CURLUPART_SCHEME) == "http" && (host == "127.0.0.1" || host == "localhost" || host == "[::1]");
#else
  return false;
#endif
}

std::expected<std::string, std::string> download(std::string_view address, const Timeouts& timeouts,
                                                 std::uint64_t max_bytes) {
  Options options;
  options.timeouts = timeouts;
  options.fail_on_error_status = true;
  // Releases and builds come over https alone, redirects included; libcurl
  // refuses every other scheme (file:, ftp:, plain http).
  options.https_only = !plain_http_allowed(address);
  const Agent agent(options);
  Request request;
  request.url = std::string(address);
  request.body_limit = up_to(max_bytes);
  auto response = agent.send(request);
  if (!response) return std::unexpected(std::move(response.error().message));
  if (response->body_error) return std::unexpected(std::move(*response->body_error));
  return std::move(response->body);
}

}  // namespace swl_sync::http
