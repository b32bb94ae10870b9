#include "swl_sync/json.hpp"

#include <limits>
#include <set>
#include <vector>

#include "swl_sync/text.hpp"

namespace swl_sync::json {
namespace {

struct RepeatedKey {
  std::string key;
};

std::string missing(std::string_view key) { return "missing field `" + std::string(key) + "`"; }

std::string wrong(std::string_view what, std::string_view expected) {
  return "invalid type for `" + std::string(what) + "`: expected " + std::string(expected);
}

// The member, or null when the object lacks it (or is no object).
const Value* member(const Value& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

}  // namespace

std::expected<Value, std::string> parse(std::string_view text) {
  if (!text::utf8_valid(text)) return std::unexpected("invalid UTF-8 in JSON text");
  // nlohmann takes a NUL byte for the end of the input, so "{}\0junk" would
  // pass as "{}". A raw NUL is valid nowhere in JSON (strings escape it).
  if (const auto nul = text.find('\0'); nul != std::string_view::npos)
    return std::unexpected("NUL byte in JSON text at offset " + std::to_string(nul));
  // nlohmann keeps the last of two equal keys silently; the callback sees
  // every key as it is read, so a stack of key sets catches a repeat at any depth.
  std::vector<std::set<std::string>> keys;
  auto callback = [&keys](int, Value::parse_event_t event, Value& parsed) {
    switch (event) {
      case Value::parse_event_t::object_start:
        keys.emplace_back();
        break;
      case Value::parse_event_t::key:
        if (!keys.back().insert(parsed.get<std::string>()).second) throw RepeatedKey{parsed.get<std::string>()};
        break;
      case Value::parse_event_t::object_end:
        keys.pop_back();
        break;
      default:
        break;
    }
    return true;
  };
  try {
    return Value::parse(text.begin(), text.end(), callback, /*allow_exceptions=*/true,
                        /*ignore_comments=*/false);
  } catch (const RepeatedKey& repeated) {
    return std::unexpected("duplicate field `" + repeated.key + "`");
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::string dump_compact(const Value& value) {
  return value.dump(-1, ' ', false, Value::error_handler_t::replace);
}

std::expected<std::string, std::string> as_text(const Value& value, std::string_view what) {
  if (!value.is_string()) return std::unexpected(wrong(what, "a string"));
  return value.get<std::string>();
}

std::expected<std::uint64_t, std::string> as_u64(const Value& value, std::string_view what) {
  if (!value.is_number_unsigned()) return std::unexpected(wrong(what, "a non-negative integer"));
  return value.get<std::uint64_t>();
}

std::expected<std::int64_t, std::string> as_i64(const Value& value, std::string_view what) {
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::unexpected(wrong(what, "an integer in range"));
    return static_cast<std::int64_t>(v);
  }
  if (!value.is_number_integer()) return std::unexpected(wrong(what, "an integer"));
  return value.get<std::int64_t>();
}

std::expected<std::string, std::string> req_text(const Value& object, std::string_view key) {
  const Value* v = member(object, key);
  if (v == nullptr) return std::unexpected(missing(key));
  return as_text(*v, key);
}

std::expected<std::optional<std::string>, std::string> opt_text(const Value& object, std::string_view key) {
  const Value* v = member(object, key);
  if (v == nullptr || v->is_null()) return std::optional<std::string>{};
  auto t = as_text(*v, key);
  if (!t) return std::unexpected(t.error());
  return std::optional<std::string>(std::move(*t));
}

std::expected<std::uint64_t, std::string> req_u64(const Value& object, std::string_view key) {
  const Value* v = member(object, key);
  if (v == nullptr) return std::unexpected(missing(key));
  return as_u64(*v, key);
}

std::expected<std::optional<std::uint64_t>, std::string> opt_u64(const Value& object, std::string_view key) {
  const Value* v = member(object, key);
  if (v == nullptr || v->is_null()) return std::optional<std::uint64_t>{};
  auto n = as_u64(*v, key);
  if (!n) return std::unexpected(n.error());
  return std::optional<std::uint64_t>(*n);
}

std::expected<std::int64_t, std::string> req_i64(const Value& object, std::string_view key) {
  const Value* v = member(object, key);
  if (v == nullptr) return std::unexpected(missing(key));
  return as_i64(*v, key);
}

std::expected<std::optional<std::int64_t>, std::string> opt_i64(const Value& object, std::string_view key) {
  const Value* v = member(object, key);
  if (v == nullptr || v->is_null()) return std::optional<std::int64_t>{};
  auto n = as_i64(*v, key);
  if (!n) return std::unexpected(n.error());
  return std::optional<std::int64_t>(*n);
}

std::expected<bool, std::string> req_bool(const Value& object, std::string_view key) {
  const Value* v = member(object, key);
  if (v == nullptr) return std::unexpected(missing(key));
  if (!v->is_boolean()) return std::unexpected(wrong(key, "a boolean"));
  return v->get<bool>();
}

std::expected<std::optional<bool>, std::string> opt_bool(const Value& object, std::string_view key) {
  const Value* v = member(object, key);
  if (v == nullptr || v->is_null()) return std::optional<bool>{};
  if (!v->is_boolean()) return std::unexpected(wrong(key, "a boolean"));
  return std::optional<bool>(v->get<bool>());
}

}  // namespace swl_sync::json
