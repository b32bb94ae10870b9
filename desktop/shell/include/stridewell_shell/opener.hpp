#pragma once
// Opening an address in the program the desktop has chosen for it (the
// browser, for a web page).

#include <expected>
#include <string>
#include <string_view>

namespace stridewell_shell {

// Starts the desktop's default handler for the address's scheme with the
// address, and returns once it has started, never waiting for it to end.
// From any thread. The error is the system's text: no handler for the
// scheme, or one that could not be started.
std::expected<void, std::string> open_url(std::string_view address);

}  // namespace stridewell_shell
