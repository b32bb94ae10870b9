#include "swl_sync/link.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <thread>

namespace swl_sync::link {
namespace {

constexpr std::string_view kPlatform = "linux";
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

api::ApiError expired() { return api::ApiError::server("the code expired before it was approved", 400); }

// The server picks the interval: unsigned and saturating, so no answer can wrap a wait around.
std::uint64_t plus_five(std::uint64_t wait) { return wait > kMax - 5 ? kMax : wait + 5; }

}  // namespace

std::expected<api::LinkResponse, api::ApiError> link(const api::Client& client, std::string_view name,
                                                     const Show& show, const Sleep& sleep,
                                                     const StillCurrent& still_current) {
  auto code = client.device_code(name, kPlatform);
  if (!code) return std::unexpected(code.error());
  // The player is sent to this page to approve: it must be our server's own.
  if (!client.is_own(code->verification_uri_complete))
    return std::unexpected(api::ApiError::server("the server sent a link page on another address", 0));
  show(code->user_code, code->verification_uri_complete);

  std::uint64_t wait = code->interval == 0 ? 1 : code->interval;
  const std::uint64_t quotient = code->expires_in / wait;
  if (quotient == kMax) return std::unexpected(expired());
  // The expiry is counted in polls, not measured on a clock.
  std::uint64_t polls_left = quotient + 1;

  while (true) {
    sleep(wait);
    if (!still_current()) return std::unexpected(api::ApiError::server("started over", 0));
    auto poll = client.device_token(code->device_code);
    if (!poll) return std::unexpected(poll.error());
    switch (poll->kind) {
      case api::TokenPoll::Kind::Token:
        return client.link(poll->text, name, kPlatform);
      case api::TokenPoll::Kind::Failed:
        return std::unexpected(api::ApiError::server(poll->text, 400));
      case api::TokenPoll::Kind::SlowDown:
        wait = plus_five(wait);
        [[fallthrough]];
      case api::TokenPoll::Kind::Pending:
        if (--polls_left == 0) return std::unexpected(expired());
        break;
    }
  }
}

void sleep_seconds(std::uint64_t seconds) {
  using Seconds = std::chrono::seconds;
  // Seconds counts in a signed type: a larger wait would turn negative and not sleep at all.
  constexpr auto kLongest = static_cast<std::uint64_t>(std::numeric_limits<Seconds::rep>::max());
  std::this_thread::sleep_for(Seconds(static_cast<Seconds::rep>(std::min(seconds, kLongest))));
}

}  // namespace swl_sync::link
