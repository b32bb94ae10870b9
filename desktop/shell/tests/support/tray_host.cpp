/*
 * Stands in for a desktop tray in tests: a StatusNotifierWatcher served on a thread of its own,
 * and a host's view of one registered item over the session bus. Watcher::start spawns that
 * thread, which makes its own main context and connection, exports the watcher object, subscribes
 * to NameOwnerChanged and claims the watcher's name before it reports back and runs its loop until
 * stop() quits it. The watcher thread and the caller share a State whose mutex guards the item
 * list and counters, and whose condition variable wakes the wait_for_* calls. Item calls go
 * through one process-wide host connection, each a synchronous call that fails after
 * kCallTimeoutMs. Menus are read with dbusmenu's GetLayout and clicked with its Event method.
 */
#include "tray_host.hpp"

#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <gio/gio.h>

namespace swl_tray_test {

namespace {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";
// Every synchronous host call waits at most 10000 ms (10 s) for its reply before it returns an
// error.
constexpr int kCallTimeoutMs = 10000;

// The watcher interface that is exported. Only RegisterStatusNotifierItem changes state;
// RegisterStatusNotifierHost gets an empty reply and is not recorded.
constexpr const char* kWatcherXml = R"xml(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg name="service" type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg name="service" type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)xml";

// Takes over `error` and frees it, so the caller must not touch its GError again; a null error
// yields "unknown error".
std::string error_text(GError* error) {
  std::string text = error != nullptr ? error->message : "unknown error";
  g_clear_error(&error);
  return text;
}

// The deleter lets a VariantPtr release its reply on every return path.
struct VariantUnref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

// A connection of the host's own, separate from the program's, as a real
// host's would be. Made once per process and kept.
std::expected<GDBusConnection*, std::string> host_bus() {
  // The first caller connects and later callers get the same connection, which is never closed. If
  // connecting fails, bus stays null and the next call tries again.
  static std::mutex mutex;
  static GDBusConnection* bus = nullptr;
  std::lock_guard lock(mutex);
  if (bus != nullptr) return bus;
  GError* error = nullptr;
  // The address is resolved and a fresh connection opened rather than taking the process's shared
  // one. The bus flag makes it register and get a unique name of its own.
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (address == nullptr) return std::unexpected("no session bus: " + error_text(error));
  bus = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  g_free(address);
  if (bus == nullptr) return std::unexpected("cannot connect to the session bus: " + error_text(error));
  return bus;
}

std::expected<VariantPtr, std::string> call(const std::string& bus_name, const std::string& path,
                                            const char* interface, const char* method, GVariant* arguments,
                                            const char* reply_type) {
  auto bus = host_bus();
  if (!bus) {
    // A floating argument would otherwise leak, since it never reaches GIO. Sinking it and then
    // unreffing frees it.
    if (arguments != nullptr) g_variant_unref(g_variant_ref_sink(arguments));
    return std::unexpected(bus.error());
  }
  GError* error = nullptr;
  // GIO checks the reply against reply_type and turns a mismatch into an error; a null reply_type
  // accepts any reply.
  GVariant* reply = g_dbus_connection_call_sync(*bus, bus_name.c_str(), path.c_str(), interface, method, arguments,
                                                reply_type != nullptr ? G_VARIANT_TYPE(reply_type) : nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
  // The method name leads the message, e.g. "Get: " followed by GIO's text, so a test's failure
  // shows which call broke.
  if (reply == nullptr) return std::unexpected(std::string(method) + ": " + error_text(error));
  return VariantPtr(reply);
}

std::expected<VariantPtr, std::string> get_property(const std::string& bus_name, const std::string& path,
                                                    const char* interface, std::string_view property) {
  // Properties.Get wraps the value in "(v)". Unpacking it hands back a new reference to the inner
  // value, which the returned VariantPtr then owns.
  auto reply = call(bus_name, path, "org.freedesktop.DBus.Properties", "Get",
                    g_variant_new("(ss)", interface, std::string(property).c_str()), "(v)");
  if (!reply) return std::unexpected(reply.error());
  GVariant* value = nullptr;
  g_variant_get(reply->get(), "(v)", &value);
  return VariantPtr(value);
}

}  // namespace

// Example: entry 3, id "open", shown "Open", enabled, type "standard" prints as
// "3\topen\tOpen\tenabled\tstandard\n". An empty list gives "".
std::string printed(const std::vector<MenuEntry>& entries) {
  std::string text;
  for (const auto& e : entries)
    text += std::to_string(e.number) + "\t" + e.id + "\t" + e.shown + "\t" + (e.enabled ? "enabled" : "disabled") +
            "\t" + e.type + "\n";
  return text;
}

// An underscore appends the character after it and skips that character. So "_Quit" gives "Quit",
// "a__b" gives "a_b", and a trailing lone "_" adds nothing.
std::string shown_label(std::string_view label) {
  std::string shown;
  for (std::size_t i = 0; i < label.size(); ++i) {
    if (label[i] == '_') {
      if (i + 1 < label.size()) shown += label[++i];
    } else {
      shown += label[i];
    }
  }
  return shown;
}

// ---- the watcher --------------------------------------------------------------------

struct Watcher::State {
  // The mutex guards items, registrations and callback. `changed` is notified after every add and
  // drop so the wait_for_* predicates are checked again.
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<std::string> items;
  // Counts every accepted registration, repeats included. stop() clears items but leaves this
  // count as it is.
  int registrations = 0;
  std::function<void(const std::string&)> callback;

