/*
 * Manages a desktop-entry file under the home's .config/autostart, named after the app, whose Exec
 * line starts this program's executable with --hidden. current() fills in an Entry from
 * /proc/self/exe and the home directory. enable writes the file, disable deletes it and is_enabled
 * tests whether it exists.
 */
#include "stridewell_shell/autostart.hpp"

#include <cstdlib>
#include <system_error>

#include <glib.h>

#include "swl_sync/fs.hpp"

namespace stridewell_shell::autostart {
namespace {

// Quotes an argument of an Exec= line: inside double quotes, `"`, "`", "$"
// and "\" are escaped with a backslash, and the escaping backslash itself is
// doubled again because the value is also a string of the desktop-entry
// format. A plain argument stays bare.
std::string exec_argument(std::string_view arg) {
  // An argument stays bare only if it is non-empty and holds no reserved character and no '%'; an
  // empty argument becomes "".
  static constexpr std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";
  if (!arg.empty() && arg.find_first_of(reserved) == std::string_view::npos && arg.find('%') == std::string_view::npos)
    return std::string(arg);
  std::string out = "\"";
  for (const char c : arg) {
    switch (c) {
      case '"':
      case '`':
      case '$':
        // The C++ literal is two backslashes, so a quote is written as \\" in the file, which
        // entry reading turns back into \".
        out += "\\\\";
        out += c;
        break;
      case '\\':
        // Four backslashes in the file stand for one backslash inside the quoted argument.
        out += "\\\\\\\\";
        break;
      case '%':
        // '%' starts a field code in Exec values, so a literal percent is doubled.
        out += "%%";
        break;
      default:
        out += c;
    }
  }
  out += '"';
  return out;
}

// Values of the desktop-entry format may not hold a line break.
std::string entry_value(std::string_view value) {
  std::string out;
  for (const char c : value) {
    // Only line breaks are escaped here; backslashes pass through unchanged because exec_argument
    // has already doubled them for this layer.
    if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else out += c;
  }
  return out;
}

}  // namespace

std::filesystem::path entry_path(const Entry& entry) {
  return entry.home / ".config" / "autostart" / (entry.app_name + ".desktop");
}

std::string entry_text(const Entry& entry) {
  std::string text;
  text += "[Desktop Entry]\n";
  text += "Type=Application\n";
  text += "Version=1.0\n";
  text += "Name=" + entry_value(entry.app_name) + "\n";
  text += "Comment=" + entry_value(entry.app_name) + " startup script\n";
  // The path is quoted first and escaped as an entry value second, and --hidden is added as a
  // separate bare argument.
  text += "Exec=" + entry_value(exec_argument(entry.executable.string())) + " --hidden\n";
  text += "StartupNotify=false\n";
  text += "Terminal=false\n";
  return text;
}

std::expected<void, std::string> enable(const Entry& entry) {
  // current() leaves the path empty when /proc/self/exe cannot be read.
  if (entry.executable.empty()) return std::unexpected("the program's own path can't be read");
  const auto path = entry_path(entry);
  if (auto made = swl_sync::fs::create_dirs(path.parent_path()); !made) return std::unexpected(made.error().message);
  if (auto written = swl_sync::fs::write_file(path, entry_text(entry)); !written)
    return std::unexpected(written.error().message);
  return {};
}

std::expected<void, std::string> disable(const Entry& entry) {
  std::error_code ec;
  // A missing file sets no error, so disabling an entry that is already absent succeeds.
  std::filesystem::remove(entry_path(entry), ec);
  if (ec) return std::unexpected(ec.message());
  return {};
}

bool is_enabled(const Entry& entry) {
  std::error_code ec;
  // An error while checking counts as not enabled.
  return std::filesystem::exists(entry_path(entry), ec);
}

Entry current(std::string_view app_name) {
  Entry entry;
  entry.app_name = std::string(app_name);
  std::error_code ec;
  entry.executable = std::filesystem::read_symlink("/proc/self/exe", ec);
  const char* home = std::getenv("HOME");
  // An unset or empty HOME falls back to GLib's home directory.
  entry.home = (home != nullptr && *home != '\0') ? std::filesystem::path(home) : std::filesystem::path(g_get_home_dir());
  return entry;
}

}  // namespace stridewell_shell::autostart
