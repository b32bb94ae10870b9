#pragma once
// A stand-in for xdg-open in the tests of the AppImage integration: a script
// that records the arguments and the environment it was started with.

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "process.hpp"
#include "temp_dir.hpp"

namespace app_test {

// A stand-in for xdg-open that records its arguments and the environment it
// was given, each NUL-separated, into `record` (complete once it appears).
inline void write_recorder(const std::filesystem::path& program, const std::filesystem::path& record) {
  swl_test::write(program,
                  "#!/bin/sh\n"
                  "{ printf '%s\\0' \"$#\" \"$@\"; /usr/bin/env -0; } > '" + record.string() + ".tmp'\n"
                  "/bin/mv '" + record.string() + ".tmp' '" + record.string() + "'\n");
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
}

struct Recorded {
  std::vector<std::string> args;
  std::multimap<std::string, std::string> env;
};

inline std::optional<Recorded> wait_for_record(const std::filesystem::path& record) {
  swl_test::eventually([&] { return std::filesystem::exists(record); }, std::chrono::seconds(30));
  const auto bytes = swl_test::read(record);
  if (!bytes) return std::nullopt;
  std::vector<std::string> fields;
  std::size_t start = 0;
  for (auto nul = bytes->find('\0'); nul != std::string::npos; nul = bytes->find('\0', start)) {
    fields.push_back(bytes->substr(start, nul - start));
    start = nul + 1;
  }
  Recorded r;
  const std::size_t argc = std::stoul(fields.at(0));
  r.args.assign(fields.begin() + 1, fields.begin() + 1 + static_cast<long>(argc));
  for (auto f = fields.begin() + 1 + static_cast<long>(argc); f != fields.end(); ++f) {
    const auto equals = f->find('=');
    // The recorder's shell adds PWD when it is missing; it is not ours.
    if (f->substr(0, equals) == "PWD") continue;
    r.env.emplace(f->substr(0, equals), f->substr(equals + 1));
  }
  return r;
}

}  // namespace app_test
