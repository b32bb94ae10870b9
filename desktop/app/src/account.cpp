/*
 * Runs the page's account actions against the server. Account::client builds an API client from
 * the stored token, and Account::call sends one request and turns every failure into text: a
 * client error, an error answer or a thrown exception. The free functions in `account` map each
 * action to a method and path. Device ids pass through `segment` before they become part of a
 * path. export_data asks for a save place while the popover is held, then fetches the archive and
 * writes it. delete_account hands the deletion page to the opener it is given.
 */
#include "stridewell_app/account.hpp"

#include <algorithm>
#include <exception>
#include <string>

#include "stridewell_config/config.hpp"
#include "swl_sync/fs.hpp"
#include "swl_sync/state.hpp"

namespace stridewell_app {

namespace json = swl_sync::json;
using swl_sync::api::ApiError;
using swl_sync::api::Client;

// With no token read from the token file, no client is built and every account call answers that
// the PC isn't linked. Otherwise the client gets the base address, the token and the program's
// version.
std::expected<Client, std::string> Account::client() const {
  const auto token = swl_sync::state::TokenFile{token_path}.get();
  if (!token) return std::unexpected(std::string("this PC isn't linked"));
  return Client(base, *token).app(std::string(stridewell_config::version()));
}

std::expected<json::Value, std::string> Account::call(std::string_view method, std::string_view path,
                                                      const std::optional<json::Value>& body) const {
  auto client = this->client();
  if (!client) return std::unexpected(client.error());
  // The server call is the one step that may fail outside the rules of the
  // client (memory, a library's own exception); its text is then the answer.
  try {
    auto answer = client->account(method, path, body);
    if (!answer) return std::unexpected(account::words(answer.error()));
    return std::move(*answer);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

namespace account {

// Only a Server error can carry the server's own words. A body that parses as an object with a
// string `error` gives that string; for example {"error":"name taken"} answers "name taken". Every
// other case falls back to display(): another kind, an unparsable body, or a missing or non-string
// key.
std::string words(const ApiError& error) {
  if (error.kind == ApiError::Kind::Server) {
    // Only `error` is read: when it repeats, which text is meant is unclear.
    static constexpr std::string_view kReadKeys[] = {"error"};
    if (const auto value = json::parse(error.text, kReadKeys); value && value->is_object()) {
      const auto it = value->find("error");
      if (it != value->end() && it->is_string()) return it->get<std::string>();
    }
  }
  return error.display();
}

// Lets through only ASCII letters, digits, '_' and '-', so an id cannot add "/", "." or "?" to the
// device path. "ab-12" passes, while "../x" and "" answer "no such PC".
std::expected<std::string, std::string> segment(std::string_view id) {
  const auto allowed = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  };
  if (id.empty() || !std::all_of(id.begin(), id.end(), allowed)) return std::unexpected(std::string("no such PC"));
  return std::string(id);
}

namespace {

std::string character_path(std::int64_t id) { return "/v1/characters/" + std::to_string(id); }

}  // namespace

Answer characters(const Account& account) { return account.call("GET", "/v1/characters", std::nullopt); }

// For id 7 this asks "/v1/characters/7/versions"; restore below posts {"version": N} to
// "/v1/characters/7/restore".
Answer versions(const Account& account, std::int64_t id) {
  return account.call("GET", character_path(id) + "/versions", std::nullopt);
}

Answer restore(const Account& account, std::int64_t id, std::int64_t version) {
  return account.call("POST", character_path(id) + "/restore", json::Value{{"version", version}});
}

Answer remove_character(const Account& account, std::int64_t id) {
  return account.call("DELETE", character_path(id), std::nullopt);
}

Answer devices(const Account& account) { return account.call("GET", "/v1/devices", std::nullopt); }

Answer rename_device(const Account& account, std::string_view id, std::string_view name) {
  const auto device = segment(id);
  if (!device) return std::unexpected(device.error());
  return account.call("PATCH", "/v1/devices/" + *device, json::Value{{"name", std::string(name)}});
}

Answer unlink_device(const Account& account, std::string_view id) {
  const auto device = segment(id);
  if (!device) return std::unexpected(device.error());
  return account.call("DELETE", "/v1/devices/" + *device, std::nullopt);
}

// The client is built before any dialog, so an unlinked PC gets its error without a dialog
// opening. The answer is false when the player gives no local place, and true once the archive is
// written there.
std::expected<bool, std::string> export_data(const Account& account, const Hold& hold, const SaveDialog& save) {
  const auto client = account.client();
  if (!client) return std::unexpected(client.error());
  const auto choice = hold([&] { return save("stridewell.zip"); });
  // A place without a local path (a remote folder) is treated as a cancel.
  const auto path = stridewell_shell::dialogs::local_path(choice);
  if (!path) return false;
  try {
    const auto archive = client->export_archive();
    if (!archive) return std::unexpected(words(archive.error()));
    if (auto written = swl_sync::fs::write_file(*path, *archive); !written)
      return std::unexpected(written.error().message);
    return true;
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

// When `outside` answers true the address counts as handled and `open` is never called; otherwise
// the answer is whatever `open` returns.
std::expected<void, std::string> delete_account(std::string_view base, const OpenOutside& outside,
                                                const OpenUrl& open) {
  const std::string address = std::string(base) + "/delete";
  if (outside(address)) return {};
  return open(address);
}

}  // namespace account
}  // namespace stridewell_app
