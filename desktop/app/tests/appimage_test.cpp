/*
 * Tests the AppImage helpers: open_outside, which starts xdg-open with an environment cleared of
 * the AppImage's folders; exec_line and with_exec, which build the login entry's Exec= line and
 * put it in place of an entry's old ones; and fix_autostart, which points an existing autostart
 * entry at the AppImage file. Each test sets variables with ScopedEnv for its own scope only.
 * Recorder scripts write down the arguments and environment they were started with. GLib's
 * key-file and shell parsers read entries back as the desktop would.
 */
#include "stridewell_app/appimage.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>
#include <sys/resource.h>

#include <glib.h>

#include "process.hpp"
#include "temp_dir.hpp"
#include "workarounds.hpp"
#include "xdg_open_recorder.hpp"

namespace {

using namespace std::chrono_literals;
namespace appimage = stridewell_app::appimage;
namespace fs = std::filesystem;
using swl_test::ScopedEnv;
using app_test::wait_for_record;
using app_test::write_recorder;

// ---------------------------------------------------------------- open_outside

// Children of this process not yet reaped, finished ones included.
std::string unreaped_children() {
  // Each thread's children file lists only the children that thread started, so every task is
  // read. An empty result means no unreaped child is left.
  std::string all;
  for (const auto& task : fs::directory_iterator("/proc/self/task"))
    all += swl_test::read(task.path() / "children").value_or("");
  return all;
}

// appdir is named like a runtime mount and is not created here. bin holds the recorder that the
// cleaned PATH should find, and record is the file a recorder writes.
class OpenOutside : public ::testing::Test {
 protected:
  swl_test::TempDir dir;
  const fs::path appdir = dir / ".mount_x";
  const fs::path bin = dir / "bin";
  const fs::path record = dir / "record";
};

TEST_F(OpenOutside, xdg_open_gets_the_address_and_an_environment_without_the_appimages_folders) {
  write_recorder(bin / "xdg-open", record);
  const std::string in = appdir.string();
  // Worked cases: PATH loses its first element, which lies inside APPDIR, leaving
  // bin:/usr/bin:/bin. SWL_TEXTUAL's "<appdir>yz/bin" begins with APPDIR's text, so it goes too.
  // SWL_EMPTY_ELEMENTS drops "<appdir>/a" but keeps its empty elements, giving ":b:". SWL_ADDRESS
  // has colons but no element inside, so it stays whole.
  ScopedEnv env[] = {
      {"APPDIR", in},
      {"PATH", in + "/usr/bin:" + bin.string() + ":/usr/bin:/bin"},
      {"LD_LIBRARY_PATH", in + "/usr/lib"},  // its only element is inside: left out
      {"SWL_WHOLE", in},                     // the folder itself
      {"SWL_EMPTY", ""},                     // passed, empty
      {"SWL_TEXTUAL", in + "yz/bin:/opt/bin"},  // a textual prefix counts
      {"SWL_ADDRESS", "https://example.test:8443/a:b"},
      {"SWL_EMPTY_ELEMENTS", in + "/a::b:"},
      {"SWL_NOT_UTF8", "caf\xE9"},
      {"WEBKIT_DISABLE_DMABUF_RENDERER", std::nullopt},
      // Set by the runtime when it unpacked the AppImage instead of mounting:
      // the browser, perhaps an AppImage itself, is not to do the same.
      {"APPIMAGE_EXTRACT_AND_RUN", "1"},
  };
  // The toolkit settings the shell makes for itself stay in this process for
  // its life, but a browser must not inherit them.
  stridewell_shell::workarounds::before_toolkit();
  // Without this the later check that the child lacks the variable would prove nothing.
  ASSERT_NE(std::getenv("WEBKIT_DISABLE_DMABUF_RENDERER"), nullptr);
  // The spaces and "&" make one unchanged argument a real check that nothing split or quoted the
  // address.
  const std::string address = "https://sync.example/delete?a=1&b=two words";
  ASSERT_TRUE(appimage::open_outside(address));

  const auto seen = wait_for_record(record);
  ASSERT_TRUE(seen.has_value()) << "xdg-open never ran";
  EXPECT_EQ(seen->args, std::vector<std::string>{address});
  // Gives the recorded value or nullopt, and fails if the child got the name more than once.
  const auto value = [&](const std::string& name) -> std::optional<std::string> {
    EXPECT_LE(seen->env.count(name), 1u) << name;
    const auto it = seen->env.find(name);
    return it == seen->env.end() ? std::nullopt : std::optional(it->second);
  };
  EXPECT_EQ(value("PATH"), bin.string() + ":/usr/bin:/bin");
  EXPECT_EQ(value("APPDIR"), std::nullopt);
  EXPECT_EQ(value("LD_LIBRARY_PATH"), std::nullopt);
  EXPECT_EQ(value("SWL_WHOLE"), std::nullopt);
  EXPECT_EQ(value("SWL_EMPTY"), "");
  EXPECT_EQ(value("SWL_TEXTUAL"), "/opt/bin");
  EXPECT_EQ(value("SWL_ADDRESS"), "https://example.test:8443/a:b");
  EXPECT_EQ(value("SWL_EMPTY_ELEMENTS"), ":b:");
  // The byte that is not UTF-8 arrives replaced, not passed through.
  EXPECT_EQ(value("SWL_NOT_UTF8"), "caf\xEF\xBF\xBD");
  EXPECT_EQ(value("WEBKIT_DISABLE_DMABUF_RENDERER"), std::nullopt);
  EXPECT_EQ(value("APPIMAGE_EXTRACT_AND_RUN"), std::nullopt);
  // Everything else arrives as this process has it.
  EXPECT_EQ(value("HOME"), std::getenv("HOME"));

  // The finished xdg-open is reaped by the program, not left behind.
  EXPECT_TRUE(swl_test::eventually([] { return unreaped_children().empty(); }, 30s)) << unreaped_children();
}

// Each case must make open_outside return false. Both recorders write the same record, so either
// one running is caught.
TEST_F(OpenOutside, outside_an_appimage_or_without_xdg_open_on_the_cleaned_path_nothing_starts) {
  // An xdg-open inside the AppImage, which the caller's PATH finds first.
  write_recorder(appdir / "usr/bin/xdg-open", record);
  write_recorder(bin / "xdg-open", record);
  struct Case {
    const char* what;
    std::optional<std::string> appdir;
    std::string path;
  };
  // An unset or empty APPDIR counts as no AppImage. The last two leave, after cleaning, only a
  // folder that does not exist or only a relative folder, and neither may be searched.
  const Case cases[] = {
      {"APPDIR unset", std::nullopt, bin.string()},
      {"APPDIR empty", "", bin.string()},
      {"only inside the AppImage", appdir.string(), appdir.string() + "/usr/bin:" + dir.path().string() + "/none"},
      {"only along a relative folder", appdir.string(), "bin"},
  };
  const auto old_cwd = fs::current_path();
  // From here the relative "bin" would reach the recorder if it were searched.
  fs::current_path(dir.path());  // "bin" would find the recorder from here
  for (const auto& c : cases) {
    ScopedEnv app("APPDIR", c.appdir);
    ScopedEnv path("PATH", c.path);
    EXPECT_FALSE(appimage::open_outside("https://sync.example/delete")) << c.what;
  }
  fs::current_path(old_cwd);
  // Gives any xdg-open that was started time to write the record before its absence is checked.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(fs::exists(record)) << "an xdg-open ran";
}

// ---------------------------------------------------------------- the login entry

TEST(ExecLine, the_path_is_quoted_and_escaped_as_desktop_entries_require) {
  struct Case {
    std::string path;
    std::string line;
  };
  // "$", '"', backslash and backtick first get a backslash inside the quotes, then every backslash
  // is doubled for the key-file string. For example, one backslash becomes four and '"' becomes
  // \\". "%" becomes "%%". Line breaks and tabs become \n, \r and \t.
  const Case cases[] = {
      {"/home/p/Stridewell.AppImage", R"(Exec="/home/p/Stridewell.AppImage" --hidden)"},
      {"/home/p/My Apps/Game$Tool 100%.AppImage", R"(Exec="/home/p/My Apps/Game\\$Tool 100%%.AppImage" --hidden)"},
      {"/home/p/back\\slash", R"(Exec="/home/p/back\\\\slash" --hidden)"},
      {"/home/p/say \"hi\"", R"(Exec="/home/p/say \\"hi\\"" --hidden)"},
      {"/home/p/tick`s", R"(Exec="/home/p/tick\\`s" --hidden)"},
      {"/home/p/two\nlines", R"(Exec="/home/p/two\nlines" --hidden)"},
      {"/home/p/cr\rtab\t", R"(Exec="/home/p/cr\rtab\t" --hidden)"},
      {"/home/p/caf\xE9", "Exec=\"/home/p/caf\xEF\xBF\xBD\" --hidden"},
  };
  for (const auto& c : cases) EXPECT_EQ(appimage::exec_line(c.path), c.line) << c.path;
}

// The login entry as the desktop reads it: GLib's key-file reader gives the
// Exec= value, its shell-like parser the arguments, and a launcher turns each
// "%%" field code into "%". Whatever the path holds, the entry keeps one
// Exec= key whose arguments are exactly the path and --hidden.
TEST(ExecLine, glib_reads_back_exactly_the_path_and_hidden_from_hostile_paths) {
  // These paths try to add keys or groups through line breaks, and to reach shell expansion, field
  // codes and quoting.
  const std::string paths[] = {
      "/home/p/Stridewell.AppImage",
      "/home/p/x\nExec=/bin/echo injected #",
      "/home/p/x\n[Desktop Action evil]\nExec=/bin/echo injected",
      "/home/p/carriage\rreturn.AppImage",
      "/home/p/tab\tbed.AppImage",
      "/home/p/ends in a line feed\n",
      "/home/p/say \"hi\" and 'bye'",
      "/home/p/$HOME and ${PATH} and $(id)",
      "/home/p/back\\slash\\n and \\",
      "/home/p/100% %f %u %%",
      "/home/p/My Apps/  spaced  .AppImage ",
      "/home/p/tick`id`s",
      "/home/p/all \"$`\\%\n\r\t' ;|&<>*?#~ mixed",
      "/home/p/\xC3\xA9t\xC3\xA9 \xE2\x9C\x93.AppImage",
  };
  for (const auto& path : paths) {
    SCOPED_TRACE(path);
    // The template has one group and four keys. Counts of exactly 1 and 4 after loading show the
    // path added neither.
    const std::string entry = appimage::with_exec(
        "[Desktop Entry]\nType=Application\nName=Stridewell\nExec=/old --hidden\nTerminal=false\n",
        appimage::exec_line(path));
    std::unique_ptr<GKeyFile, decltype(&g_key_file_free)> file(g_key_file_new(), g_key_file_free);
    GError* error = nullptr;
    ASSERT_TRUE(g_key_file_load_from_data(file.get(), entry.data(), entry.size(), G_KEY_FILE_NONE, &error))
        << error->message;
    gsize groups = 0;
    g_strfreev(g_key_file_get_groups(file.get(), &groups));
    EXPECT_EQ(groups, 1u) << entry;
    gsize keys = 0;
    g_strfreev(g_key_file_get_keys(file.get(), "Desktop Entry", &keys, nullptr));
    EXPECT_EQ(keys, 4u) << entry;
    std::unique_ptr<char, decltype(&g_free)> exec(g_key_file_get_string(file.get(), "Desktop Entry", "Exec", &error),
                                                  g_free);
    ASSERT_NE(exec, nullptr) << error->message;
    int argc = 0;
    char** argv = nullptr;
    ASSERT_TRUE(g_shell_parse_argv(exec.get(), &argc, &argv, &error)) << error->message << ": " << exec.get();
    std::vector<std::string> args(argv, argv + argc);
    g_strfreev(argv);
    // Acts as a launcher does: each "%%" gives one "%" and skips the second. For example, "%%f"
    // becomes "%f", which is then left alone.
    for (auto& arg : args) {
      std::string expanded;
      for (std::size_t i = 0; i < arg.size(); ++i) {
        expanded += arg[i];
        if (arg[i] == '%' && i + 1 < arg.size() && arg[i + 1] == '%') ++i;
      }
      arg = expanded;
    }
    EXPECT_EQ(args, (std::vector<std::string>{path, "--hidden"})) << exec.get();
  }
}

// Only lines that begin exactly with "Exec=" are replaced, in every group. Indented, prefixed or
// lowercase keys stay. A replaced CR LF line ends with a plain LF, a missing final line feed is
// not added, and empty text stays empty.
TEST(WithExec, every_exec_line_is_replaced_and_nothing_else) {
  const std::string line = "Exec=NEW";
  struct Case {
    const char* what;
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {"two groups",
       "[Desktop Entry]\nName=S\nExec=/old --hidden\nTryExec=/old\n\n[Desktop Action quit]\nExec=/old --quit\n",
       "[Desktop Entry]\nName=S\nExec=NEW\nTryExec=/old\n\n[Desktop Action quit]\nExec=NEW\n"},
      {"indented or other keys stay", "  Exec=/old\nXExec=/old\nexec=/old\n", "  Exec=/old\nXExec=/old\nexec=/old\n"},
      {"CR LF", "[Desktop Entry]\r\nExec=/old\r\nName=S\r\n", "[Desktop Entry]\r\nExec=NEW\nName=S\r\n"},
      {"no final line feed", "[Desktop Entry]\nExec=/old", "[Desktop Entry]\nExec=NEW"},
      {"an empty Exec=", "Exec=\n", "Exec=NEW\n"},
      {"empty text", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(appimage::with_exec(c.text, line), c.expected) << c.what;
}

// SetUp makes the file at image exist, so APPIMAGE names a real file. In fixed_exec the "%" of the
// file name is doubled: "100%" becomes "100%%".
class FixAutostart : public ::testing::Test {
 protected:
  void SetUp() override { swl_test::write(image, "the AppImage"); }

  swl_test::TempDir home;
  const fs::path entry = home / ".config/autostart/Stridewell.desktop";
  const std::string image = (home / "My Apps/Stridewell 100%.AppImage").string();
  const std::string fixed_exec = "Exec=\"" + (home / "My Apps").string() + "/Stridewell 100%%.AppImage\" --hidden";
  ScopedEnv home_env{"HOME", home.path().string()};
  swl_test::AsAppImage image_env{image};

  static std::string entry_text(const std::string& exec) {
    return "[Desktop Entry]\nType=Application\nName=Stridewell\n" + exec + "\nTerminal=false\n";
  }
};

TEST_F(FixAutostart, the_entry_is_made_to_start_the_appimage_in_place) {
  // The entry is a link to a file kept elsewhere; it stays one.
  const fs::path kept = home / "dotfiles/Stridewell.desktop";
  // A stale Exec= that points into a mount, which is gone once that instance ends.
  swl_test::write(kept, entry_text("Exec=/tmp/.mount_x/usr/bin/stridewell --hidden"));
  fs::create_directories(entry.parent_path());
  fs::create_symlink(kept, entry);

  // The kept file gets the new text, and entry is still a link afterward, so the write went
  // through the link and did not replace it.
  ASSERT_TRUE(appimage::fix_autostart("Stridewell").has_value());
  EXPECT_EQ(swl_test::read(entry), entry_text(fixed_exec));
  EXPECT_TRUE(fs::is_symlink(entry));
}

TEST_F(FixAutostart, an_entry_that_already_starts_the_appimage_is_not_written) {
  swl_test::write(entry, entry_text(fixed_exec));
  // Moving the time a day back shows whether fix_autostart rewrote the file, even with an
  // identical text.
  const auto long_ago = fs::file_time_type::clock::now() - 24h;
  fs::last_write_time(entry, long_ago);
  ASSERT_TRUE(appimage::fix_autostart("Stridewell").has_value());
  EXPECT_EQ(fs::last_write_time(entry), long_ago);
}

TEST_F(FixAutostart, without_an_appimage_a_home_or_a_readable_entry_nothing_is_written) {
  const std::string stale = entry_text("Exec=/usr/bin/stridewell --hidden");
  // APPDIR as this fixture has it. The cases that use it differ from a good setup in one way only.
  const std::string here = std::getenv("APPDIR");
  const fs::path other_mount = home / ".mount_other";
  // Holds this program's folder, but no AppRun.
  const std::string further_up = fs::path(here).parent_path().string();
  fs::create_directories(other_mount);
  // A file whose path is not UTF-8: the entry would name another file.
  const std::string not_text = (home / "caf\xE9/Stridewell.AppImage").string();
  swl_test::write(not_text, "the AppImage");
  struct Case {
    const char* what;
    std::optional<std::string> appimage;
    std::optional<std::string> home;
    std::optional<std::string> entry;  // nullopt: no entry
    std::string appdir;
  };
  // Every case counts as nothing to fix, not as an error. fix_autostart succeeds, and the entry
  // keeps its exact text or stays absent.
  const Case cases[] = {
      {"APPIMAGE unset", std::nullopt, home.path().string(), stale, here},
      {"APPIMAGE empty", "", home.path().string(), stale, here},
      {"APPIMAGE naming no file", (home / "gone.AppImage").string(), home.path().string(), stale, here},
      {"APPIMAGE inherited from another AppImage's program", image, home.path().string(), stale,
       other_mount.string()},
      {"APPDIR the root, which holds every program", image, home.path().string(), stale, "/"},
      {"APPDIR without an AppRun", image, home.path().string(), stale, further_up},
      {"an AppImage whose path is not UTF-8", not_text, home.path().string(), stale, here},
      {"HOME unset", image, std::nullopt, stale, here},
      {"HOME empty", image, "", stale, here},
      {"no entry", image, home.path().string(), std::nullopt, here},
      {"an entry that is not UTF-8", image, home.path().string(), "[Desktop Entry]\nName=caf\xE9\nExec=/x\n", here},
  };
  for (const auto& c : cases) {
    fs::remove_all(home / ".config");
    if (c.entry) swl_test::write(entry, *c.entry);
    ScopedEnv app("APPIMAGE", c.appimage);
    ScopedEnv mount("APPDIR", c.appdir);
    ScopedEnv h("HOME", c.home);
    EXPECT_TRUE(appimage::fix_autostart("Stridewell").has_value()) << c.what;
    EXPECT_EQ(swl_test::read(entry), c.entry) << c.what;
  }
  // A folder where the entry belongs is an entry that cannot be read.
  fs::remove_all(home / ".config");
  // A directory at the entry's path cannot be read as an entry; it must be left as it is.
  fs::create_directories(entry);
  EXPECT_TRUE(appimage::fix_autostart("Stridewell").has_value());
  EXPECT_TRUE(fs::is_directory(entry));
}

// An APPIMAGE relative to the folder the program started in: an entry that
// named it so would start nothing at login, which starts in another folder.
TEST_F(FixAutostart, a_relative_appimage_is_written_by_its_absolute_path) {
  swl_test::write(entry, entry_text("Exec=/usr/bin/stridewell --hidden"));
  const auto started_in = fs::current_path();
  // Makes the relative APPIMAGE resolve to the fixture's image file, so the expected line is the
  // same absolute fixed_exec.
  fs::current_path(home / "My Apps");
  ScopedEnv app("APPIMAGE", "./Stridewell 100%.AppImage");
  const auto fixed = appimage::fix_autostart("Stridewell");
  // Restored before the assertions, so a failure does not leave later tests in another folder.
  fs::current_path(started_in);
  ASSERT_TRUE(fixed.has_value());
  EXPECT_EQ(swl_test::read(entry), entry_text(fixed_exec));
}

// The file-size limit stops the write halfway, as a full disk would.
TEST_F(FixAutostart, a_write_that_fails_halfway_puts_the_old_entry_back_and_is_the_error) {
  const std::string old_text = entry_text("Exec=/usr/bin/stridewell --hidden");
  swl_test::write(entry, old_text);
  // The new text must be longer than the limit, so the write stops partway through.
  ASSERT_GT(entry_text(fixed_exec).size(), old_text.size() + 8);

  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // Ignoring SIGXFSZ makes a write past the limit fail with an error instead of ending the test
  // process.
  const auto saved_signal = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved;
  small.rlim_cur = old_text.size() + 8;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const auto fixed = appimage::fix_autostart("Stridewell");
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, saved_signal);

  ASSERT_FALSE(fixed.has_value());
  EXPECT_FALSE(fixed.error().message.empty());
  // The old text is back in full, not a truncated mix of old and new.
  EXPECT_EQ(swl_test::read(entry), old_text);
}

}  // namespace
