#pragma once
// The fake sync server in a process of its own (the swl_fake_server tool),
// for tests that run the real program against it. Orders go to the tool's
// standard input and each answer comes back as one JSON line; the orders are
// listed in tools/fake_server_main.cpp. Failures throw, which fails the test.
//
//   swl_test::FakeServerProcess server(SWL_FAKE_SERVER);
//   server.call({{"cmd", "approve"}});
//   auto seen = server.call({{"cmd", "requests"}})["requests"];

#include <sys/types.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

namespace swl_test {

class FakeServerProcess {
 public:
  // Starts `program` serving on 127.0.0.1:`port` (0: an ephemeral one) and
  // waits until it serves.
  explicit FakeServerProcess(const std::filesystem::path& program, int port = 0);
  FakeServerProcess(const FakeServerProcess&) = delete;
  FakeServerProcess& operator=(const FakeServerProcess&) = delete;
  // Closes its input, which ends it, and waits for it.
  ~FakeServerProcess();

  // "http://127.0.0.1:<port>".
  const std::string& base() const { return base_; }

  // Sends one order and answers the tool's answer; a refused order throws.
  nlohmann::json call(const nlohmann::json& order);

 private:
  nlohmann::json read_answer();

  pid_t pid_ = -1;
  std::FILE* to_ = nullptr;
  std::FILE* from_ = nullptr;
  std::string base_;
};

}  // namespace swl_test
