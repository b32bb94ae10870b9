/*
 * Tests the login autostart entry: enabling writes a desktop entry under the given home's
 * .config/autostart folder, and disabling removes it. The tests check how the executable path is
 * quoted on the Exec line. They also parse each written entry the way GLib and a launcher would,
 * to show that any path comes back unchanged as the command's first argument. enable and disable
 * give an expected-like result whose error is a text.
 */
#include "stridewell_shell/autostart.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "temp_dir.hpp"

namespace {

namespace autostart = stridewell_shell::autostart;

// Disabling when no entry exists succeeds, and enabling twice rewrites the file and still leaves
// one entry.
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

// A plain path is written bare, and a space makes it double-quoted. Inside the quotes, $, ` and "
// get a backslash and a backslash is doubled, and the key-file format then doubles each backslash
// again. So "a$b" shows as a\\$b and one backslash in the path shows as four. "%" is doubled
// because launchers expand %-codes.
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

// What a desktop makes of the written entry: GLib's key-file reader gives
// the Exec= value, its shell-like parser the arguments, and a launcher turns
// each "%%" into "%". Nothing when the entry has other groups or keys than
// the seven written, or no command.
std::vector<std::string> command_read_back(const std::string& text) {
  // Returns an empty vector unless the text loads, has exactly one group with seven keys, and has
  // an Exec value that parses into arguments. An injected line or group changes those counts, and
  // the test then fails.
  std::vector<std::string> out;
  GKeyFile* file = g_key_file_new();
  gsize groups = 0;
  gsize keys = 0;
  if (g_key_file_load_from_data(file, text.data(), text.size(), G_KEY_FILE_NONE, nullptr)) {
    // Only the counts are wanted; the returned name arrays are freed at once.
    g_strfreev(g_key_file_get_groups(file, &groups));
    g_strfreev(g_key_file_get_keys(file, "Desktop Entry", &keys, nullptr));
    gchar* exec = g_key_file_get_string(file, "Desktop Entry", "Exec", nullptr);
    gchar** argv = nullptr;
    if (groups == 1 && keys == 7 && exec != nullptr && g_shell_parse_argv(exec, nullptr, &argv, nullptr)) {
      for (gchar** a = argv; *a != nullptr; ++a) {
        std::string arg;
        for (const char* c = *a; *c != '\0'; ++c) {
          arg += *c;
          // Collapses "%%" to one "%": the first is appended, the second skipped, so "100%%" reads
          // back as "100%".
          if (*c == '%' && c[1] == '%') ++c;
        }
        out.push_back(std::move(arg));
      }
      g_strfreev(argv);
    }
    g_free(exec);
  }
  g_key_file_free(file);
  return out;
}

// Paths with line feeds, carriage returns, tabs, shell characters, or text that tries to start a
// new Exec line or group must all come back intact as the path followed by "--hidden".
TEST(Autostart, AnyPathReadsBackAsTheCommandsFirstArgument) {
  const std::string paths[] = {
      "/home/ana/Apps/stridewell",
      "/home/ana/line\nfeed/stridewell",
      "/home/ana/a\nExec=/bin/echo injected #/stridewell",
      "/home/ana/x\n[Desktop Action evil]\nExec=/bin/echo injected",
      "/home/ana/ends in a line feed\n",
      "/home/ana/carriage\rreturn/s",
      "/home/ana/tab\there/s",
      "/home/ana/'single' \"double\" $HOME `id` \\ 100% ; | & * ? # ( ) < > ~/s",
  };
  for (const auto& path : paths) {
    const autostart::Entry entry{"Stridewell", path, "/home/ana"};
    const auto text = autostart::entry_text(entry);
    EXPECT_EQ(command_read_back(text), (std::vector<std::string>{path, "--hidden"})) << text;
  }
}

// A regular file where the autostart folder belongs makes enabling fail with a non-empty error
// text and leaves no entry.
TEST(Autostart, AFileWhereTheEntryFolderBelongsIsAnError) {
  swl_test::TempDir home;
  swl_test::write(home / ".config/autostart", "a file where the folder belongs");
  const autostart::Entry entry{"Stridewell", "/usr/bin/stridewell", home.path()};
  const auto enabled = autostart::enable(entry);
  ASSERT_FALSE(enabled.has_value());
  EXPECT_FALSE(enabled.error().empty());
  EXPECT_FALSE(autostart::is_enabled(entry));
}

// current takes home from the HOME variable, set here for the scope of the test, and the
// executable from the running test binary.
TEST(Autostart, CurrentEntryUsesHomeAndThisProgram) {
  swl_test::TempDir home;
  swl_test::ScopedEnv env("HOME", home.path().string());
  const auto entry = autostart::current("Stridewell");
  EXPECT_EQ(entry.home, home.path());
  EXPECT_EQ(entry.app_name, "Stridewell");
  EXPECT_EQ(entry.executable.filename(), "shell_autostart_test");
}

}  // namespace
