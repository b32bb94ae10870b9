#pragma once
// Links this PC to the player's account by the device-code sign-in: ask for
// a code, have the caller show it, poll until the player approves, the code
// runs out or a newer attempt replaces this one, then register the PC.

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "swl_sync/api.hpp"

namespace swl_sync::link {

// Shows the user code and the link page; called once, before the first wait,
// and only for a page under the client's base address.
using Show = std::function<void(const std::string& user_code, const std::string& address)>;
// Blocks the calling thread for this many whole seconds. The server chooses
// the interval, so the value may be as large as an unsigned 64-bit number.
using Sleep = std::function<void(std::uint64_t seconds)>;
// Whether this attempt is still the newest one.
using StillCurrent = std::function<bool()>;

// Runs the whole flow on the calling thread: one wait before each poll, the
// number of polls fixed from the code's lifetime before any slow-down
// (interval 5 s and 600 s give at most 121 polls), each slow-down adding 5 s
// to every later wait. Returns the server's answer to /v1/link, or:
// - the device-code request's error, unchanged;
// - Server 0 "the server sent a link page on another address" (nothing shown);
// - Server 0 "started over" when a newer attempt began during a wait;
// - Server 400 with the token endpoint's refusal, or "no answer";
// - Server 400 "the code expired before it was approved";
// - a poll's or /v1/link's own error.
// Nothing is stored: keeping the token is the caller's business.
std::expected<api::LinkResponse, api::ApiError> link(const api::Client& client, std::string_view name,
                                                     const Show& show, const Sleep& sleep,
                                                     const StillCurrent& still_current);

// The plain thread sleep for `sleep`, safe for any number of seconds (a wait
// beyond the range of the clock's durations is cut to the longest one).
void sleep_seconds(std::uint64_t seconds);

}  // namespace swl_sync::link
