#pragma once
// Process control beside App::exit: starting the program again as the one
// running instance.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "stridewell_shell/app.hpp"

namespace stridewell_shell::process {

struct Command {
  std::filesystem::path program;
  std::vector<std::string> arguments;  // without the program itself
};

// This process's command line as it was started, the program first.
std::expected<std::vector<std::string>, std::string> command_line();

// The AppImage file this process runs from, the one place that decides it:
// `APPIMAGE` names an existing regular file and this process's executable
// lies inside `APPDIR` (both resolved, compared component by component).
// nullopt otherwise, such as for a program started from a terminal of
// another AppImage's program, which inherits that one's `APPIMAGE`: its
// file is not to be replaced, restarted or started at login by this one.
std::optional<std::filesystem::path> appimage();

// What a restart runs: the AppImage file when this process runs from one
// (appimage()), else this process's executable, with this process's
// arguments.
std::expected<Command, std::string> restart_command();

// This process's environment ("NAME=value" entries) as a program it starts
// should get it: without the toolkit settings the shell made for itself.
std::vector<std::string> child_environment();

// Starts the program again and ends this one's event loop (run() answers 0;
// the run-event handler is not asked). The session-bus names that make this
// process the running instance and carry its tray icon are given up before
// the new process starts, so the new one becomes the running instance with
// the only tray icon. On failure nothing changes and the error says why. From
// any thread.
std::expected<void, std::string> restart(App& app);

}  // namespace stridewell_shell::process
