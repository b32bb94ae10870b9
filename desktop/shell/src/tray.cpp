// The tray icon as a StatusNotifierItem on the session bus, with its menu
// exported by libdbusmenu-glib on the same connection. Everything here runs on
// the event-loop thread; handles reach it through run_on_main.

#include "stridewell_shell/tray.hpp"

#include <unistd.h>

#include <cstdint>
#include <memory>

#include <libdbusmenu-glib/dbusmenu-glib.h>

#include "app_impl.hpp"
#include "bus_names.hpp"
#include "status_item.hpp"
#include "stridewell_shell/main_thread.hpp"

namespace stridewell_shell {

// One clickable menu entry; separators get none. owner lets the activation handler reach the
// item's config and app, and id is what on_menu_event receives.
struct MenuNode {
  StatusItem* owner = nullptr;
  std::string id;
  DbusmenuMenuitem* item = nullptr;  // held by the menu's root until the process ends
};

// The app's one tray item, kept in App::Impl::status_item. Its address is the user data of the
// exported object and the watcher watch, and each MenuNode points back at it.
struct StatusItem {
  App::Impl* app = nullptr;
  TrayConfig config;
  GDBusConnection* bus = nullptr;  // the shared session connection, held for the process
  std::string bus_name;            // org.kde.StatusNotifierItem-<pid>-1
  // True while this process holds bus_name. Release and reclaim flip it, and fail reads it to
  // decide whether to give the name back.
  bool name_owned = false;
  guint object_id = 0;
  // Set and cleared by the watcher callbacks; register_with_watcher does nothing while it is
  // false.
  bool watcher_present = false;
  DbusmenuServer* menu_server = nullptr;
  // Held through unique_ptr so that each node keeps its address when the vector grows, because
  // signal handlers and MenuItem handles point at them.
  std::vector<std::unique_ptr<MenuNode>> nodes;
};

namespace {

constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";

constexpr const char* kItemXml = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

// Null when kItemXml does not parse, and create_on_main then refuses to create the item. The node
// holds one interface, so interfaces[0] is it.
GDBusInterfaceInfo* item_interface() {
  // Parsed once and kept for the process, as the registered object is.
  static GDBusNodeInfo* info = [] {
    GError* error = nullptr;
    GDBusNodeInfo* parsed = g_dbus_node_info_new_for_xml(kItemXml, &error);
    g_clear_error(&error);
    return parsed;
  }();
  return info != nullptr ? info->interfaces[0] : nullptr;
}

// ---- the item's properties ----------------------------------------------------

GVariant* empty_pixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

// One picture as hosts read it: ARGB32 pixels, each in network byte order.
GVariant* pixmaps_of(const Icon& icon) {
  // check has made rgba exactly width*height*4 bytes, so the loop sees whole pixels only. Alpha
  // moves to the front: bytes 11 22 33 44 become 44 11 22 33.
  std::string argb(icon.rgba.size(), '\0');
  for (std::size_t i = 0; i + 3 < icon.rgba.size(); i += 4) {
    argb[i] = static_cast<char>(icon.rgba[i + 3]);
    argb[i + 1] = static_cast<char>(icon.rgba[i]);
    argb[i + 2] = static_cast<char>(icon.rgba[i + 1]);
    argb[i + 3] = static_cast<char>(icon.rgba[i + 2]);
  }
  GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
  GVariant* picture = g_variant_new("(ii@ay)", icon.width, icon.height, bytes);
  return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), &picture, 1);
}

// Answers property reads from fixed values and item.config. An unknown name sets UNKNOWN_PROPERTY
// and returns null.
GVariant* get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError** error,
                       gpointer data) {
  const auto& item = *static_cast<StatusItem*>(data);
  const std::string_view property = name;
  if (property == "Category") return g_variant_new_string("ApplicationStatus");
  if (property == "Id") return g_variant_new_string(item.config.id.c_str());
  if (property == "Title") return g_variant_new_string(item.config.title.c_str());
  if (property == "Status") return g_variant_new_string("Active");
  if (property == "WindowId") return g_variant_new_int32(0);
  // The icon travels as pixels, so no theme folder is named (hosts such as
  // lxqt-panel ask for one all the same).
  if (property == "IconName" || property == "IconThemePath" || property == "OverlayIconName" ||
      property == "AttentionIconName" || property == "AttentionMovieName")
    return g_variant_new_string("");
  if (property == "IconPixmap") return pixmaps_of(item.config.icon);
  if (property == "OverlayIconPixmap" || property == "AttentionIconPixmap") return empty_pixmaps();
  if (property == "ToolTip")
    return g_variant_new("(s@a(iiay)ss)", "", empty_pixmaps(), item.config.tooltip.c_str(), "");
  // Hosts call Activate on a left click instead of opening the menu.
  if (property == "ItemIsMenu") return g_variant_new_boolean(FALSE);
  // The same path the menu server is created at in build_menu, and the one
  // register_when_menu_answers probes.
  if (property == "Menu") return g_variant_new_object_path(kMenuPath);
  g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
  return nullptr;
}

