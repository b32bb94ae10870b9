/*
 * Sends RequestName and ReleaseName to the bus daemon and blocks until it answers.
 */
#include "bus_names.hpp"

namespace stridewell_shell {
namespace {

constexpr const char* kBus = "org.freedesktop.DBus";
constexpr const char* kBusPath = "/org/freedesktop/DBus";
// The D-Bus DO_NOT_QUEUE flag: the request fails immediately instead of waiting in line behind the
// current owner.
constexpr guint32 kDoNotQueue = 0x4;
// D-Bus RequestName replies: 1 means this connection became the primary owner, and 4 means it
// already owned the name.
constexpr guint32 kPrimaryOwner = 1;
constexpr guint32 kAlreadyOwner = 4;

}  // namespace

std::expected<void, std::string> claim_bus_name(GDBusConnection* bus, const std::string& name) {
  GError* error = nullptr;
  GVariant* answer = g_dbus_connection_call_sync(bus, kBus, kBusPath, kBus, "RequestName",
                                                 g_variant_new("(su)", name.c_str(), kDoNotQueue),
                                                 G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  if (answer == nullptr) {
    std::string message = error != nullptr ? error->message : "unknown error";
    g_clear_error(&error);
    return std::unexpected("cannot claim " + name + " on the session bus: " + message);
  }
  guint32 reply = 0;
  g_variant_get(answer, "(u)", &reply);
  g_variant_unref(answer);
  // Any other reply means another connection holds the name.
  if (reply != kPrimaryOwner && reply != kAlreadyOwner) return std::unexpected(name + " is taken on the session bus");
  return {};
}

void release_bus_name(GDBusConnection* bus, const std::string& name) {
  GVariant* answer = g_dbus_connection_call_sync(bus, kBus, kBusPath, kBus, "ReleaseName",
                                                 g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(u)"),
                                                 G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  // No GError is requested, so a failed release leaves nothing behind to free.
  if (answer != nullptr) g_variant_unref(answer);
}

}  // namespace stridewell_shell
