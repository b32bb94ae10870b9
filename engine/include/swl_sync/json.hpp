#pragma once
// A strict JSON reader on nlohmann-json: rejects a repeated key at any depth,
// anything but whitespace after the value, and invalid UTF-8. Field helpers
// read typed members; absent and null are the same for optional members.
// No nlohmann exception leaves these functions.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace swl_sync::json {

using Value = nlohmann::json;
// Keeps insertion order: for files whose key order is part of the format.
using Ordered = nlohmann::ordered_json;

// Parses `text` strictly. The error is the reader's message.
std::expected<Value, std::string> parse(std::string_view text);

// Compact text; object keys in ascending byte order (nlohmann's default map),
// non-ASCII written as is. Invalid UTF-8 inside is replaced by U+FFFD.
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
