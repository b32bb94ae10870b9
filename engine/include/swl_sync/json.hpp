#pragma once
// A strict JSON reader on nlohmann-json: rejects anything but whitespace after
// the value, invalid UTF-8, nesting deeper than kMaxDepth, and a repeated key
// among the keys the caller reads (repeats elsewhere are ignored like the
// keys themselves). Field helpers read typed members; absent and null are the
// same for optional members. No nlohmann exception leaves these functions,
// and every error text is valid UTF-8.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace swl_sync::json {

using Value = nlohmann::json;
// Keeps insertion order: for files whose key order is part of the format.
using Ordered = nlohmann::ordered_json;

// The deepest nesting of arrays and objects a read accepts ("[[1]]" is two
// levels). Far beyond any answer or file the program reads; it keeps a
// hostile answer from exhausting the stack of the (recursive) writer that
// later hands a value on: such a text fails to read, with
// "JSON nested deeper than 256 levels".
inline constexpr int kMaxDepth = 256;

// Parses `text` strictly. `read_keys` names the keys the caller reads, each as
// its path of keys from the top value joined by "/", "*" standing for any key
// or any list element: {"pc", "refused/*/who"} refuses a repeated "pc" at the
// top and a repeated "who" in any member of "refused", and nothing else.
// The error is the reader's message.
std::expected<Value, std::string> parse(std::string_view text, std::span<const std::string_view> read_keys = {});

std::string dump_compact(const Value& value);

// Typed members of an object. Errors name the key: "missing field `x`",
// "invalid type for `x`: expected a string".
std::expected<std::string, std::string> req_text(const Value& object, std::string_view key);
std::expected<std::optional<std::string>, std::string> opt_text(const Value& object, std::string_view key);
// Only a non-negative integer literal: 5.0 and -1 are refused.
std::expected<std::uint64_t, std::string> req_u64(const Value& object, std::string_view key);
std::expected<std::optional<std::uint64_t>, std::string> opt_u64(const Value& object, std::string_view key);
// An integer literal within the signed 64-bit range.
std::expected<std::int64_t, std::string> req_i64(const Value& object, std::string_view key);
std::expected<std::optional<std::int64_t>, std::string> opt_i64(const Value& object, std::string_view key);
std::expected<bool, std::string> req_bool(const Value& object, std::string_view key);
std::expected<std::optional<bool>, std::string> opt_bool(const Value& object, std::string_view key);

// The value as such, for use on array elements and nested values.
std::expected<std::string, std::string> as_text(const Value& value, std::string_view what);
std::expected<std::uint64_t, std::string> as_u64(const Value& value, std::string_view what);
std::expected<std::int64_t, std::string> as_i64(const Value& value, std::string_view what);

}  // namespace swl_sync::json