// ---- clicks on the icon ---------------------------------------------------------

void method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GVariant* parameters,
                 GDBusMethodInvocation* invocation, gpointer data) {
  auto& item = *static_cast<StatusItem*>(data);
  const std::string_view method = name;
  // Answer first: the handler may take a while (showing the window), and the
  // host waits for nothing from it.
  g_dbus_method_invocation_return_value(invocation, nullptr);
  // Scroll carries (is), not (ii), so it has to leave before the (ii) read below; scrolling does
  // nothing.
  if (method == "Scroll") return;
  gint32 x = 0;
  gint32 y = 0;
  g_variant_get(parameters, "(ii)", &x, &y);
  TrayIconEvent event;
  event.kind = TrayIconEvent::Kind::Click;
  event.button_state = TrayIconEvent::ButtonState::Up;
  // Activate is the left button and SecondaryActivate the middle one. ContextMenu, the interface's
  // only other method, is the right one.
  event.button = method == "Activate"            ? TrayIconEvent::Button::Left
                 : method == "SecondaryActivate" ? TrayIconEvent::Button::Middle
                                                 : TrayIconEvent::Button::Right;
  event.x = x;
  event.y = y;
  // Some hosts send (0, 0) because they do not know where the icon is.
  if (x != 0 || y != 0) event.rect = Rect{x, y, 0, 0};
  // on_icon_event is optional. It gets the public App through app->self and runs on the event-loop
  // thread.
  if (item.config.on_icon_event) item.config.on_icon_event(*item.app->self, event);
}

const GDBusInterfaceVTable kItemVtable{method_call, get_property, nullptr, {}};

// ---- the watcher ------------------------------------------------------------------

void register_with_watcher(StatusItem& item) {
  // Called after the menu check and after a reclaim. Each time, both the name and the watcher must
  // be present. The bus name is sent, not the object path.
  if (!item.name_owned || !item.watcher_present) return;
  // A host that refuses the item leaves nothing to do but wait for the next
  // watcher, so the answer is not awaited.
  g_dbus_connection_call(item.bus, kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
                         g_variant_new("(s)", item.bus_name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                         nullptr, nullptr);
}

// libdbusmenu exports the menu once its own request for the bus connection
// has come back, so the item waits for the menu to answer before it tells
// the watcher about itself: a host reads the menu as soon as it hears of the
// item. It asks again every 20 ms, and registers anyway after 5 s.
constexpr guint kMenuRetryMs = 20;
// 250 tries 20 ms apart make the 5 s above.
constexpr int kMenuTries = 250;

void register_when_menu_answers(StatusItem& item, int tries_left);

// Frees the heap pair made for this call; a failed Get counts as no answer and its error is
// ignored. At tries_left 0 it registers anyway, so there are at most 251 calls.
void on_menu_answer(GObject* source, GAsyncResult* result, gpointer data) {
  auto* pending = static_cast<std::pair<StatusItem*, int>*>(data);
  StatusItem& item = *pending->first;
  const int tries_left = pending->second;
  delete pending;
  GVariant* answer = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
  if (answer != nullptr || tries_left <= 0) {
    if (answer != nullptr) g_variant_unref(answer);
    register_with_watcher(item);
    return;
  }
  // Each retry gets a new pair with one try fewer. The timeout callback frees that pair after
  // starting the next call, which makes its own pair.
  g_timeout_add(kMenuRetryMs, [](gpointer data) -> gboolean {
    auto* again = static_cast<std::pair<StatusItem*, int>*>(data);
    register_when_menu_answers(*again->first, again->second);
    delete again;
    return G_SOURCE_REMOVE;
  }, new std::pair<StatusItem*, int>(&item, tries_left - 1));
}

void register_when_menu_answers(StatusItem& item, int tries_left) {
  // Asks this connection's own unique name for the dbusmenu Version property. The call succeeds
  // only once the menu object is exported on the bus.
  g_dbus_connection_call(item.bus, g_dbus_connection_get_unique_name(item.bus), kMenuPath,
                         "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", "com.canonical.dbusmenu", "Version"), nullptr,
                         G_DBUS_CALL_FLAGS_NONE, -1, nullptr, on_menu_answer,
                         new std::pair<StatusItem*, int>(&item, tries_left));
}

// GDBus calls this on each appearance, including when the watcher is already present as the watch
// starts. Each appearance begins a fresh 250 tries.
void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
  auto& item = *static_cast<StatusItem*>(data);
  item.watcher_present = true;
  register_when_menu_answers(item, kMenuTries);
}

