#pragma once
// A stand-in for the desktop's tray: a StatusNotifierWatcher that records the
// items registering with it, and a host's view of one item (its properties,
// its menu, clicks on the icon and on menu entries). Both speak to the
// session bus of DBUS_SESSION_BUS_ADDRESS on connections of their own, so
// they work in the process under test, in a test driving another process, and
// from the `swl_fake_tray` tool:
//
//   swl_tray_test::Watcher watcher;
//   ASSERT_TRUE(watcher.start());
//   ... start the program ...
//   auto item = swl_tray_test::Item::only(std::chrono::seconds(10));
//   auto menu = item->layout();                       // the entries, by id
//   item->click("quit");                              // Event(n, "clicked")
//   item->activate(640, 0);                           // a left click at (640, 0)

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace swl_tray_test {

// The program's names for its menu entries, by position: the protocol
// carries only a number per entry, so a host (and a test) tells the entries
// apart by where they stand. An Item names entries by these unless given
// the names of another menu. Empty for the separator.
inline const std::vector<std::string> kMenuNames = {"line", "", "open", "pause", "update", "quit"};

// One entry of an item's menu as GetLayout reports it, with the protocol's
// defaults filled in for properties the item left out.
struct MenuEntry {
  int number = 0;           // the protocol's id
  std::string id;           // the Item's name for the entry's position; empty for a separator or beyond
  std::string label;        // as sent, mnemonic marks included
  std::string shown;        // as a host shows it: shown_label(label)
  bool enabled = true;
  bool visible = true;
  std::string type = "standard";  // or "separator"
  // The names of the properties the item sent for the entry, as sent.
  std::vector<std::string> properties;
  bool operator==(const MenuEntry&) const = default;
};

// The entries one a line: number, id, shown text, "enabled" or "disabled",
// type, separated by tabs.
std::string printed(const std::vector<MenuEntry>& entries);

// What a host shows for a menu label: "__" is a literal "_", a single "_"
// marks the next character as the mnemonic and is not shown.
std::string shown_label(std::string_view label);

struct Pixmap {
  int width = 0;
  int height = 0;
  std::string argb;  // ARGB32 pixels in network byte order
};

// The watcher: owns org.kde.StatusNotifierWatcher while started, serves it on
// a thread of its own and drops an item when its bus name goes away.
class Watcher {
 public:
  Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;
  ~Watcher();

  std::expected<void, std::string> start();
  // Gives the name up and closes its connection, as a watcher that quits.
  void stop();

  // The registered items as "bus-name/object/path", in registration order.
  std::vector<std::string> items() const;
  // How many registrations it has accepted since it was made (a second
  // registration of a listed item counts too).
  int registrations() const;
  bool wait_for_registrations(int count, std::chrono::milliseconds limit) const;
  // Waits until exactly `count` items are listed.
  bool wait_for_items(std::size_t count, std::chrono::milliseconds limit) const;
  // Called on the watcher's thread with each registered item.
  void on_registered(std::function<void(const std::string& item)> callback);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// One registered item, seen as a host sees it.
class Item {
 public:
  // "bus-name/object/path" as the watcher lists it; `names` name the menu's
  // entries by position.
  explicit Item(std::string address, std::vector<std::string> names = kMenuNames);

  // The item listed by the running watcher when it lists exactly one,
  // waiting up to `limit` for that.
  static std::expected<Item, std::string> only(std::chrono::milliseconds limit,
                                               std::vector<std::string> names = kMenuNames);
  // The items the running watcher lists (asked over the bus).
  static std::expected<std::vector<std::string>, std::string> listed();

  const std::string& address() const { return address_; }
  const std::string& bus_name() const { return bus_name_; }
  // The process that owns the item's bus name.
  std::expected<std::uint32_t, std::string> pid() const;

  std::expected<std::string, std::string> text(std::string_view property) const;  // s and o properties
  std::expected<bool, std::string> flag(std::string_view property) const;
  std::expected<std::vector<Pixmap>, std::string> pixmaps(std::string_view property) const;
  // Title of the ToolTip property.
  std::expected<std::string, std::string> tooltip_title() const;
  // Any property in GVariant's text form.
  std::expected<std::string, std::string> printed(std::string_view property) const;

  // The menu's top-level entries, in order.
  std::expected<std::vector<MenuEntry>, std::string> layout() const;
  // Sends Event(n, "clicked") for the entry named `id`.
  std::expected<void, std::string> click(std::string_view id) const;
  // Sends Event(number, "clicked") as given.
  std::expected<void, std::string> click_number(int number) const;
  // A left click (Activate), a middle click (SecondaryActivate), a right click (ContextMenu).
  std::expected<void, std::string> activate(int x, int y) const;
  std::expected<void, std::string> secondary_activate(int x, int y) const;
  std::expected<void, std::string> context_menu(int x, int y) const;

  // Waits until the entry named `id` shows `shown` and is enabled as given.
  bool wait_for_entry(std::string_view id, std::string_view shown, std::optional<bool> enabled,
                      std::chrono::milliseconds limit) const;

 private:
  std::string address_;
  std::string bus_name_;
  std::string path_;
  std::vector<std::string> names_;
};

}  // namespace swl_tray_test
