#pragma once
// Test builds only: the points between the steps of the program's file
// writes, where the crash-safety tests stop the program to kill it.
//
//   SWL_TEST_WRITE_STEPS=<file>   appends "<n> <file name>: <step>" for each
//                                 step, once it is done
//   SWL_TEST_STOP_AT_STEP=<n>     stops the whole process (SIGSTOP) right
//                                 after the n-th step (from 1), its line written
//
// Steps are counted across the process, in the order they happen. Release
// builds compile none of it.

#include <filesystem>
#include <string_view>

namespace swl_sync::write_steps {

#ifdef SWL_TESTING
// `step` (followed by `detail`) of the write of `file` is done and on the disk.
void done(const std::filesystem::path& file, std::string_view step, std::string_view detail = {});
#else
inline void done(const std::filesystem::path&, std::string_view, std::string_view = {}) {}
#endif

}  // namespace swl_sync::write_steps
