#include "stridewell_shell/opener.hpp"

#include <memory>

#include <gio/gio.h>

#include "stridewell_shell/process.hpp"

namespace stridewell_shell {
namespace {

struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};

struct GErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
struct GFree {
  void operator()(gpointer p) const { g_free(p); }
};

// GIO says only "Operation not supported" when nothing handles the address.
std::string no_handler(const std::string& uri) {
  const std::unique_ptr<char, GFree> scheme(g_uri_parse_scheme(uri.c_str()));
  if (!scheme) return "\"" + uri + "\" isn't an address";
  return "no program is set to open " + std::string(scheme.get()) + " addresses";
}

}  // namespace

std::expected<void, std::string> open_url(std::string_view address) {
  // The address goes to GIO as a C string, which would end at a NUL byte.
  if (address.find('\0') != std::string_view::npos) return std::unexpected(std::string("the address holds a NUL byte"));
  const std::string uri(address);
  GError* raw = nullptr;
  // The handler gets this process's environment without what is withheld
  // from the player's programs. GIO starts it detached (a double fork, or a
  // D-Bus activation that is not waited for), so no finished child is left
  // behind.
  const std::unique_ptr<GAppLaunchContext, GObjectUnref> context(g_app_launch_context_new());
  for (const auto& name : process::withheld_from_players_programs())
    g_app_launch_context_unsetenv(context.get(), name.c_str());
  const gboolean started = g_app_info_launch_default_for_uri(uri.c_str(), context.get(), &raw);
  const std::unique_ptr<GError, GErrorFree> error(raw);
  if (started) return {};
  if (!error || g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_NOT_SUPPORTED)) return std::unexpected(no_handler(uri));
  return std::unexpected(std::string(error->message));
}

}  // namespace stridewell_shell