// Only the flag changes. A pending menu check still runs out, but register_with_watcher then does
// nothing.
void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer data) {
  static_cast<StatusItem*>(data)->watcher_present = false;
}

// ---- the menu ------------------------------------------------------------------------

void on_item_activated(DbusmenuMenuitem* item, guint, gpointer data) {
  auto& node = *static_cast<MenuNode*>(data);
  // A disabled item cannot be chosen, whatever a host sends.
  if (!dbusmenu_menuitem_property_get_bool(item, DBUSMENU_MENUITEM_PROP_ENABLED)) return;
  StatusItem& owner = *node.owner;
  if (owner.config.on_menu_event) owner.config.on_menu_event(*owner.app->self, node.id);
}

void build_menu(StatusItem& item) {
  // Id 0 is the root, whose children show as a submenu. Entries count from 1 in config order, and
  // separators use up a number too.
  DbusmenuMenuitem* root = dbusmenu_menuitem_new_with_id(0);
  dbusmenu_menuitem_property_set(root, DBUSMENU_MENUITEM_PROP_CHILD_DISPLAY, DBUSMENU_MENUITEM_CHILD_DISPLAY_SUBMENU);
  gint number = 1;
  for (const MenuEntry& entry : item.config.menu) {
    DbusmenuMenuitem* child = dbusmenu_menuitem_new_with_id(number++);
    if (entry.is_separator) {
      dbusmenu_menuitem_property_set(child, DBUSMENU_MENUITEM_PROP_TYPE, DBUSMENU_CLIENT_TYPES_SEPARATOR);
    } else {
      dbusmenu_menuitem_property_set(child, DBUSMENU_MENUITEM_PROP_LABEL, menu_label(entry.text).c_str());
      dbusmenu_menuitem_property_set_bool(child, DBUSMENU_MENUITEM_PROP_ENABLED, entry.enabled);
      auto node = std::make_unique<MenuNode>();
      node->owner = &item;
      node->id = entry.id;
      node->item = child;
      // The raw node pointer is the handler's data; the node lives in item.nodes as long as the
      // item.
      g_signal_connect(child, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED, G_CALLBACK(on_item_activated), node.get());
      item.nodes.push_back(std::move(node));
    }
    dbusmenu_menuitem_child_append(root, child);
    g_object_unref(child);  // the root holds it
  }
  // The server takes the root and with it every entry.
  item.menu_server = dbusmenu_server_new(kMenuPath);
  dbusmenu_server_set_root(item.menu_server, root);
  g_object_unref(root);  // the server holds it
}

std::expected<void, std::string> check(const TrayConfig& config) {
  const Icon& icon = config.icon;
  // The product is taken in size_t so that width*height*4 cannot overflow int. A 16x16 icon needs
  // exactly 1024 bytes.
  if (icon.width <= 0 || icon.height <= 0 ||
      icon.rgba.size() != static_cast<std::size_t>(icon.width) * static_cast<std::size_t>(icon.height) * 4)
    return std::unexpected(std::string("the tray icon's picture is not RGBA of its size"));
  // Separators need no id. Every other entry needs a non-empty id that is unique among them, since
  // on_menu_event tells entries apart only by id.
  std::vector<std::string_view> ids;
  for (const MenuEntry& entry : config.menu) {
    if (entry.is_separator) continue;
    if (entry.id.empty()) return std::unexpected("the tray menu entry \"" + entry.text + "\" has no id");
    for (const auto id : ids)
      if (id == entry.id) return std::unexpected("the tray menu has two entries with the id " + entry.id);
    ids.push_back(entry.id);
  }
  return {};
}

std::expected<std::vector<MenuItem>, std::string> create_on_main(App::Impl& app, TrayConfig config);

}  // namespace

// Turns a node into the MenuItem handle given to the caller. The handle's node stays valid because
// the item lives for the process.
struct TrayAccess {
  static MenuItem make(MenuNode* node) { return MenuItem(node); }
};

namespace {

std::expected<std::vector<MenuItem>, std::string> create_on_main(App::Impl& app, TrayConfig config) {
  if (auto valid = check(config); !valid) return std::unexpected(valid.error());
  // status_item is set only at the end of a successful creation, so a failed creation can be tried
  // again.
  if (app.status_item != nullptr) return std::unexpected(std::string("the tray icon already exists"));
  if (item_interface() == nullptr) return std::unexpected(std::string("the tray item's interface does not parse"));
  GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(app.gtk_app.get()));
  if (bus == nullptr) return std::unexpected(std::string("no session bus for the tray icon"));

