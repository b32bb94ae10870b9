#pragma once
// Process control beside App::exit: starting the program again as the one
// running instance.

#include <expected>
#include <filesystem>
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

// What a restart runs: the file named by `APPIMAGE` when it is set and not
// empty, else this process's executable, with this process's arguments.
std::expected<Command, std::string> restart_command();

// Starts the program again and ends this one's event loop (run() answers 0;
// the run-event handler is not asked). The session-bus names that make this
// process the running instance and carry its tray icon are given up before
// the new process starts, so the new one becomes the running instance with
// the only tray icon. On failure nothing changes and the error says why. From
// any thread.
std::expected<void, std::string> restart(App& app);

}  // namespace stridewell_shell::process
