#pragma once
// Running a real tool from a test.

#include <filesystem>
#include <string>
#include <vector>

namespace swl_test {

// Runs a program with arguments (no shell), in `cwd` when given, with its
// input and output on /dev/null; returns its exit status, or -1.
int run(const std::vector<std::string>& argv, const std::filesystem::path& cwd = {});

// What a program wrote and how it ended.
struct Finished {
  int status = -1;  // the raw wait status (WIFEXITED/WIFSIGNALED apply); -1 when it could not start
  std::string out;  // standard output
  std::string err;  // standard error
};

// Runs a program (no shell) in `cwd` when given, with its input on /dev/null
// and the current environment; collects its output and error text until both
// are closed, and waits for it.
Finished run_collecting(const std::vector<std::string>& argv, const std::filesystem::path& cwd = {});

}  // namespace swl_test