  // Lives until the process ends: the bus, the menu and every handle point into it.
  auto* item = new StatusItem;
  item->app = &app;
  item->config = std::move(config);
  item->bus = G_DBUS_CONNECTION(g_object_ref(bus));
  // The pid keeps the name apart from other processes' items.
  item->bus_name = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-1";
  // Undoes only what has happened so far, judged from object_id, name_owned and menu_server. It
  // then deletes the item along with its nodes.
  auto fail = [&](std::string why) -> std::unexpected<std::string> {
    if (item->object_id != 0) g_dbus_connection_unregister_object(item->bus, item->object_id);
    if (item->name_owned) release_bus_name(item->bus, item->bus_name);
    g_object_unref(item->bus);
    if (item->menu_server != nullptr) g_object_unref(item->menu_server);
    delete item;
    return std::unexpected(std::move(why));
  };

  GError* error = nullptr;
  // The object is exported first and the name is claimed last, so whoever sees the name finds the
  // item and its menu already in place.
  item->object_id = g_dbus_connection_register_object(item->bus, kItemPath, item_interface(), &kItemVtable, item,
                                                      nullptr, &error);
  if (item->object_id == 0) {
    std::string message = error != nullptr ? error->message : "unknown error";
    g_clear_error(&error);
    return fail("cannot export the tray icon: " + message);
  }
  build_menu(*item);
  if (auto claimed = claim_bus_name(item->bus, item->bus_name); !claimed) return fail(claimed.error());
  item->name_owned = true;
  // Watched for the rest of the process, as long as the item lives.
  g_bus_watch_name_on_connection(item->bus, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE, on_watcher_appeared,
                                 on_watcher_vanished, item, nullptr);
  // Published only after every step succeeded; from here, restart's release and reclaim can reach
  // the item.
  app.status_item = item;

  // One handle per non-separator entry, in menu order, matching item.nodes.
  std::vector<MenuItem> handles;
  for (const auto& node : item->nodes) handles.push_back(TrayAccess::make(node.get()));
  return handles;
}

}  // namespace

// Leaves the exported object, the menu and the watcher watch as they are, so reclaiming only has
// to take the name back.
void release_status_item(StatusItem& item) {
  if (!item.name_owned) return;
  release_bus_name(item.bus, item.bus_name);
  item.name_owned = false;
}

void reclaim_status_item(StatusItem& item) {
  if (item.name_owned) return;
  // If the name cannot be had, name_owned stays false and a later call may try again.
  if (!claim_bus_name(item.bus, item.bus_name)) return;
  item.name_owned = true;
  register_with_watcher(item);
}

std::expected<std::vector<MenuItem>, std::string> create_tray(App& app, TrayConfig config) {
  App::Impl* impl = &app.impl();
  std::expected<std::vector<MenuItem>, std::string> created =
      std::unexpected(std::string("the event loop has ended"));
  // On the event-loop thread the lambda runs at once; elsewhere run_on_main waits for it. If the
  // queue is closed, the lambda never runs and the preset error stands.
  run_on_main([&] { created = create_on_main(*impl, std::move(config)); });
  return created;
}

const std::string& MenuItem::id() const { return node_->id; }

std::expected<void, std::string> MenuItem::set_text(std::string_view text) const {
  MenuNode* node = node_;
  // Built on the calling thread. Capturing it by reference works because run_on_main returns only
  // once the task has run or been dropped.
  const std::string label = menu_label(text);
  if (!run_on_main([node, &label] {
        dbusmenu_menuitem_property_set(node->item, DBUSMENU_MENUITEM_PROP_LABEL, label.c_str());
      }))
    return std::unexpected(std::string("the event loop has ended"));
  return {};
}

std::expected<void, std::string> MenuItem::set_enabled(bool enabled) const {
  MenuNode* node = node_;
  // on_item_activated reads this property back, so disabling an entry here also stops its
  // on_menu_event.
  if (!run_on_main([node, enabled] {
        dbusmenu_menuitem_property_set_bool(node->item, DBUSMENU_MENUITEM_PROP_ENABLED, enabled);
      }))
    return std::unexpected(std::string("the event loop has ended"));
  return {};
}

// Converts '&' mnemonics into dbusmenu's underscore form. "&File" gives "_File", "Fish && Chips"
// gives "Fish & Chips", "a_b" gives "a__b", and a trailing '&' stays literal.
std::string menu_label(std::string_view text) {
  std::string label;
  label.reserve(text.size() + 4);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Doubled so that dbusmenu shows an underscore instead of reading it as a mnemonic mark.
    if (c == '_') {
      label += "__";
    } else if (c == '&' && i + 1 < text.size()) {
      // "&&" is a literal "&"; "&" before anything else marks a mnemonic
      // (an underscore cannot carry one and stays literal).
      const char next = text[++i];
      if (next == '&') label += '&';
      else if (next == '_') label += "__";
      else {
        label += '_';
        label += next;
      }
    } else {
      label += c;
    }
  }
  return label;
}

}  // namespace stridewell_shell
