#pragma once
// Owning and giving up well-known names on a D-Bus connection, at once (the
// calls wait for the bus's answer).

#include <expected>
#include <string>

#include <gio/gio.h>

namespace stridewell_shell {

// Takes `name` unless another connection owns it (no queueing).
std::expected<void, std::string> claim_bus_name(GDBusConnection* bus, const std::string& name);

// Gives `name` up; errors are ignored (the name is then not ours anyway).
void release_bus_name(GDBusConnection* bus, const std::string& name);

}  // namespace stridewell_shell