  // Owned by the watcher's thread while it runs.
  GMainContext* context = nullptr;
  // Set and cleared only on the watcher thread. stop() reads loop and context once running is
  // true, after start has seen setup succeed.
  GMainLoop* loop = nullptr;
  GDBusConnection* bus = nullptr;
  guint object_id = 0;
  guint owner_subscription = 0;
  std::thread thread;
  bool running = false;

  // Runs on the watcher thread. A repeated item raises the count but is listed once. The callback
  // is copied under the lock and called after it is released, so it may call items() or
  // registrations() without deadlocking.
  void add(const std::string& item) {
    std::function<void(const std::string&)> notify;
    {
      std::lock_guard lock(mutex);
      ++registrations;
      if (std::find(items.begin(), items.end(), item) == items.end()) items.push_back(item);
      notify = callback;
    }
    changed.notify_all();
    if (notify) notify(item);
  }

  // Drops every item whose bus name has gone.
  std::vector<std::string> drop(const std::string& bus_name) {
    std::vector<std::string> dropped;
    {
      std::lock_guard lock(mutex);
      std::erase_if(items, [&](const std::string& item) {
        // The item matches only when its text before the first '/' is exactly bus_name. For bus
        // ":1.42", ":1.42/StatusNotifierItem" has its slash at 5, equal to the name's size, and is
        // dropped. ":1.420/StatusNotifierItem" has its slash at 6 and is kept.
        const bool gone = item.compare(0, item.find('/'), bus_name) == 0 && item.find('/') == bus_name.size();
        if (gone) dropped.push_back(item);
        return gone;
      });
    }
    // Waiters are woken even when nothing was dropped; their predicates decide.
    changed.notify_all();
    return dropped;
  }
};

namespace {

GDBusInterfaceInfo* watcher_interface() {
  // Parsed once on first use and kept for the process. Index 0 is the only interface in
  // kWatcherXml.
  static GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
  return info->interfaces[0];
}

void watcher_method(GDBusConnection* bus, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                    GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
  // `data` is the State handed to g_dbus_connection_register_object in start().
  auto& state = *static_cast<Watcher::State*>(data);
  const gchar* service = nullptr;
  // Both declared methods take one string, so the same unpacking serves either. "&s" borrows from
  // `parameters`, which outlives this call.
  g_variant_get(parameters, "(&s)", &service);
  if (std::string_view(method) == "RegisterStatusNotifierItem") {
    // A bus name registers its item at the usual path; an object path
    // registers the item of the calling connection at that path.
    const std::string item = service[0] == '/' ? std::string(sender) + service
                                               : std::string(service) + "/StatusNotifierItem";
    // The reply is queued before add() runs the callback, so a slow callback does not hold back
    // the registering caller's answer.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    state.add(item);
    g_dbus_connection_emit_signal(bus, nullptr, kWatcherPath, kWatcherName, "StatusNotifierItemRegistered",
                                  g_variant_new("(s)", item.c_str()), nullptr);
    return;
  }
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* watcher_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                           gpointer data) {
  auto& state = *static_cast<Watcher::State*>(data);
  const std::string_view property = name;
  // The host is always reported as registered, with protocol version 0. Every other property name
  // gets the item list, in registration order.
  if (property == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
  if (property == "ProtocolVersion") return g_variant_new_int32(0);
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("as"));
  std::lock_guard lock(state.mutex);
  for (const auto& item : state.items) g_variant_builder_add(&list, "s", item.c_str());
  return g_variant_builder_end(&list);
}

// There is no setter, since every property is read-only.
const GDBusInterfaceVTable kWatcherVtable{watcher_method, watcher_property, nullptr, {}};

// Called on the watcher thread for every NameOwnerChanged, whatever the name. Only a vanished
// owner (empty new owner) acts: its items are dropped and StatusNotifierItemUnregistered is
// emitted for each. When a connection closes, its unique name goes this way, taking items
// registered by object path with it.
void on_owner_changed(GDBusConnection* bus, const gchar*, const gchar*, const gchar*, const gchar*,
                      GVariant* parameters, gpointer data) {
  auto& state = *static_cast<Watcher::State*>(data);
  const gchar* name = nullptr;
  const gchar* old_owner = nullptr;
  const gchar* new_owner = nullptr;
  g_variant_get(parameters, "(&s&s&s)", &name, &old_owner, &new_owner);
  if (*new_owner != '\0') return;
  for (const auto& item : state.drop(name))
    g_dbus_connection_emit_signal(bus, nullptr, kWatcherPath, kWatcherName, "StatusNotifierItemUnregistered",
                                  g_variant_new("(s)", item.c_str()), nullptr);
}

}  // namespace

// State is held by shared_ptr so the thread and the handlers can keep a State& while the Watcher
// lives.
Watcher::Watcher() : state_(std::make_shared<State>()) {}

// stop() joins the thread before State is freed, so no handler runs on a freed State.
Watcher::~Watcher() { stop(); }

std::expected<void, std::string> Watcher::start() {
  // A second start while running succeeds without doing anything.
  if (state_->running) return {};
  State& s = *state_;
  // The thread reports its setup result through this promise, and start blocks on the future. The
  // thread touches `started` only up to set_value, so its reference into this stack frame stays
  // valid.
  std::promise<std::expected<void, std::string>> started;
  auto ready = started.get_future();
  s.thread = std::thread([&s, &started] {
    s.context = g_main_context_new();
    // Pushing the context as thread default before connecting makes the connection's method,
    // property and signal callbacks dispatch in this loop on this thread.
    g_main_context_push_thread_default(s.context);
    s.loop = g_main_loop_new(s.context, FALSE);
    // Undoes the loop and context in reverse order of creation, then reports the reason to
    // start().
    auto fail = [&](std::string why) {
      g_main_loop_unref(s.loop);
      s.loop = nullptr;
      g_main_context_pop_thread_default(s.context);
      g_main_context_unref(s.context);
      s.context = nullptr;
      started.set_value(std::unexpected(std::move(why)));
    };
    GError* error = nullptr;
    // The watcher has its own connection, apart from host_bus's. Closing it therefore ends the
    // name ownership without touching the host side.
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (address == nullptr) return fail("no session bus: " + error_text(error));
    s.bus = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(address);
    if (s.bus == nullptr) return fail("cannot connect to the session bus: " + error_text(error));
    s.object_id = g_dbus_connection_register_object(s.bus, kWatcherPath, watcher_interface(), &kWatcherVtable, &s,
                                                    nullptr, &error);
    if (s.object_id == 0) {
      g_object_unref(s.bus);
      s.bus = nullptr;
      return fail("cannot export the watcher: " + error_text(error));
    }
    // A null arg0 subscribes to owner changes of every name, which on_owner_changed filters.
    s.owner_subscription = g_dbus_connection_signal_subscribe(
        s.bus, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus", nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, on_owner_changed, &s, nullptr);
    // Any reply other than 1, or no reply at all, ends start() with an error after the connection
    // is closed.
    GVariant* owned = g_dbus_connection_call_sync(
        s.bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", kWatcherName, 0x4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    guint32 reply = 0;
    if (owned != nullptr) {
      g_variant_get(owned, "(u)", &reply);
      g_variant_unref(owned);
    }
    if (reply != 1) {
      g_dbus_connection_close_sync(s.bus, nullptr, nullptr);
      g_object_unref(s.bus);
      s.bus = nullptr;
      return fail(owned == nullptr ? "cannot own the watcher's name: " + error_text(error)
                                   : std::string("another watcher owns the name"));
    }
    // Success is reported before the loop runs. Calls that arrive in between wait in the context
    // and are dispatched once it runs.
    started.set_value({});
    g_main_loop_run(s.loop);
    // Reached only after stop() quits the loop. Teardown runs on this thread in reverse order of
    // setup.
    g_dbus_connection_signal_unsubscribe(s.bus, s.owner_subscription);
    g_dbus_connection_unregister_object(s.bus, s.object_id);
    // Closing the connection gives the name up; items stay with their owners.
    g_dbus_connection_close_sync(s.bus, nullptr, nullptr);
    g_object_unref(s.bus);
    s.bus = nullptr;
    g_main_loop_unref(s.loop);
    s.loop = nullptr;
    g_main_context_pop_thread_default(s.context);
    g_main_context_unref(s.context);
    s.context = nullptr;
  });
  // On failure the thread has already finished its fail path, so the join returns at once.
  auto outcome = ready.get();
  if (!outcome) {
    s.thread.join();
    return outcome;
  }
  // running is set only after setup succeeded, so stop() never posts into a null context.
  s.running = true;
  return {};
}

void Watcher::stop() {
  State& s = *state_;
  if (!s.running) return;
  // The quit is posted into the watcher's context so it runs on that thread. The join then waits
  // for the teardown to finish.
  GMainLoop* loop = s.loop;
  g_main_context_invoke(s.context, [](gpointer l) -> gboolean {
    g_main_loop_quit(static_cast<GMainLoop*>(l));
    return G_SOURCE_REMOVE;
  }, loop);
  s.thread.join();
  s.running = false;
  // A stopped watcher lists no items, while registrations() keeps its count. Calling stop() when
  // not running does nothing.
  std::lock_guard lock(s.mutex);
  s.items.clear();
}

std::vector<std::string> Watcher::items() const {
  std::lock_guard lock(state_->mutex);
  return state_->items;
}

int Watcher::registrations() const {
  std::lock_guard lock(state_->mutex);
  return state_->registrations;
}

bool Watcher::wait_for_registrations(int count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mutex);
  // The predicate is checked under the lock on every wake. The call returns false if `limit`
  // passes first; a count already reached returns true at once.
  return state_->changed.wait_for(lock, limit, [&] { return state_->registrations >= count; });
}

bool Watcher::wait_for_items(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mutex);
  // This needs exact equality, so a list that has grown past `count` keeps the caller waiting
  // until items drop or time runs out.
  return state_->changed.wait_for(lock, limit, [&] { return state_->items.size() == count; });
}

void Watcher::on_registered(std::function<void(const std::string& item)> callback) {
  std::lock_guard lock(state_->mutex);
  // add() works on its own copy of the callback, so a replacement takes effect from the next
  // registration.
  state_->callback = std::move(callback);
}

// ---- one item -------------------------------------------------------------------------

Item::Item(std::string address, std::vector<std::string> names)
    : address_(std::move(address)), names_(std::move(names)) {
  // ":1.5/StatusNotifierItem" splits into bus ":1.5" and path "/StatusNotifierItem". With no
  // slash, the whole address is the bus name and the usual path is used.
  const auto slash = address_.find('/');
  bus_name_ = address_.substr(0, slash);
  path_ = slash == std::string::npos ? "/StatusNotifierItem" : address_.substr(slash);
}

std::expected<std::vector<std::string>, std::string> Item::listed() {
  // Asks whichever connection owns the watcher name, not necessarily a Watcher in this process.
  auto value = get_property(kWatcherName, kWatcherPath, kWatcherName, "RegisteredStatusNotifierItems");
  if (!value) return std::unexpected(value.error());
  std::vector<std::string> items;
  GVariantIter iter;
  g_variant_iter_init(&iter, value->get());
  const gchar* item = nullptr;
  while (g_variant_iter_next(&iter, "&s", &item)) items.emplace_back(item);
  return items;
}

// Polls every 10 ms, retrying on errors and on any count other than one. At least one attempt is
// made even with a zero limit, and at the deadline the last reason is returned, e.g. "2 items are
// registered".
std::expected<Item, std::string> Item::only(std::chrono::milliseconds limit, std::vector<std::string> names) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string last = "no answer";
  for (;;) {
    auto items = listed();
    if (items && items->size() == 1) return Item(items->front(), std::move(names));
    last = items ? std::to_string(items->size()) + " items are registered" : items.error();
    if (std::chrono::steady_clock::now() >= deadline) return std::unexpected(last);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::expected<std::uint32_t, std::string> Item::pid() const {
  // The bus daemon answers with the process of whatever connection owns bus_name_.
  auto reply = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                    "GetConnectionUnixProcessID", g_variant_new("(s)", bus_name_.c_str()), "(u)");
  if (!reply) return std::unexpected(reply.error());
  guint32 pid = 0;
  g_variant_get(reply->get(), "(u)", &pid);
  return pid;
}

std::expected<std::string, std::string> Item::text(std::string_view property) const {
  auto value = get_property(bus_name_, path_, kItemInterface, property);
  if (!value) return std::unexpected(value.error());
  // Object paths count as text, so text("Menu") can read the menu's path.
  if (!g_variant_is_of_type(value->get(), G_VARIANT_TYPE_STRING) &&
      !g_variant_is_of_type(value->get(), G_VARIANT_TYPE_OBJECT_PATH))
    return std::unexpected(std::string(property) + " is not text");
  return std::string(g_variant_get_string(value->get(), nullptr));
}

std::expected<bool, std::string> Item::flag(std::string_view property) const {
  auto value = get_property(bus_name_, path_, kItemInterface, property);
  if (!value) return std::unexpected(value.error());
  if (!g_variant_is_of_type(value->get(), G_VARIANT_TYPE_BOOLEAN))
    return std::unexpected(std::string(property) + " is not a boolean");
  return g_variant_get_boolean(value->get()) != FALSE;
}

namespace {

std::vector<Pixmap> pixmaps_of(GVariant* list) {
  std::vector<Pixmap> pictures;
  GVariantIter iter;
  g_variant_iter_init(&iter, list);
  gint32 width = 0;
  gint32 height = 0;
  GVariant* bytes = nullptr;
  // "@ay" gives a new reference to each picture's bytes, released on every turn. Element size 1
  // reads them raw into the string.
  while (g_variant_iter_next(&iter, "(ii@ay)", &width, &height, &bytes)) {
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_variant_get_fixed_array(bytes, &size, 1));
    pictures.push_back(Pixmap{width, height, std::string(data, size)});
    g_variant_unref(bytes);
  }
  return pictures;
}

}  // namespace

std::expected<std::vector<Pixmap>, std::string> Item::pixmaps(std::string_view property) const {
  auto value = get_property(bus_name_, path_, kItemInterface, property);
  if (!value) return std::unexpected(value.error());
  if (!g_variant_is_of_type(value->get(), G_VARIANT_TYPE("a(iiay)")))
    return std::unexpected(std::string(property) + " is not a list of pictures");
  return pixmaps_of(value->get());
}

std::expected<std::string, std::string> Item::tooltip_title() const {
  auto value = get_property(bus_name_, path_, kItemInterface, "ToolTip");
  if (!value) return std::unexpected(value.error());
  // Child 2 of the tuple is the first of the two trailing strings, which is read as the title.
  if (!g_variant_is_of_type(value->get(), G_VARIANT_TYPE("(sa(iiay)ss)")))
    return std::unexpected(std::string("ToolTip is not (sa(iiay)ss)"));
  const gchar* title = nullptr;
  g_variant_get_child(value->get(), 2, "&s", &title);
  return std::string(title);
}

std::expected<std::string, std::string> Item::printed(std::string_view property) const {
  auto value = get_property(bus_name_, path_, kItemInterface, property);
  if (!value) return std::unexpected(value.error());
  // TRUE adds type annotations where the text form alone would be ambiguous.
  gchar* text = g_variant_print(value->get(), TRUE);
  std::string printed = text;
  g_free(text);
  return printed;
}

// GetLayout is asked from the root (parent 0) at full depth (-1), with an empty name list, which
// asks for all properties. The reply (revision, (id, properties, children)) is walked only at the
// top level; nested children are ignored. Properties that are absent or of the wrong type keep
// MenuEntry's defaults.
std::expected<std::vector<MenuEntry>, std::string> Item::layout() const {
  auto menu = text("Menu");
  if (!menu) return std::unexpected(menu.error());
  // The floating empty string array is consumed by "@as" in g_variant_new.
  GVariant* names = g_variant_new_strv(nullptr, 0);
  auto reply = call(bus_name_, *menu, kMenuInterface, "GetLayout", g_variant_new("(ii@as)", 0, -1, names),
                    "(u(ia{sv}av))");
  if (!reply) return std::unexpected(reply.error());
  std::vector<MenuEntry> entries;
  VariantPtr root(g_variant_get_child_value(reply->get(), 1));
  VariantPtr children(g_variant_get_child_value(root.get(), 2));
  GVariantIter iter;
  g_variant_iter_init(&iter, children.get());
  GVariant* boxed = nullptr;
  while (g_variant_iter_next(&iter, "v", &boxed)) {
    VariantPtr child(boxed);
    MenuEntry entry;
    GVariant* properties = nullptr;
    g_variant_get_child(child.get(), 0, "i", &entry.number);
    properties = g_variant_get_child_value(child.get(), 1);
    VariantPtr owned(properties);
    GVariantIter props;
    g_variant_iter_init(&props, properties);
    const gchar* key = nullptr;
    GVariant* value = nullptr;
    // Every property name is recorded in the order sent, unrecognised ones included.
    while (g_variant_iter_next(&props, "{&sv}", &key, &value)) {
      VariantPtr held(value);
      const std::string_view name = key;
      entry.properties.emplace_back(name);
      if (name == "label" && g_variant_is_of_type(value, G_VARIANT_TYPE_STRING))
        entry.label = g_variant_get_string(value, nullptr);
      else if (name == "type" && g_variant_is_of_type(value, G_VARIANT_TYPE_STRING))
        entry.type = g_variant_get_string(value, nullptr);
      else if (name == "enabled" && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN))
        entry.enabled = g_variant_get_boolean(value) != FALSE;
      else if (name == "visible" && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN))
        entry.visible = g_variant_get_boolean(value) != FALSE;
    }
    entry.shown = shown_label(entry.label);
    // Position counts every top-level child, separators included. So with kMenuNames the second
    // entry gets "" and any entry past the sixth gets an empty id.
    if (entries.size() < names_.size()) entry.id = names_[entries.size()];
    entries.push_back(std::move(entry));
  }
  return entries;
}

