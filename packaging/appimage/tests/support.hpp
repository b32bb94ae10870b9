#pragma once
// Small helpers shared by the AppImage tests.

#include <sys/wait.h>

#include "process.hpp"

namespace appimage_test {

// The program ended by itself with `code` (not by a signal).
inline bool exited_with(const swl_test::Finished& f, int code) {
  return f.status != -1 && WIFEXITED(f.status) && WEXITSTATUS(f.status) == code;
}

}  // namespace appimage_test
