#pragma once
// Small helpers shared by the AppImage tests.

#include <sys/wait.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "process.hpp"
#include "temp_dir.hpp"

namespace appimage_test {

// The file's bytes; a missing fixture file ends the test with an exception.
inline std::string slurp(const std::filesystem::path& path) {
  auto bytes = swl_test::read(path);
  if (!bytes) throw std::runtime_error("cannot read " + path.string());
  return *bytes;
}

// The program ended by itself with `code` (not by a signal).
inline bool exited_with(const swl_test::Finished& f, int code) {
  return f.status != -1 && WIFEXITED(f.status) && WEXITSTATUS(f.status) == code;
}

}  // namespace appimage_test