// The menu path is fetched afresh, then Event is sent with int32 0 as data and timestamp 0. The
// reply's type is not checked.
std::expected<void, std::string> Item::click_number(int number) const {
  auto menu = text("Menu");
  if (!menu) return std::unexpected(menu.error());
  auto reply = call(bus_name_, *menu, kMenuInterface, "Event",
                    g_variant_new("(isvu)", number, "clicked", g_variant_new_int32(0), 0u), nullptr);
  if (!reply) return std::unexpected(reply.error());
  return {};
}

// The layout is read again on each call, so the number clicked is the one the entry has now. The
// first entry whose id matches wins.
std::expected<void, std::string> Item::click(std::string_view id) const {
  auto entries = layout();
  if (!entries) return std::unexpected(entries.error());
  for (const auto& entry : *entries)
    if (entry.id == id) return click_number(entry.number);
  return std::unexpected("no menu entry " + std::string(id));
}

namespace {

std::expected<void, std::string> point_call(const Item& item, const std::string& path, const char* method, int x,
                                            int y) {
  // The coordinates go out exactly as given; the item decides what they mean.
  auto reply = call(item.bus_name(), path, kItemInterface, method, g_variant_new("(ii)", x, y), nullptr);
  if (!reply) return std::unexpected(reply.error());
  return {};
}

}  // namespace

std::expected<void, std::string> Item::activate(int x, int y) const { return point_call(*this, path_, "Activate", x, y); }

std::expected<void, std::string> Item::secondary_activate(int x, int y) const {
  return point_call(*this, path_, "SecondaryActivate", x, y);
}

std::expected<void, std::string> Item::context_menu(int x, int y) const {
  return point_call(*this, path_, "ContextMenu", x, y);
}

// Polls the layout every 10 ms, and a failed read counts as not yet. With `enabled` empty, any
// state matches. At least one check is made before the deadline turns the result to false.
bool Item::wait_for_entry(std::string_view id, std::string_view shown, std::optional<bool> enabled,
                          std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (auto entries = layout()) {
      for (const auto& entry : *entries)
        if (entry.id == id && entry.shown == shown && (!enabled || entry.enabled == *enabled)) return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace swl_tray_test
