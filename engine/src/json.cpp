#include "swl_sync/json.hpp"

#include <algorithm>
#include <limits>
#include <set>
#include <vector>

#include "swl_sync/text.hpp"

namespace swl_sync::json {
namespace {

struct RepeatedKey {
  std::string key;
};
struct TooDeep {};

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

std::vector<std::string_view> steps_of(std::string_view path) {
  std::vector<std::string_view> steps;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = path.find('/', start);
    steps.push_back(path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return steps;
    start = end + 1;
  }
}

// One array or object being read: how it was reached from its parent (its
// key, "*" for a list element) and, for an object, the read keys seen so far.
struct Level {
  bool is_array = false;
  std::string step;
  std::string last_key;
  std::set<std::string> read_keys;
};

// Follows the reader through the text: refuses nesting beyond kMaxDepth and
// a repeat of any key that one of `paths` names.
class Checker {
 public:
  explicit Checker(std::span<const std::string_view> paths) {
    for (const auto path : paths) paths_.push_back(steps_of(path));
  }

  void operator()(Value::parse_event_t event, const Value& parsed) {
    switch (event) {
      case Value::parse_event_t::object_start:
      case Value::parse_event_t::array_start: {
        if (levels_.size() >= static_cast<std::size_t>(kMaxDepth)) throw TooDeep{};
        Level level;
        level.is_array = event == Value::parse_event_t::array_start;
        if (!levels_.empty()) level.step = levels_.back().is_array ? "*" : levels_.back().last_key;
        levels_.push_back(std::move(level));
        break;
      }
      case Value::parse_event_t::key: {
        Level& level = levels_.back();
        level.last_key = parsed.get<std::string>();
        if (is_read(level.last_key) && !level.read_keys.insert(level.last_key).second)
          throw RepeatedKey{level.last_key};
        break;
      }
      case Value::parse_event_t::object_end:
      case Value::parse_event_t::array_end:
        levels_.pop_back();
        break;
      default:
        break;
    }
  }

 private:
  // Whether `key` of the innermost object matches a path: one step per level
  // below the top, then the key; "*" matches any step.
  bool is_read(std::string_view key) const {
    const std::size_t length = levels_.size();  // the steps to the object, then the key
    return std::any_of(paths_.begin(), paths_.end(), [&](const std::vector<std::string_view>& path) {
      if (path.size() != length) return false;
      for (std::size_t i = 0; i + 1 < length; ++i) {
        if (path[i] != "*" && path[i] != levels_[i + 1].step) return false;
      }
      return path.back() == "*" || path.back() == key;
    });
  }

  std::vector<std::vector<std::string_view>> paths_;
  std::vector<Level> levels_;
};

}  // namespace

std::expected<Value, std::string> parse(std::string_view text, std::span<const std::string_view> read_keys) {
  if (!text::utf8_valid(text)) return std::unexpected("invalid UTF-8 in JSON text");
  // nlohmann takes a NUL byte for the end of the input, so "{}\0junk" would
  // pass as "{}". A raw NUL is valid nowhere in JSON (strings escape it).
  if (const auto nul = text.find('\0'); nul != std::string_view::npos)
    return std::unexpected("NUL byte in JSON text at offset " + std::to_string(nul));
  // nlohmann keeps the last of two equal keys silently; the callback sees
  // every key as it is read.
  Checker checker(read_keys);
  auto callback = [&checker](int, Value::parse_event_t event, Value& parsed) {
    checker(event, parsed);
    return true;
  };
  try {
    return Value::parse(text.begin(), text.end(), callback, /*allow_exceptions=*/true,
                        /*ignore_comments=*/false);
  } catch (const RepeatedKey& repeated) {
    return std::unexpected("duplicate field `" + repeated.key + "`");
  } catch (const TooDeep&) {
    return std::unexpected("JSON nested deeper than " + std::to_string(kMaxDepth) + " levels");
  } catch (const std::exception& e) {
    // The library quotes the last bytes it read, which may end inside a
    // character: the text is mended so that it stays UTF-8 wherever it goes.
    return std::unexpected(text::lossy_utf8(e.what()));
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
