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
// `APPIMAGE` names an existing regular file, `APPDIR` is a folder other than
// the root that holds an `AppRun`, and this process's executable lies inside
// `APPDIR` (both resolved, compared component by component). The file's
// path comes back absolute: a relative `APPIMAGE` is taken from the folder
// the program started in. nullopt otherwise, such as for a program started
// from a terminal of another AppImage's program, which inherits that one's
// `APPIMAGE`: its file is not to be replaced, restarted or started at login
// by this one; or for `APPDIR=/`, which holds every program.
std::optional<std::filesystem::path> appimage();

// What a restart runs: the AppImage file when this process runs from one
// (appimage()), else this process's executable, with this process's
// arguments. It runs with this process's environment but for the toolkit
// settings, so it comes back the way this one was started: the AppImage
// runtime's APPIMAGE_EXTRACT_AND_RUN, set when it was started without FUSE,
// starts the new one without FUSE too.
std::expected<Command, std::string> restart_command();

// The variables a program started for the player (a browser, a file
// manager) does not inherit: the toolkit settings the shell made for itself,
// and APPIMAGE_EXTRACT_AND_RUN, which would make every AppImage the player
// starts from there unpack itself instead of mounting.
std::vector<std::string> withheld_from_players_programs();

// This process's environment ("NAME=value" entries) as a program started
// for the player should get it: without withheld_from_players_programs().
std::vector<std::string> child_environment();

// Starts the program again and ends this one's event loop (run() answers 0;
// the run-event handler is not asked). The session-bus names that make this
// process the running instance and carry its tray icon are given up before
// the new process starts, so the new one becomes the running instance with
// the only tray icon. On failure nothing changes and the error says why. From
// any thread.
std::expected<void, std::string> restart(App& app);

}  // namespace stridewell_shell::process
