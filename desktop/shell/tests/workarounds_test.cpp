#include "workarounds.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "temp_dir.hpp"

namespace workarounds = stridewell_shell::workarounds;

namespace {

std::optional<std::string> value_in(const std::vector<std::string>& environment, const std::string& name) {
  for (const auto& entry : environment) {
    if (entry.starts_with(name + "=")) return entry.substr(name.size() + 1);
  }
  return std::nullopt;
}

std::optional<std::string> own(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::nullopt : std::optional<std::string>(value);
}

// The settings stay in this process's environment for its life (other
// threads read the environment once the page has loaded, so it may no longer
// change), never reach a started program's, and a value the user chose stays
// as it is throughout.
TEST(Workarounds, SettingsReachTheToolkitOnlyAndTheUsersOwnValueStays) {
  swl_test::ScopedEnv user_jit("JSC_useJIT", "1");
  swl_test::ScopedEnv gl("GDK_GL", std::nullopt);
  swl_test::ScopedEnv dmabuf("WEBKIT_DISABLE_DMABUF_RENDERER", std::nullopt);
  swl_test::ScopedEnv device("WEBKIT_WEB_RENDER_DEVICE_FILE", std::nullopt);
  swl_test::ScopedEnv marker("SWL_WORKAROUNDS_TEST", "kept");

  workarounds::before_toolkit();
  EXPECT_EQ(own("GDK_GL"), "disable");
  EXPECT_EQ(own("WEBKIT_DISABLE_DMABUF_RENDERER"), "1");
  EXPECT_EQ(own("WEBKIT_WEB_RENDER_DEVICE_FILE"), "/dev/null");
  EXPECT_EQ(own("JSC_useJIT"), "1");
  const auto children = workarounds::child_environment();
  for (const char* ours : {"GDK_GL", "WEBKIT_DISABLE_DMABUF_RENDERER", "WEBKIT_WEB_RENDER_DEVICE_FILE"}) {
    EXPECT_EQ(value_in(children, ours), std::nullopt) << ours;
  }
  EXPECT_EQ(value_in(children, "JSC_useJIT"), "1");
  EXPECT_EQ(value_in(children, "SWL_WORKAROUNDS_TEST"), "kept");
  EXPECT_EQ(workarounds::set_by_us(),
            (std::vector<std::string>{"GDK_GL", "WEBKIT_DISABLE_DMABUF_RENDERER", "WEBKIT_WEB_RENDER_DEVICE_FILE"}));
}

}  // namespace
