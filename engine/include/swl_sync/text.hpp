#pragma once
// Text rules shared by the engine: UTF-8 checks, lossy decoding, ASCII case,
// lines and whitespace.

#include <string>
#include <string_view>
#include <vector>

namespace swl_sync::text {

// True when `bytes` is well-formed UTF-8 (no overlongs, surrogates or code
// points above U+10FFFF).
bool utf8_valid(std::string_view bytes);

// Decodes `bytes` as UTF-8, putting one U+FFFD in place of each maximal
// invalid subpart ("a\xF0\x9F\x98b" gives "a\uFFFDb").
std::string lossy_utf8(std::string_view bytes);

// Compares two texts ignoring ASCII letter case only.
bool iequals(std::string_view a, std::string_view b);

// Lower-cases ASCII letters only.
std::string ascii_lower(std::string_view s);

// Splits at LF; a CR right before an LF is dropped. A final line break does
// not start another line; "" gives no lines.
std::vector<std::string_view> lines(std::string_view s);

// Whitespace as Unicode defines it for ASCII plus the common Unicode spaces.
bool is_blank(std::string_view s);

// Removes whitespace at both ends (ASCII and Unicode White_Space characters).
std::string_view trim(std::string_view s);

}  // namespace swl_sync::text
