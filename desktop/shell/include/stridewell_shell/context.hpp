#pragma once
// The application context: everything the shell is started with. The program
// builds it once from compiled-in values; the shell only reads it.

#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "stridewell_shell/assets.hpp"
#include "stridewell_shell/grant.hpp"
#include "swl_sync/json.hpp"

namespace stridewell_shell {

struct Rgba {
  std::uint8_t red = 0;
  std::uint8_t green = 0;
  std::uint8_t blue = 0;
  std::uint8_t alpha = 255;
  bool operator==(const Rgba&) const = default;
};

// The settings of one window, by what the shell does with them.
struct WindowConfig {
  std::string label;
  std::string url;  // a key of the asset table, without its leading "/"
  std::string title;
  int width = 0;  // inner size in logical pixels
  int height = 0;
  bool create = true;
  bool visible = true;
  bool decorations = true;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool skip_taskbar = false;
  bool shadow = true;
  bool focus = true;
  bool focusable = true;
  bool center = false;
  std::optional<Rgba> background;
  std::optional<std::string> user_agent;
};

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre;    // text after "-", empty when none
  std::string build;  // text after "+", empty when none
  bool operator==(const SemVer&) const = default;
};

// "0.1.18", "1.2.3-beta.1+abc"; nullopt for anything else.
std::optional<SemVer> parse_semver(std::string_view text);

// Orders two versions by semantic-version precedence: major, minor and patch
// numerically, then a pre-release before its release ("1.0.0-rc.1" <
// "1.0.0"), pre-release parts one by one (numbers numerically and below
// words, "rc.2" < "rc.10" < "rc.a"; fewer parts first). Build text is ignored.
std::strong_ordering precedence(const SemVer& a, const SemVer& b);

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string package_id;  // lower case, as "stridewell-app"
  std::string authors;
  std::string description;
};

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;  // reverse-domain; also the name claimed on the session bus
  std::vector<WindowConfig> windows;
  std::string content_security_policy;
  // The add-on settings: one member per shell add-on that has settings.
  swl_sync::json::Value plugins;
};

// A picture as 8-bit RGBA rows from the top.
struct Icon {
  int width = 0;
  int height = 0;
  std::span<const unsigned char> rgba;
};

struct Context {
  AppConfig config;
  PackageInfo package;
  Icon default_window_icon;
  Grant grant;
  const AssetTable* assets = nullptr;
};

}  // namespace stridewell_shell
