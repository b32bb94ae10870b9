#pragma once
// Running a real tool from a test.

#include <filesystem>
#include <string>
#include <vector>

namespace swl_test {

// Runs a program with arguments (no shell), in `cwd` when given, with its
// input and output on /dev/null; returns its exit status, or -1.
int run(const std::vector<std::string>& argv, const std::filesystem::path& cwd = {});

}  // namespace swl_test
