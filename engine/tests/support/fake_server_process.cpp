/*
 * Runs the fake server tool as a child process whose standard input and output are wired to two
 * pipes, and talks to it in JSON lines. The constructor spawns it and reads its first line, which
 * must carry "base". Each `call` writes one order line and blocks until one answer line comes
 * back, so orders and answers stay paired in order. The destructor closes the order stream, which
 * ends the tool, then reaps it.
 */
#include "fake_server_process.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <vector>

extern char** environ;

namespace swl_test {

FakeServerProcess::FakeServerProcess(const std::filesystem::path& program, int port) {
  int in[2];
  int out[2];
  // Both pipes are close-on-exec so the parent's ends never leak into the child; the dup2 actions
  // give the child fresh copies as fd 0 and 1, which do not keep that flag.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::vector<std::string> args = {program.string(), "--port", std::to_string(port)};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // posix_spawn takes argv[0] as a path and does not search PATH, so `program` must name the file
  // itself.
  const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent drops the child's pipe ends; otherwise closing `to_` would never give the tool
  // end-of-file, and reads would never see it end.
  close(in[0]);
  close(out[1]);
  to_ = fdopen(in[1], "w");
  from_ = fdopen(out[0], "r");
  if (rc != 0) {
    pid_ = -1;
    throw std::runtime_error("cannot start " + program.string());
  }
  // The tool's first line is its greeting; `at` throws when it lacks "base", and read_answer
  // throws when the tool ended first.
  base_ = read_answer().at("base").get<std::string>();
}

// Closing `to_` is what gives the tool end-of-file on its input; the wait follows so the child is
// reaped.
FakeServerProcess::~FakeServerProcess() {
  if (to_ != nullptr) std::fclose(to_);
  if (from_ != nullptr) std::fclose(from_);
  if (pid_ > 0) {
    int status = 0;
    waitpid(pid_, &status, 0);
  }
}

nlohmann::json FakeServerProcess::read_answer() {
  std::string line;
  // Reads byte by byte up to a newline or end of file, so exactly one answer is taken and the next
  // stays in the stream.
  for (int c = std::fgetc(from_); c != EOF && c != '\n'; c = std::fgetc(from_)) line += static_cast<char>(c);
  if (line.empty()) throw std::runtime_error("the fake server ended");
  auto answer = nlohmann::json::parse(line);
  if (answer.is_object() && answer.contains("error"))
    throw std::runtime_error("the fake server refused: " + answer["error"].get<std::string>());
  return answer;
}

nlohmann::json FakeServerProcess::call(const nlohmann::json& order) {
  const std::string line = order.dump() + "\n";
  // The flush is needed before reading, or the order could sit in the buffer while this side
  // blocks on the answer.
  if (std::fputs(line.c_str(), to_) < 0 || std::fflush(to_) != 0) throw std::runtime_error("the fake server ended");
  return read_answer();
}

}  // namespace swl_test
