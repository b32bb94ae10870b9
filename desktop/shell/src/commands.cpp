/*
 * Builds the table of page-callable commands and turns a call's JSON arguments into typed Args.
 * Each Command carries either a body that returns an Answer (modes Now and Task) or an action with
 * no result (mode Thread). Registration stops at the first bad name or duplicate and keeps that
 * error. decode_args reads only the declared arguments, and Args aborts the process when a command
 * reads a name it did not declare or reads it as the wrong type.
 */
#include "stridewell_shell/commands.hpp"

#include <cstdio>
#include <cstdlib>

#include "stridewell_shell/grant.hpp"

namespace stridewell_shell {

namespace json = swl_sync::json;

const Args::Value& Args::at(std::string_view name) const {
  const auto it = values_.find(name);
  if (it == values_.end()) {
    // Reading an argument the command did not declare is a fault in the program.
    std::fprintf(stderr, "command argument `%.*s` was not declared\n", static_cast<int>(name.size()), name.data());
    std::abort();
  }
  return it->second;
}

void Args::wrong_type(std::string_view name) {
  std::fprintf(stderr, "command argument `%.*s` was read as another type than declared\n",
               static_cast<int>(name.size()), name.data());
  std::abort();
}

CommandTable& CommandTable::now(std::string name, std::vector<ArgSpec> args,
                                std::function<Answer(App&, const Args&)> body) {
  // Now and Task fill the body slot and leave action empty; thread() does the opposite.
  return add(Command{std::move(name), std::move(args), RunMode::Now, std::move(body), {}});
}

CommandTable& CommandTable::task(std::string name, std::vector<ArgSpec> args,
                                 std::function<Answer(App&, const Args&)> body) {
  return add(Command{std::move(name), std::move(args), RunMode::Task, std::move(body), {}});
}

CommandTable& CommandTable::thread(std::string name, std::vector<ArgSpec> args,
                                   std::function<void(App&, const Args&)> action) {
  return add(Command{std::move(name), std::move(args), RunMode::Thread, {}, std::move(action)});
}

CommandTable& CommandTable::add(Command command) {
  // Once one registration has failed, later ones are ignored, so error_ keeps the first fault.
  if (!error_.empty()) return *this;
  // Names that is_facility accepts are refused, so a command can never shadow a facility.
  if (command.name.empty() || is_facility(command.name)) {
    error_ = "command name `" + command.name + "` is empty or holds a \".\"";
  } else if (commands_.contains(command.name)) {
    error_ = "command `" + command.name + "` is registered twice";
  } else {
    // The key is copied before the Command is moved, so it does not depend on the order in which
    // emplace's arguments are evaluated.
    std::string name = command.name;
    commands_.emplace(std::move(name), std::move(command));
  }
  return *this;
}

const Command* CommandTable::find(std::string_view name) const {
  const auto it = commands_.find(name);
  return it == commands_.end() ? nullptr : &it->second;
}

// Only declared names are read, so extra members are ignored. The first missing or mistyped
// argument fails the whole call, with the command's name in the message.
std::expected<Args, std::string> decode_args(const Command& command, const json::Value& args) {
  const auto invalid = [&](const std::string& why) {
    return std::unexpected("invalid args for command `" + command.name + "`: " + why);
  };
  if (!args.is_object()) return invalid("expected an object");
  Args out;
  for (const auto& declared : command.args) {
    switch (declared.type) {
      case ArgType::Text: {
        auto v = json::req_text(args, declared.name);
        if (!v) return invalid(v.error());
        out.set(declared.name, std::move(*v));
        break;
      }
      case ArgType::Boolean: {
        auto v = json::req_bool(args, declared.name);
        if (!v) return invalid(v.error());
        out.set(declared.name, *v);
        break;
      }
      case ArgType::Int64: {
        auto v = json::req_i64(args, declared.name);
        if (!v) return invalid(v.error());
        out.set(declared.name, *v);
        break;
      }
    }
  }
  return out;
}

}  // namespace stridewell_shell
