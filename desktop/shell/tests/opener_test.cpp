#include "stridewell_shell/opener.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "temp_dir.hpp"
#include "workarounds.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A desktop of our own: one handler, the default for the scheme "swl-test",
// that records the address it was given and then runs until released. GLib
// reads the XDG folders once per process, so they are set before any test.
class Opener : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new swl_test::TempDir;
    const fs::path& d = dir_->path();
    const fs::path handler = d / "handler.sh";
    swl_test::write(handler,
                    "#!/bin/sh\n"
                    "env > '" + (d / "env").string() + "'\n"
                    "printf '%s' \"$1\" > '" + (d / "seen.tmp").string() + "'\n"
                    "mv '" + (d / "seen.tmp").string() + "' '" + (d / "seen").string() + "'\n"
                    "i=0\n"
                    "while [ ! -e '" + (d / "release").string() + "' ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done\n"
                    "touch '" + (d / "done").string() + "'\n");
    fs::permissions(handler, fs::perms::owner_all);
    swl_test::write(d / "data/applications/swl-test-handler.desktop",
                    "[Desktop Entry]\n"
                    "Type=Application\n"
                    "Name=Test handler\n"
                    "Exec=" + handler.string() + " %u\n"
                    "MimeType=x-scheme-handler/swl-test;\n");
    swl_test::write(d / "config/mimeapps.list",
                    "[Default Applications]\n"
                    "x-scheme-handler/swl-test=swl-test-handler.desktop\n");
    fs::create_directories(d / "none");
    ::setenv("XDG_DATA_HOME", (d / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (d / "config").c_str(), 1);
    ::setenv("XDG_DATA_DIRS", (d / "none").c_str(), 1);
    ::setenv("XDG_CONFIG_DIRS", (d / "none").c_str(), 1);
    ::unsetenv("XDG_CURRENT_DESKTOP");
  }
  static void TearDownTestSuite() {
    // Lets a handler that was started end before its folder goes.
    const fs::path& d = dir_->path();
    swl_test::write(d / "release", "");
    if (fs::exists(d / "seen"))
      for (int i = 0; i < 600 && !fs::exists(d / "done"); ++i) std::this_thread::sleep_for(100ms);
    delete dir_;
  }
  static swl_test::TempDir* dir_;
};

swl_test::TempDir* Opener::dir_ = nullptr;

TEST_F(Opener, starts_the_default_handler_with_the_address_and_does_not_wait_for_it) {
  const fs::path& d = dir_->path();
  // The toolkit settings the shell makes for itself stay in this process,
  // but the handler (a browser) doesn't inherit them.
  swl_test::ScopedEnv dmabuf("WEBKIT_DISABLE_DMABUF_RENDERER", std::nullopt);
  swl_test::ScopedEnv marker("SWL_OPENER_TEST", "kept");
  // Nor the AppImage runtime's mode: a browser that is an AppImage would
  // unpack itself instead of mounting.
  swl_test::ScopedEnv mode("APPIMAGE_EXTRACT_AND_RUN", "1");
  stridewell_shell::workarounds::before_toolkit();
  ASSERT_NE(std::getenv("WEBKIT_DISABLE_DMABUF_RENDERER"), nullptr);
  const std::string address = "swl-test://sync.example/delete?a=1&b=two%20words";
  auto opened = std::async(std::launch::async, [&] { return stridewell_shell::open_url(address); });
  // The handler runs until released, so an opener that waited would not answer.
  ASSERT_EQ(opened.wait_for(60s), std::future_status::ready);
  const auto result = opened.get();
  ASSERT_TRUE(result.has_value()) << result.error();
  for (int i = 0; i < 600 && !fs::exists(d / "seen"); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(swl_test::read(d / "seen"), address);
  EXPECT_FALSE(fs::exists(d / "release"));
  const std::string env = swl_test::read(d / "env").value_or("");
  EXPECT_NE(env.find("SWL_OPENER_TEST=kept\n"), std::string::npos) << env;
  EXPECT_EQ(env.find("WEBKIT_DISABLE_DMABUF_RENDERER="), std::string::npos) << env;
  EXPECT_EQ(env.find("APPIMAGE_EXTRACT_AND_RUN="), std::string::npos) << env;
}

TEST_F(Opener, an_address_nothing_handles_is_an_error_that_says_so) {
  struct Case {
    std::string address;
    std::string error;
  };
  const Case cases[] = {
      {"swl-unhandled://x", "no program is set to open swl-unhandled addresses"},
      {"not an address", "\"not an address\" isn't an address"},
      {std::string("swl-test://a\0b", 14), "the address holds a NUL byte"},
  };
  for (const auto& c : cases) {
    const auto result = stridewell_shell::open_url(c.address);
    ASSERT_FALSE(result.has_value()) << c.address;
    EXPECT_EQ(result.error(), c.error);
  }
  EXPECT_FALSE(fs::exists(dir_->path() / "seen"));
}

}  // namespace
