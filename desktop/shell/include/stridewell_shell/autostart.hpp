#pragma once
// Start at login for the current user: a desktop entry in the autostart
// folder of the home directory whose command passes `--hidden`.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace stridewell_shell::autostart {

struct Entry {
  std::string app_name;              // "Stridewell": names the entry file "Stridewell.desktop"
  std::filesystem::path executable;  // the program the entry starts
  std::filesystem::path home;        // the user's home folder
};

// `$HOME/.config/autostart/{app_name}.desktop`.
std::filesystem::path entry_path(const Entry& entry);

// The entry's text; the command is the executable, quoted as desktop entries
// require, followed by `--hidden`.
std::string entry_text(const Entry& entry);

// Writes the entry (creating the folders). The error is the system's text.
std::expected<void, std::string> enable(const Entry& entry);
// Removes the entry; a missing entry is no error.
std::expected<void, std::string> disable(const Entry& entry);
// Whether the entry exists.
bool is_enabled(const Entry& entry);

// The entry for this process: `app_name`, the running executable and the
// home folder from `HOME` (the account's home folder when unset).
Entry current(std::string_view app_name);

}  // namespace stridewell_shell::autostart
