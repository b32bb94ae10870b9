/*
 * Parses version text in Semantic Versioning form and orders versions by precedence. parse_semver
 * splits off build text after the first '+', then a pre-release after the first '-', and requires
 * exactly three numeric core parts. precedence compares the core numbers, then the pre-release
 * identifiers one by one, and ignores build text.
 */
#include "stridewell_shell/context.hpp"

#include <algorithm>
#include <charconv>
#include <tuple>

namespace stridewell_shell {
namespace {

// A numeric part: digits only, no leading zero unless it is "0".
std::optional<std::uint64_t> number(std::string_view s) {
  // "0" is accepted but "07" is not; a value too large for uint64 also fails in from_chars.
  if (s.empty() || (s.size() > 1 && s.front() == '0')) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

bool all_digits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// Dot-separated identifiers of ASCII letters, digits and "-", none empty. In
// a pre-release a numeric identifier has no leading zero ("01" would order
// equal to "1"); build text may have them.
bool identifiers(std::string_view s, bool numbers_without_leading_zero) {
  // The <= bound makes a trailing dot yield an empty identifier, so "a." and "a..b" fail.
  if (s.empty()) return false;
  size_t start = 0;
  while (start <= s.size()) {
    size_t end = s.find('.', start);
    if (end == std::string_view::npos) end = s.size();
    if (end == start) return false;
    for (size_t i = start; i < end; ++i) {
      const char c = s[i];
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-')) return false;
    }
    const std::string_view part = s.substr(start, end - start);
    // So "rc.01" is refused as a pre-release, while "b.01" is allowed as build text.
    if (numbers_without_leading_zero && part.size() > 1 && part.front() == '0' && all_digits(part)) return false;
    start = end + 1;
  }
  return true;
}

// One pre-release part against another: numbers by value (compared as digit
// strings, so no size limit applies), numbers before words, words by ASCII.
std::strong_ordering part_precedence(std::string_view a, std::string_view b) {
  // "10" against "9": after trimming, size 2 beats size 1, so "10" ranks higher. "1" against
  // "alpha": the number ranks lower.
  const bool a_number = all_digits(a);
  const bool b_number = all_digits(b);
  if (a_number && b_number) {
    const auto trim = [](std::string_view s) {
      while (s.size() > 1 && s.front() == '0') s.remove_prefix(1);
      return s;
    };
    a = trim(a);
    b = trim(b);
    if (a.size() != b.size()) return a.size() <=> b.size();
    return a.compare(b) <=> 0;
  }
  if (a_number != b_number) return a_number ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

}  // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  // '+' is split off first because build text may itself hold '-': "1.0.0-rc.1+b-5" gives build
  // "b-5" and pre "rc.1".
  if (const auto plus = text.find('+'); plus != std::string_view::npos) {
    v.build = std::string(text.substr(plus + 1));
    if (!identifiers(v.build, false)) return std::nullopt;
    text = text.substr(0, plus);
  }
  // Only the first '-' separates, so "1.0.0-x-y" has pre-release "x-y".
  if (const auto dash = text.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(text.substr(dash + 1));
    if (!identifiers(v.pre, true)) return std::nullopt;
    text = text.substr(0, dash);
  }
  const auto first = text.find('.');
  const auto second = first == std::string_view::npos ? first : text.find('.', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  const auto major = number(text.substr(0, first));
  const auto minor = number(text.substr(first + 1, second - first - 1));
  const auto patch = number(text.substr(second + 1));
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

std::strong_ordering precedence(const SemVer& a, const SemVer& b) {
  if (const auto c = std::tie(a.major, a.minor, a.patch) <=> std::tie(b.major, b.minor, b.patch); c != 0) return c;
  // Without pre-release text the version ranks higher: "1.0.0-rc" is below "1.0.0".
  if (a.pre.empty() || b.pre.empty()) return a.pre.empty() <=> b.pre.empty();
  std::string_view left = a.pre;
  std::string_view right = b.pre;
  while (true) {
    // When all earlier identifiers are equal, the side with more identifiers ranks higher: "alpha"
    // is below "alpha.1".
    if (left.empty() || right.empty()) return !left.empty() <=> !right.empty();
    const auto left_end = std::min(left.find('.'), left.size());
    const auto right_end = std::min(right.find('.'), right.size());
    if (const auto c = part_precedence(left.substr(0, left_end), right.substr(0, right_end)); c != 0) return c;
    // The min() keeps the prefix removal within bounds when the last identifier has no dot after
    // it.
    left.remove_prefix(std::min(left_end + 1, left.size()));
    right.remove_prefix(std::min(right_end + 1, right.size()));
  }
}

}  // namespace stridewell_shell
