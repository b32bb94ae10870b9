#pragma once
// The program's command table: each page command by name, the arguments it
// takes and how it runs. The shell decodes the arguments before anything
// runs; a missing or mistyped argument is answered as an error.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "swl_sync/json.hpp"

namespace stridewell_shell {

class App;

// A JSON text handed to the page as it is, so that the program keeps its own
// key order (the page's `Status` is ordered, not sorted).
struct Json {
  std::string text = "null";

  static Json null() { return {}; }
  static Json of(const swl_sync::json::Value& value) { return {swl_sync::json::dump_compact(value)}; }
  static Json of(const swl_sync::json::Ordered& value) {
    return {value.dump(-1, ' ', false, swl_sync::json::Ordered::error_handler_t::replace)};
  }
  bool operator==(const Json&) const = default;
};

// A command's answer: its value, or the error text the page is given.
using Answer = std::expected<Json, std::string>;

enum class ArgType { Text, Boolean, Int64 };

struct ArgSpec {
  std::string name;
  ArgType type;
};

// The decoded arguments of one call; only the declared names are present,
// each with its declared type. Reading a name that was not declared, or
// reading it as another type, is a fault in the program and ends it.
class Args {
 public:
  using Value = std::variant<std::string, bool, std::int64_t>;

  const std::string& text(std::string_view name) const { return as<std::string>(name); }
  bool boolean(std::string_view name) const { return as<bool>(name); }
  std::int64_t int64(std::string_view name) const { return as<std::int64_t>(name); }

  void set(std::string name, Value value) { values_.insert_or_assign(std::move(name), std::move(value)); }

 private:
  const Value& at(std::string_view name) const;
  [[noreturn]] static void wrong_type(std::string_view name);
  template <class T>
  const T& as(std::string_view name) const {
    const T* value = std::get_if<T>(&at(name));
    if (value == nullptr) wrong_type(name);
    return *value;
  }
  std::map<std::string, Value, std::less<>> values_;
};

enum class RunMode {
  Now,     // answered at once on the event-loop thread
  Task,    // runs on the worker pool, where it may block; answered when it returns
  Thread,  // started on a short-lived thread of its own; answered null at once
};

struct Command {
  std::string name;
  std::vector<ArgSpec> args;
  RunMode mode = RunMode::Now;
  std::function<Answer(App&, const Args&)> body;  // Now and Task
  std::function<void(App&, const Args&)> action;  // Thread
};

class CommandTable {
 public:
  CommandTable& now(std::string name, std::vector<ArgSpec> args, std::function<Answer(App&, const Args&)> body);
  CommandTable& task(std::string name, std::vector<ArgSpec> args, std::function<Answer(App&, const Args&)> body);
  CommandTable& thread(std::string name, std::vector<ArgSpec> args, std::function<void(App&, const Args&)> action);

  const Command* find(std::string_view name) const;
  // The first registration error (a repeated name, a name with a "."), which
  // makes building the application fail; empty when there is none.
  const std::string& error() const { return error_; }

 private:
  CommandTable& add(Command command);
  std::map<std::string, Command, std::less<>> commands_;
  std::string error_;
};

// Decodes `args` (the call's argument object) for `command`. Integers must be
// integer literals within 64 bits (5.5 and 1e19 are refused); booleans must be
// true or false; unknown members are ignored.
std::expected<Args, std::string> decode_args(const Command& command, const swl_sync::json::Value& args);

}  // namespace stridewell_shell
