#pragma once
// The tray icon: a StatusNotifierItem on the session bus with its menu
// exported over the menu protocol of the same bus. Hosts call `Activate` on a
// left click (the item does not ask them to open the menu instead), which
// reaches the program as an icon event with the point clicked.
//
//   auto items = stridewell_shell::create_tray(app, {
//       .id = "main", .title = "Stridewell", .tooltip = "Stridewell", .icon = icon,
//       .menu = {MenuEntry::item("open", "Open Stridewell"), MenuEntry::separator(), ...},
//       .on_icon_event = [](App& app, const TrayIconEvent& e) { ... },
//       .on_menu_event = [](App& app, std::string_view id) { ... }});

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "stridewell_shell/app.hpp"
#include "stridewell_shell/context.hpp"

namespace stridewell_shell {

struct TrayIconEvent {
  enum class Kind { Click, DoubleClick };
  enum class Button { Left, Right, Middle };
  enum class ButtonState { Up, Down };
  Kind kind = Kind::Click;
  Button button = Button::Left;
  ButtonState button_state = ButtonState::Up;
  // Where the host says it was clicked, in the desktop's physical pixels.
  int x = 0;
  int y = 0;
  // The icon's rectangle, when the host told where the icon is. Hosts that
  // tell nothing send the point (0, 0), which gives no rectangle.
  std::optional<Rect> rect;
};

// One entry of the tray menu. Texts mark a mnemonic with "&" and write a
// literal "&" as "&&", as the program's menus do everywhere.
struct MenuEntry {
  std::string id;  // empty for a separator
  std::string text;
  bool enabled = true;
  bool is_separator = false;

  static MenuEntry item(std::string id, std::string text, bool enabled = true) {
    return MenuEntry{std::move(id), std::move(text), enabled, false};
  }
  static MenuEntry separator() { return MenuEntry{{}, {}, true, true}; }
};

struct MenuNode;  // an exported menu item (tray.cpp)

// A handle to one item of the tray menu, usable from any thread: each change
// is carried out on the event-loop thread, reaches the bus there, and the
// caller waits for it. The item lives until the process ends.
class MenuItem {
 public:
  const std::string& id() const;
  // Fails only once the event loop has ended.
  std::expected<void, std::string> set_text(std::string_view text) const;
  std::expected<void, std::string> set_enabled(bool enabled) const;

 private:
  friend struct TrayAccess;
  explicit MenuItem(MenuNode* node) : node_(node) {}
  MenuNode* node_;
};

struct TrayConfig {
  std::string id;       // the item's `Id`
  std::string title;    // the item's `Title`
  std::string tooltip;  // the tooltip's title
  Icon icon;            // RGBA; hosts are given it as ARGB32 in network byte order
  std::vector<MenuEntry> menu;
  // On the event-loop thread. Clicks on a disabled menu item are not passed on.
  std::function<void(App&, const TrayIconEvent&)> on_icon_event;
  std::function<void(App&, std::string_view id)> on_menu_event;
};

// Creates the process's tray icon (one per process) and registers it with the
// tray host's watcher, now and whenever a watcher appears on the bus again.
// Answers a handle for each menu item that has an id, in menu order. From any
// thread; the icon lives until the process ends.
std::expected<std::vector<MenuItem>, std::string> create_tray(App& app, TrayConfig config);

// The text of a menu entry in the menu protocol's own syntax, where "_" marks
// a mnemonic and "__" is a literal underscore: "Tom && Jerry_x" gives
// "Tom & Jerry__x", "&Open" gives "_Open".
std::string menu_label(std::string_view text);

}  // namespace stridewell_shell
