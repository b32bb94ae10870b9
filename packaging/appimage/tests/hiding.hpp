#pragma once
// Programs run as on a system that lacks some files: in a mount namespace of
// their own, where each hidden file's folder is covered by a read-only overlay
// whose top layer holds a whiteout for it, so the file does not exist there
// (as when the package that holds it is not installed) and everything else
// stays as it is.

#include <filesystem>
#include <string>
#include <vector>

#include "process.hpp"
#include "temp_dir.hpp"

namespace appimage_test {

class Hiding {
 public:
  // Making whiteouts and mounts needs root, as CI runs; check `possible`.
  static bool possible();

  explicit Hiding(const std::vector<std::filesystem::path>& files);

  // The command that runs `argv` (no shell) where the files are hidden, as
  // the same process: for a program that is to go on running. It exits with
  // 125 and a note on standard error when the hiding failed.
  std::vector<std::string> command(const std::vector<std::string>& argv) const;

  // Runs `argv` where the files are hidden, collecting its output.
  swl_test::Finished run(const std::vector<std::string>& argv, const std::filesystem::path& cwd = {}) const;

 private:
  swl_test::TempDir layers_;
  std::vector<std::string> mounts_;  // folder, layer, folder, layer, ...
};

// This machine's file of a system library, as its loader would find it.
std::filesystem::path system_library(const std::string& soname);

}  // namespace appimage_test
