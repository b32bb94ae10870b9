/*
 * Builds the program's fixed configuration from the constants in build_settings.hpp and from
 * literals. context() is the one place that gathers it all: app_config() (which itself calls
 * version, identifier, main_window, content_security_policy and plugins), package_info(), the
 * window icon, the grant and a pointer to the page's asset table. Both server addresses pass
 * through without_trailing_slashes, and plugins() builds the updater endpoint from the trimmed
 * download address. updater_pubkey() reads the key back out of a plugins value and tolerates any
 * shape.
 */
#include "stridewell_config/config.hpp"

#include <string>

#include "build_settings.hpp"

namespace stridewell_config {

namespace json = swl_sync::json;

namespace {

constexpr std::string_view without_trailing_slashes(std::string_view address) {
  while (!address.empty() && address.back() == '/') address.remove_suffix(1);
  return address;
}


}  // namespace

std::string_view version() { return build::kVersion; }

std::string_view identifier() { return "app.stridewell.desktop"; }

// Trimmed again on each call. The tests compare the result with the build's test macros, so those
// macros must not end in a slash either.
std::string_view sync_server() { return without_trailing_slashes(build::kSyncServer); }

std::string_view download_server() { return without_trailing_slashes(build::kDownloadServer); }

std::string_view content_security_policy() {
  return "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; font-src 'self' data:";
}

// The label must equal kMainWindow. The grant entries and the code that looks up the window both
// use that label.
stridewell_shell::WindowConfig main_window() {
  stridewell_shell::WindowConfig window;
  window.label = std::string(kMainWindow);
  window.url = "index.html";
  window.title = std::string(kProductName);
  window.width = 400;
  window.height = 640;
  window.create = true;
  window.visible = false;  // only the program shows it
  window.decorations = false;
  window.resizable = false;
  window.maximizable = false;
  window.minimizable = true;
  window.closable = true;  // the program hides it on a close request
  window.skip_taskbar = true;
  window.shadow = true;
  window.focus = true;
  window.focusable = true;
  window.center = false;  // the program places it each time it shows it
  window.background = stridewell_shell::Rgba{7, 6, 10, 255};
  return window;
}

stridewell_shell::PackageInfo package_info() {
  stridewell_shell::PackageInfo package;
  package.name = std::string(kProductName);
  // The build refuses a version that is no semantic version, so this parses.
  package.version = stridewell_shell::parse_semver(version()).value_or(stridewell_shell::SemVer{});
  package.package_id = "stridewell-app";
  return package;
}

// With a download server of "X", the endpoint becomes "X/app/latest.json". Trimming the address
// first avoids "X//app/latest.json".
json::Value plugins() {
  json::Value updater = {
      {"endpoints", json::Value::array({std::string(download_server()) + "/app/latest.json"})},
      {"pubkey", std::string(build::kUpdatePubkey)},
      // Read only by the updater on Windows; it has no effect here.
      {"windows", {{"installMode", "passive"}}},
  };
  return json::Value{{"updater", std::move(updater)}};
}

stridewell_shell::AppConfig app_config() {
  stridewell_shell::AppConfig config;
  config.product_name = std::string(kProductName);
  config.version = std::string(version());
  config.identifier = std::string(identifier());
  config.windows = {main_window()};
  config.content_security_policy = std::string(content_security_policy());
  config.plugins = plugins();
  return config;
}

// Each failed step returns an empty string. That covers a plugins value that is not an object (for
// example an array), an "updater" that is missing or is not an object, and a "pubkey" that is
// missing or is not a string.
std::string updater_pubkey(const json::Value& plugins) {
  if (!plugins.is_object()) return {};
  const auto updater = plugins.find("updater");
  if (updater == plugins.end() || !updater->is_object()) return {};
  const auto key = updater->find("pubkey");
  if (key == updater->end() || !key->is_string()) return {};
  return key->get<std::string>();
}

// context.assets keeps only the address of the table, so the caller's table must outlive the
// returned context.
stridewell_shell::Context context(const stridewell_shell::AssetTable& assets) {
  stridewell_shell::Context context;
  context.config = app_config();
  context.package = package_info();
  context.default_window_icon = window_icon();
  context.grant = grant();
  context.assets = &assets;
  return context;
}

}  // namespace stridewell_config
