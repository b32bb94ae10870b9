#pragma once
// Fitting the program into an AppImage, whose runtime sets `APPIMAGE` (the
// AppImage file) and `APPDIR` (where its contents are mounted): web pages
// open in a browser that sees none of the AppImage's folders, and the login
// entry starts the AppImage file itself.

#include <expected>
#include <string>
#include <string_view>

#include "swl_sync/io_error.hpp"

namespace stridewell_app::appimage {

// Inside an AppImage (`APPDIR` set and not empty): starts `xdg-open` with
// `address` and an environment without the AppImage's folders, found along
// that environment's own PATH, and returns true without waiting for it; a
// thread of its own reaps it. False, starting nothing, outside an AppImage or
// when `xdg-open` cannot be started; the caller then uses the shell's opener.
//
// With APPDIR=/tmp/.mount_x, PATH=/tmp/.mount_x/usr/bin:/usr/bin reaches the
// child as /usr/bin, LD_LIBRARY_PATH=/tmp/.mount_x/usr/lib not at all, and
// APPDIR itself not at all.
bool open_outside(std::string_view address);

// The login entry's command line for the AppImage file at `appimage`, quoted
// and escaped as desktop entries require, so that a desktop's reader gives
// back exactly the path and `--hidden`:
// "/a/Game$Tool 100%.AppImage" gives `Exec="/a/Game\\$Tool 100%%.AppImage" --hidden`,
// and a line feed in the path is written `\n` (tab and carriage return
// likewise), never ending the line.
std::string exec_line(std::string_view appimage);

// `text` with every line that begins with "Exec=" replaced by `line`, in any
// group; a replaced line ends with "\n" when it ended with one ("\r\n"
// included) and with nothing when it was the last line without one.
std::string with_exec(std::string_view text, std::string_view line);

// Why start at login can't be turned on for an AppImage file whose path is
// not UTF-8: a desktop entry holds only UTF-8 text, so it can't name the file.
inline constexpr std::string_view kPathNotText =
    "the Stridewell file's path can't be written into the login entry; move it to a folder whose name has only "
    "ordinary characters";

// Whether a login entry can start this program: fails with kPathNotText when
// it runs from an AppImage file whose path is not UTF-8.
std::expected<void, std::string> can_start_at_login();

// Makes the login entry `$HOME/.config/autostart/{name}.desktop` start the
// AppImage file with `--hidden`. Nothing to do, and success, outside an
// AppImage (stridewell_shell::process::appimage()), for an AppImage file
// whose path is not UTF-8 (can_start_at_login), without a home (`HOME`
// unset or empty), or when the entry is missing, unreadable or not UTF-8. An
// entry that already reads so is not written. The entry is written in place
// (a link stays a link); a failed write puts the old text back and is the
// error.
std::expected<void, swl_sync::IoError> fix_autostart(std::string_view name);

}  // namespace stridewell_app::appimage
