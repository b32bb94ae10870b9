#pragma once
// The account commands of the page's account view: the account's characters
// and their versions, its PCs, the export of its data and the way to delete
// it. Each server command answers the sync server's JSON as it came, or one
// error text for the page. They block for the server call (and the export
// for the player's answer), so they run on the shell's workers; only
// `delete_account` runs on the event-loop thread.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "stridewell_app/appimage.hpp"
#include "stridewell_shell/dialogs.hpp"
#include "stridewell_shell/opener.hpp"
#include "swl_sync/api.hpp"
#include "swl_sync/json.hpp"

namespace stridewell_app {

// The account commands' way to the sync server, created once at start-up and
// never changed. It keeps no token: the token file is read for every
// command, so linking or unlinking this PC counts from the next command on.
struct Account {
  std::string base;                 // the sync server's base address
  std::filesystem::path token_path;  // the `token` file of the data directory

  // A client with this PC's account token and the program's version, or
  // "this PC isn't linked" when no token is stored.
  std::expected<swl_sync::api::Client, std::string> client() const;

  // One call of `method` ("GET", "POST", "PATCH", "DELETE") on `path` (from
  // "/") with the account token and `body` as JSON; the answer's JSON, or
  // the text for the page (`account::words`). Without a token nothing is sent.
  std::expected<swl_sync::json::Value, std::string> call(std::string_view method, std::string_view path,
                                                         const std::optional<swl_sync::json::Value>& body) const;
};

namespace account {

// A server command's answer: the server's JSON value, or the page's text.
using Answer = std::expected<swl_sync::json::Value, std::string>;

// The text the page shows for a failed server call: the server's own JSON
// `error` string when its answer carries one, otherwise the error's own text.
std::string words(const swl_sync::api::ApiError& error);

// `id` when it can name a PC in a path (ASCII letters, digits, "_" and "-",
// at least one), otherwise the error "no such PC". It is never escaped.
std::expected<std::string, std::string> segment(std::string_view id);

// GET /v1/characters.
Answer characters(const Account& account);
// GET /v1/characters/{id}/versions.
Answer versions(const Account& account, std::int64_t id);
// POST /v1/characters/{id}/restore with {"version": version}.
Answer restore(const Account& account, std::int64_t id, std::int64_t version);
// DELETE /v1/characters/{id}.
Answer remove_character(const Account& account, std::int64_t id);
// GET /v1/devices.
Answer devices(const Account& account);
// PATCH /v1/devices/{id} with {"name": name}, the name exactly as given. An
// id that `segment` refuses is answered "no such PC" before anything else.
Answer rename_device(const Account& account, std::string_view id, std::string_view name);
// DELETE /v1/devices/{id}, the id checked as for `rename_device`.
Answer unlink_device(const Account& account, std::string_view id);

// A blocking dialog, and a way to run one while the popover is held open
// (`window::holding` of the running program).
using Dialog = std::function<stridewell_shell::dialogs::Choice()>;
using Hold = std::function<stridewell_shell::dialogs::Choice(const Dialog& dialog)>;
// The save-file dialog, given the file name it offers.
using SaveDialog = std::function<stridewell_shell::dialogs::Choice(const std::string& suggested_name)>;

// Asks where to save the account's export (offering "stridewell.zip"),
// downloads it whole and writes it there, replacing a file's content. True
// when saved; false when the player cancelled or picked no local file, and
// then nothing is downloaded or written. The error is "this PC isn't linked"
// (before any dialog), the server's text, or the system's text of the write.
std::expected<bool, std::string> export_data(const Account& account, const Hold& hold,
                                             const SaveDialog& save = stridewell_shell::dialogs::save_file);

// Opens the sync server's page "{base}/delete" in the player's browser,
// where the player deletes the account: from inside an AppImage through
// `outside`, otherwise (or when that starts nothing) through `open`, whose
// error text is the error.
using OpenOutside = std::function<bool(std::string_view address)>;
using OpenUrl = std::function<std::expected<void, std::string>(std::string_view address)>;
std::expected<void, std::string> delete_account(std::string_view base,
                                                const OpenOutside& outside = appimage::open_outside,
                                                const OpenUrl& open = stridewell_shell::open_url);

}  // namespace account
}  // namespace stridewell_app
