#include "stridewell_app/appimage.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include <fcntl.h>

#include "stridewell_shell/main_thread.hpp"
#include "stridewell_shell/process.hpp"
#include "swl_sync/fs.hpp"
#include "swl_sync/text.hpp"

namespace stridewell_app::appimage {
namespace {

using Environment = std::vector<std::pair<std::string, std::string>>;

// The process's environment in its order, as text, without the toolkit
// settings the shell made for itself (a browser must not inherit them).
Environment current_environment() {
  Environment env;
  for (const std::string& entry : stridewell_shell::process::child_environment()) {
    const std::string_view text(entry);
    // A name may begin with "=", so the separator is looked for after it.
    const auto equals = text.find('=', 1);
    if (equals == std::string_view::npos) continue;
    env.emplace_back(swl_sync::text::lossy_utf8(text.substr(0, equals)),
                     swl_sync::text::lossy_utf8(text.substr(equals + 1)));
  }
  return env;
}

// `env` as a program started outside the AppImage should see it; nullopt
// when `env` is not an AppImage's.
std::optional<Environment> outside_environment(const Environment& env) {
  const auto appdir = std::find_if(env.begin(), env.end(), [](const auto& v) { return v.first == "APPDIR"; });
  if (appdir == env.end() || appdir->second.empty()) return std::nullopt;
  const std::string& inside = appdir->second;
  Environment out;
  for (const auto& [name, value] : env) {
    if (name == "APPDIR") continue;
    std::string kept;
    bool any = false;
    std::size_t start = 0;
    for (;;) {
      const auto colon = value.find(':', start);
      const std::string_view element =
          std::string_view(value).substr(start, colon == std::string::npos ? std::string::npos : colon - start);
      // A plain text prefix, as the runtime's own folders all begin with it.
      if (!element.starts_with(inside)) {
        if (any) kept += ':';
        kept += element;
        any = true;
      }
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
    if (any) out.emplace_back(name, std::move(kept));
  }
  return out;
}

// `program` along the PATH of `env`, the child's own: the caller's PATH may
// name the AppImage's folders, whose programs must not run outside it.
// Without a PATH, the system's default one, as exec does. Only absolute
// folders are searched, so the current folder never supplies the program.
std::optional<std::string> find_program(const Environment& env, std::string_view program) {
  std::string search;
  const auto path = std::find_if(env.begin(), env.end(), [](const auto& v) { return v.first == "PATH"; });
  if (path != env.end()) {
    search = path->second;
  } else {
    search.resize(256);
    const std::size_t size = ::confstr(_CS_PATH, search.data(), search.size());
    search.resize(size > 0 && size <= 256 ? size - 1 : 0);
  }
  std::size_t start = 0;
  for (;;) {
    const auto colon = search.find(':', start);
    const std::string dir = search.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    if (dir.starts_with('/')) {
      const std::string candidate = dir + (dir.ends_with('/') ? "" : "/") + std::string(program);
      struct stat info {};
      if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
        return candidate;
    }
    if (colon == std::string::npos) return std::nullopt;
    start = colon + 1;
  }
}

// Writes `bytes` over the open file from its start and cuts it to their size.
std::expected<void, swl_sync::IoError> put(int fd, std::string_view bytes) {
  if (::lseek(fd, 0, SEEK_SET) < 0) return std::unexpected(swl_sync::IoError::from_errno(errno));
  if (auto written = swl_sync::fs::write_all(fd, bytes); !written) return written;
  if (::ftruncate(fd, static_cast<off_t>(bytes.size())) != 0)
    return std::unexpected(swl_sync::IoError::from_errno(errno));
  return {};
}

// Replaces the file's text in place, keeping the file itself (a link, its
// owner and mode). The old text is not cut away before the new one is
// written, and a failed write puts it back, so the file never stays half.
std::expected<void, swl_sync::IoError> write_in_place(const std::filesystem::path& path, std::string_view old_text,
                                                      std::string_view new_text) {
  swl_sync::fs::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(swl_sync::IoError::from_errno(errno));
  if (auto written = put(fd.get(), new_text); !written) {
    (void)put(fd.get(), old_text);
    return written;
  }
  return fd.close();
}

}  // namespace

bool open_outside(std::string_view address) {
  const auto env = outside_environment(current_environment());
  if (!env) return false;
  const auto program = find_program(*env, "xdg-open");
  if (!program) return false;

  std::vector<std::string> entries;
  entries.reserve(env->size());
  for (const auto& [name, value] : *env) entries.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string arg0 = "xdg-open";
  std::string arg1(address);
  char* argv[] = {arg0.data(), arg1.data(), nullptr};

  pid_t pid = 0;
  if (::posix_spawn(&pid, program->c_str(), nullptr, nullptr, argv, envp.data()) != 0) return false;
  // xdg-open may wait for the browser; only its exit status is waited for,
  // on a thread of its own, so that no finished child is left behind.
  stridewell_shell::spawn_detached([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  });
  return true;
}

std::string exec_line(std::string_view appimage) {
  const std::string path = swl_sync::text::lossy_utf8(appimage);
  // Within double quotes of an Exec= value these four need a backslash ...
  std::string quoted;
  for (const char c : path) {
    if (c == '"' || c == '$' || c == '\\' || c == '`') quoted += '\\';
    quoted += c;
  }
  // ... and the value is itself a string of the entry, where a backslash is
  // written twice, a line feed, carriage return and tab are written as
  // escapes (a line feed would end the line, and what follows would be read
  // as keys of their own), and "%" (a field code) is written "%%".
  std::string escaped;
  for (const char c : quoted) {
    switch (c) {
      case '\\': escaped += "\\\\"; break;
      case '\n': escaped += "\\n"; break;
      case '\r': escaped += "\\r"; break;
      case '\t': escaped += "\\t"; break;
      case '%': escaped += "%%"; break;
      default: escaped += c;
    }
  }
  return "Exec=\"" + escaped + "\" --hidden";
}

std::string with_exec(std::string_view text, std::string_view line) {
  std::string out;
  out.reserve(text.size() + line.size());
  std::size_t start = 0;
  while (start < text.size()) {
    const auto newline = text.find('\n', start);
    const std::size_t end = newline == std::string_view::npos ? text.size() : newline + 1;
    const std::string_view piece = text.substr(start, end - start);
    if (piece.starts_with("Exec=")) {
      out += line;
      if (piece.ends_with('\n')) out += '\n';
    } else {
      out += piece;
    }
    start = end;
  }
  return out;
}

std::expected<void, std::string> can_start_at_login() {
  const auto appimage = stridewell_shell::process::appimage();
  if (appimage && !swl_sync::text::utf8_valid(appimage->native())) return std::unexpected(std::string(kPathNotText));
  return {};
}

std::expected<void, swl_sync::IoError> fix_autostart(std::string_view name) {
  const auto appimage = stridewell_shell::process::appimage();
  const char* home = std::getenv("HOME");
  // An empty HOME would put the entry under the current folder. A path that
  // is not UTF-8 can't be written into the entry: the entry would name
  // another file, so it is left as it is (can_start_at_login says why).
  if (!appimage || !swl_sync::text::utf8_valid(appimage->native()) || home == nullptr || *home == '\0') return {};
  const std::filesystem::path entry =
      std::filesystem::path(home) / ".config" / "autostart" / (std::string(name) + ".desktop");
  const auto old_text = swl_sync::fs::read_file(entry);
  if (!old_text || !swl_sync::text::utf8_valid(*old_text)) return {};
  const std::string new_text = with_exec(*old_text, exec_line(appimage->native()));
  if (new_text == *old_text) return {};
  return write_in_place(entry, *old_text, new_text);
}

}  // namespace stridewell_app::appimage
