#include "workarounds.hpp"

#include <glib.h>

namespace stridewell_shell::workarounds {
namespace {

struct Variable {
  const char* name;
  const char* value;
  bool set_by_us = false;
};

Variable gdk_gl{"GDK_GL", "disable"};
Variable dmabuf_renderer{"WEBKIT_DISABLE_DMABUF_RENDERER", "1"};

void set(Variable& v) {
  if (g_getenv(v.name) != nullptr) return;
  v.set_by_us = g_setenv(v.name, v.value, FALSE) != FALSE;
}

void take_back(Variable& v) {
  if (!v.set_by_us) return;
  g_unsetenv(v.name);
  v.set_by_us = false;
}

}  // namespace

void before_toolkit() {
  set(gdk_gl);
  set(dmabuf_renderer);
}

void after_toolkit() { take_back(gdk_gl); }

void after_first_page() { take_back(dmabuf_renderer); }

}  // namespace stridewell_shell::workarounds
