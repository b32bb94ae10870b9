/*
 * Keeps four fixed name and value pairs, sets each only when it is absent and records which ones
 * it set. Callers can then list exactly those, or strip them from the copy of the environment
 * handed to child programs, while any value the user set passes through untouched. One mutex
 * covers the setting, the flags and the walk over environ.
 */
#include "workarounds.hpp"

#include <glib.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <string_view>

extern char** environ;

namespace stridewell_shell::workarounds {
namespace {

struct Variable {
  const char* name;
  const char* value;
  // True only when this process set the variable itself.
  bool set_by_us = false;
};

Variable gdk_gl{"GDK_GL", "disable"};
Variable dmabuf_renderer{"WEBKIT_DISABLE_DMABUF_RENDERER", "1"};
Variable render_device{"WEBKIT_WEB_RENDER_DEVICE_FILE", "/dev/null"};
Variable no_jit{"JSC_useJIT", "0"};

// Both set_by_us() and child_environment() walk this same list.
const std::array<Variable*, 4> kAll = {&gdk_gl, &dmabuf_renderer, &render_device, &no_jit};

// Guards `set_by_us` and the environment while it changes or is copied.
std::mutex mutex;

void set(Variable& v) {
  if (g_getenv(v.name) != nullptr) return;
  // With overwrite FALSE, a value set in between is still kept. A failed set leaves the flag
  // false.
  v.set_by_us = g_setenv(v.name, v.value, FALSE) != FALSE;
}

}  // namespace

void before_toolkit() {
  const std::lock_guard lock(mutex);
  for (Variable* v : kAll) set(*v);
}

std::vector<std::string> set_by_us() {
  const std::lock_guard lock(mutex);
  std::vector<std::string> names;
  for (const Variable* v : kAll)
    if (v->set_by_us) names.emplace_back(v->name);
  return names;
}

std::vector<std::string> child_environment(std::initializer_list<std::string_view> also) {
  const std::lock_guard lock(mutex);
  std::vector<std::string> out;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const auto named = [&](std::string_view name) {
      // The name must be followed directly by '=', so "JSC_useJIT2=1" isn't taken for JSC_useJIT.
      return text.size() > name.size() && text.starts_with(name) && text[name.size()] == '=';
    };
    bool left_out = std::any_of(also.begin(), also.end(), named);
    // A workaround variable the user had set already has a false flag and is passed on.
    for (const Variable* v : kAll) left_out = left_out || (v->set_by_us && named(v->name));
    if (!left_out) out.emplace_back(text);
  }
  return out;
}

}  // namespace stridewell_shell::workarounds
