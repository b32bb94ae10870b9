#include "stridewell_shell/autostart.hpp"

#include <gtest/gtest.h>

#include "temp_dir.hpp"

namespace {

namespace autostart = stridewell_shell::autostart;

TEST(Autostart, EnableWritesAHiddenLoginEntryAndDisableRemovesIt) {
  swl_test::TempDir home;
  const autostart::Entry entry{"Stridewell", "/opt/stridewell/stridewell", home.path()};
  EXPECT_FALSE(autostart::is_enabled(entry));
  EXPECT_TRUE(autostart::disable(entry).has_value());  // nothing to remove is no error

  ASSERT_TRUE(autostart::enable(entry).has_value());
  EXPECT_TRUE(autostart::is_enabled(entry));
  EXPECT_EQ(autostart::entry_path(entry), home / ".config/autostart/Stridewell.desktop");
  EXPECT_EQ(swl_test::read(home / ".config/autostart/Stridewell.desktop").value(),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Version=1.0\n"
            "Name=Stridewell\n"
            "Comment=Stridewell startup script\n"
            "Exec=/opt/stridewell/stridewell --hidden\n"
            "StartupNotify=false\n"
            "Terminal=false\n");

  ASSERT_TRUE(autostart::enable(entry).has_value());  // again: rewritten, still one entry
  ASSERT_TRUE(autostart::disable(entry).has_value());
  EXPECT_FALSE(autostart::is_enabled(entry));
}

TEST(Autostart, ExecutablePathsAreQuotedAsDesktopEntriesRequire) {
  struct Case {
    std::string_view path;
    std::string_view exec;
  };
  const Case cases[] = {
      {"/home/ana/Apps/Stridewell.AppImage", "Exec=/home/ana/Apps/Stridewell.AppImage --hidden"},
      {"/home/ana/My Apps/stridewell", R"(Exec="/home/ana/My Apps/stridewell" --hidden)"},
      {"/home/ana/a$b`c\"d/s", R"(Exec="/home/ana/a\\$b\\`c\\"d/s" --hidden)"},
      {"/home/ana/back\\slash/s", R"(Exec="/home/ana/back\\\\slash/s" --hidden)"},
      {"/home/ana/100%/s", R"(Exec="/home/ana/100%%/s" --hidden)"},
  };
  for (const auto& c : cases) {
    const autostart::Entry entry{"Stridewell", std::string(c.path), "/home/ana"};
    const auto text = autostart::entry_text(entry);
    EXPECT_NE(text.find(std::string(c.exec) + "\n"), std::string::npos) << text;
  }
}

TEST(Autostart, AFileWhereTheEntryFolderBelongsIsAnError) {
  swl_test::TempDir home;
  swl_test::write(home / ".config/autostart", "a file where the folder belongs");
  const autostart::Entry entry{"Stridewell", "/usr/bin/stridewell", home.path()};
  const auto enabled = autostart::enable(entry);
  ASSERT_FALSE(enabled.has_value());
  EXPECT_FALSE(enabled.error().empty());
  EXPECT_FALSE(autostart::is_enabled(entry));
}

TEST(Autostart, CurrentEntryUsesHomeAndThisProgram) {
  swl_test::TempDir home;
  swl_test::ScopedEnv env("HOME", home.path().string());
  const auto entry = autostart::current("Stridewell");
  EXPECT_EQ(entry.home, home.path());
  EXPECT_EQ(entry.app_name, "Stridewell");
  EXPECT_EQ(entry.executable.filename(), "shell_autostart_test");
}

}  // namespace
