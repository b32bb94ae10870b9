#pragma once
// The compiled-in application configuration. Nothing here is read from a
// file or the environment, and nothing changes while the program runs: the
// server addresses and the update key are fixed when the program is built.

#include <string>
#include <string_view>

#include "stridewell_shell/context.hpp"
#include "swl_sync/json.hpp"

namespace stridewell_config {

// The product's name: the window's title and the name of its login entry.
inline constexpr std::string_view kProductName = "Stridewell";
// The label of the popover window.
inline constexpr std::string_view kMainWindow = "main";

// "0.1.18" in this build.
std::string_view version();
// The application's reverse-domain identifier; also its name on the session bus.
std::string_view identifier();
// The sync server's base address, without trailing slashes.
std::string_view sync_server();
// The download server's base address, without trailing slashes.
std::string_view download_server();
// The page's content security policy, before the shell adds its script sources.
std::string_view content_security_policy();

stridewell_shell::WindowConfig main_window();
stridewell_shell::PackageInfo package_info();
// The add-on settings: {"updater": {"endpoints": [...], "pubkey": "...", ...}}.
swl_sync::json::Value plugins();
stridewell_shell::AppConfig app_config();
// The page permission grant.
stridewell_shell::Grant grant();
// The default window icon, the tray icon's picture: 32 × 32 RGBA.
stridewell_shell::Icon window_icon();

// The update key as the program reads it at start-up: member `pubkey` of
// member `updater`; "" when either is missing or the key is not text.
std::string updater_pubkey(const swl_sync::json::Value& plugins);

// The application context the program hands to the shell.
stridewell_shell::Context context(const stridewell_shell::AssetTable& assets);

}  // namespace stridewell_config
