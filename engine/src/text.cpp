/*
 * Provides UTF-8 checking and repair, ASCII case helpers, line splitting and whitespace trimming
 * for the engine's text. sequence_at is the single decoder of byte sequences: utf8_valid,
 * lossy_utf8 and trim all step through text with it. trim also turns each sequence into a code
 * point with decode to test it against is_space.
 */
#include "swl_sync/text.hpp"

#include <cstdint>
#include <cstring>

namespace swl_sync::text {
namespace {

// Length of the valid UTF-8 sequence at `i`, or 0 with `consumed` set to the
// length of the maximal invalid subpart (at least 1).
std::size_t sequence_at(std::string_view s, std::size_t i, std::size_t& consumed) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  // An ASCII byte is a whole sequence.
  if (b0 < 0x80) return 1;
  std::size_t need = 0;
  // lo and hi bound only the second byte. E0 starts at A0 to reject overlong forms, ED stops at 9F
  // to reject surrogates, F0 starts at 90, and F4 stops at 8F to stay at or below U+10FFFF. C0, C1
  // and F5 to FF never start a sequence.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    consumed = 1;
    return 0;
  }
  std::size_t k = 1;
  for (; k <= need; ++k) {
    // A sequence cut off by the end of the text stops like a bad byte: E2 82 at the very end gives
    // consumed 2.
    if (i + k >= s.size()) break;
    const auto b = static_cast<unsigned char>(s[i + k]);
    const unsigned char l = k == 1 ? lo : 0x80;
    const unsigned char h = k == 1 ? hi : 0xBF;
    if (b < l || b > h) break;
  }
  if (k == need + 1) return need + 1;
  consumed = k;
  return 0;
}

// len must be the length sequence_at returned for position i.
std::uint32_t decode(std::string_view s, std::size_t i, std::size_t len) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (len == 1) return b0;
  // Keeps the lead byte's payload bits: C3 A9 gives (0xC3 & 0x1F) << 6 | 0x29 = 0xE9.
  std::uint32_t cp = b0 & (0xFF >> (len + 1));
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return cp;
}

// The code points trim strips as spaces: these cases plus U+2000 to U+200A.
bool is_space(std::uint32_t cp) {
  switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

}  // namespace

bool utf8_valid(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    // Runs of ASCII, the bulk of saved files and journeys, eight bytes at a time.
    while (i + 8 <= bytes.size()) {
      std::uint64_t word;
      std::memcpy(&word, bytes.data() + i, 8);
      // The high bit set in any of the eight bytes sends that stretch to the per-sequence check.
      if ((word & 0x8080808080808080ULL) != 0) break;
      i += 8;
    }
    if (i == bytes.size()) break;
    std::size_t consumed = 0;
    const std::size_t len = sequence_at(bytes, i, consumed);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t consumed = 0;
    const std::size_t len = sequence_at(bytes, i, consumed);
    if (len == 0) {
      // One replacement character per maximal invalid subpart, so "a", E2 82, "b" becomes "a",
      // U+FFFD, "b".
      out += "\xEF\xBF\xBD";
      i += consumed;
    } else {
      out.append(bytes.substr(i, len));
      i += len;
    }
  }
  return out;
}

// Folds ASCII letters only; bytes above 0x7F must match exactly.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// "a\r\nb\n" gives {"a", "b"}; a final newline adds no empty line, and empty input gives no lines.
std::vector<std::string_view> lines(std::string_view s) {
  std::vector<std::string_view> out;
  while (!s.empty()) {
    const auto nl = s.find('\n');
    std::string_view line = s.substr(0, nl);
    // A carriage return is dropped only before a newline, so "a\r" at the end stays as it is.
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    s.remove_prefix(nl + 1);
  }
  return out;
}

// Strips is_space characters from both ends; invalid bytes stop the stripping on that side.
std::string_view trim(std::string_view s) {
  // Leading: decode forward while the character is a space.
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t consumed = 0;
    const std::size_t len = sequence_at(s, start, consumed);
    if (len == 0 || !is_space(decode(s, start, len))) break;
    start += len;
  }
  std::size_t end = s.size();
  while (end > start) {
    // Step back to the first byte of the last character.
    std::size_t b = end - 1;
    while (b > start && (static_cast<unsigned char>(s[b]) & 0xC0) == 0x80 && end - b < 4) --b;
    std::size_t consumed = 0;
    const std::size_t len = sequence_at(s, b, consumed);
    // An invalid or cut-off last character ends the stripping and stays in the result.
    if (len == 0 || b + len != end || !is_space(decode(s, b, len))) break;
    end = b;
  }
  return s.substr(start, end - start);
}

// True for empty text and for text made only of is_space characters.
bool is_blank(std::string_view s) { return trim(s).empty(); }

}  // namespace swl_sync::text
