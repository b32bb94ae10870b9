#include "write_steps.hpp"

#ifdef SWL_TESTING

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>

namespace swl_sync::write_steps {
namespace {

struct Steps {
  std::mutex mutex;
  std::optional<std::string> log;
  std::uint64_t stop_at = 0;  // 0: never
  std::uint64_t count = 0;
};

Steps& steps() {
  // Read once; lives as long as the process, as writes go on to its end.
  static Steps* const s = [] {
    auto* made = new Steps;
    if (const char* log = std::getenv("SWL_TEST_WRITE_STEPS")) made->log = log;
    if (const char* n = std::getenv("SWL_TEST_STOP_AT_STEP")) std::from_chars(n, n + std::strlen(n), made->stop_at);
    return made;
  }();
  return *s;
}

}  // namespace

void done(const std::filesystem::path& file, std::string_view step, std::string_view detail) {
  Steps& s = steps();
  if (!s.log && s.stop_at == 0) return;
  // Held while stopped: no other thread's step may slip in after this one.
  const std::lock_guard lock(s.mutex);
  const std::uint64_t n = ++s.count;
  if (s.log) {
    const std::string line = std::to_string(n) + " " + file.filename().string() + ": " + std::string(step) +
                             std::string(detail) + "\n";
    const int fd = ::open(s.log->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
      (void)::write(fd, line.data(), line.size());
      ::close(fd);
    }
  }
  if (n == s.stop_at) ::raise(SIGSTOP);
}

}  // namespace swl_sync::write_steps

#endif
