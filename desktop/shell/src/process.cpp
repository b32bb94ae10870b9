#include "stridewell_shell/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "app_impl.hpp"
#include "bus_names.hpp"
#include "status_item.hpp"
#include "stridewell_shell/main_thread.hpp"
#include "swl_sync/procs.hpp"
#include "workarounds.hpp"

namespace stridewell_shell::process {
namespace {

std::expected<pid_t, std::string> spawn(const Command& command) {
  std::vector<std::string> texts;
  texts.push_back(command.program.string());
  texts.insert(texts.end(), command.arguments.begin(), command.arguments.end());
  std::vector<char*> argv;
  for (auto& text : texts) argv.push_back(text.data());
  argv.push_back(nullptr);

  // The new process starts clean: no descriptor of ours (the display, the
  // bus, the web view's sockets) and no blocked signal.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
  // Nor the toolkit settings the shell made for itself. The rest is kept,
  // the AppImage runtime's mode among it (see restart_command).
  std::vector<std::string> environment = workarounds::child_environment();
  std::vector<char*> envp;
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, texts[0].c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::unexpected("cannot start " + texts[0] + ": " + std::strerror(rc));
  return pid;
}

}  // namespace

std::expected<std::vector<std::string>, std::string> command_line() {
  auto arguments = swl_sync::procs::read_cmdline("/proc/self/cmdline");
  if (!arguments) return std::unexpected(std::string("cannot read this process's arguments"));
  return std::move(*arguments);
}

std::optional<std::filesystem::path> appimage() {
  const char* image = std::getenv("APPIMAGE");
  const char* mount = std::getenv("APPDIR");
  if (image == nullptr || *image == '\0' || mount == nullptr || *mount == '\0') return std::nullopt;
  struct stat info {};
  if (::stat(image, &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  std::error_code error;
  const auto folder = std::filesystem::canonical(mount, error);
  if (error) return std::nullopt;
  // The root holds every program, and an AppImage's folder always holds the
  // AppRun it was started through (a file or a link).
  if (folder == folder.root_path()) return std::nullopt;
  if (::lstat((folder / "AppRun").c_str(), &info) != 0) return std::nullopt;
  const auto executable = std::filesystem::canonical("/proc/self/exe", error);
  if (error) return std::nullopt;
  // Component by component: /tmp/.mount_ab holds /tmp/.mount_ab/usr/bin/x,
  // but not /tmp/.mount_abc/usr/bin/x.
  const auto [in_folder, in_executable] =
      std::mismatch(folder.begin(), folder.end(), executable.begin(), executable.end());
  if (in_folder != folder.end()) return std::nullopt;
  // The program never changes its folder, so the current one is where it
  // started. Only "." elements are dropped: ".." after a link leads
  // elsewhere than the text says.
  const auto absolute = std::filesystem::absolute(image, error);
  if (error) return std::nullopt;
  std::filesystem::path path;
  for (const auto& element : absolute)
    if (element != ".") path /= element;
  return path;
}

std::expected<Command, std::string> restart_command() {
  Command command;
  if (auto image = appimage()) {
    command.program = std::move(*image);
  } else {
    std::error_code error;
    command.program = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return std::unexpected("cannot find this program's file: " + error.message());
  }
  auto arguments = command_line();
  if (!arguments) return std::unexpected(arguments.error());
  if (!arguments->empty()) arguments->erase(arguments->begin());  // the program itself
  command.arguments = std::move(*arguments);
  return command;
}

namespace {

// Set by the AppImage runtime for the program it unpacked and started
// without FUSE (and honoured by every AppImage runtime).
constexpr std::string_view kExtractAndRun = "APPIMAGE_EXTRACT_AND_RUN";

}  // namespace

std::vector<std::string> withheld_from_players_programs() {
  std::vector<std::string> names = workarounds::set_by_us();
  names.emplace_back(kExtractAndRun);
  return names;
}

std::vector<std::string> child_environment() { return workarounds::child_environment({kExtractAndRun}); }

std::expected<void, std::string> restart(App& app) {
  auto command = restart_command();
  if (!command) return std::unexpected(command.error());
  App::Impl* impl = &app.impl();
  std::expected<void, std::string> outcome = std::unexpected(std::string("the event loop has ended"));
  run_on_main([&] {
    if (impl->quitting) {
      outcome = std::unexpected(std::string("the program is ending"));
      return;
    }
    GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(impl->gtk_app.get()));
    const std::string instance_name = impl->context.config.identifier;
    // Given up first, so that the new process finds neither name taken: it
    // becomes the running instance instead of handing over to this one, and
    // the watcher drops this process's tray icon before the new one comes.
    if (impl->status_item != nullptr) release_status_item(*impl->status_item);
    if (bus != nullptr) release_bus_name(bus, instance_name);
    auto started = spawn(*command);
    if (!started) {
      if (bus != nullptr) (void)claim_bus_name(bus, instance_name);
      if (impl->status_item != nullptr) reclaim_status_item(*impl->status_item);
      outcome = std::unexpected(started.error());
      return;
    }
    quit_loop(*impl, 0);
    outcome = {};
  });
  return outcome;
}

}  // namespace stridewell_shell::process
