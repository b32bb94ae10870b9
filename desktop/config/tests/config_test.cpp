/*
 * Checks the compiled configuration against the macros the test build defines (version, server
 * addresses, key directory, release key file), against the key files on disk, and against the
 * shell's permit() decisions for a grid of callers. GLib supplies the Base64 decoding, the
 * temporary directory and the application-id check. The key tests also run the external minisign
 * tool through std::system, so they need it on the PATH.
 */
#include "stridewell_config/config.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <set>

#include <gio/gio.h>

namespace {

namespace json = swl_sync::json;
using stridewell_shell::Caller;
using stridewell_shell::PageOrigin;

// Reads the whole file as bytes. A file that cannot be opened yields an empty string rather than
// an error.
std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Uses the returned size instead of a terminator, so decoded bytes that contain NULs are kept. The
// GLib buffer is freed once it has been copied.
std::string base64_decode(const std::string& text) {
  gsize size = 0;
  guchar* bytes = g_base64_decode(text.c_str(), &size);
  std::string out(reinterpret_cast<const char*>(bytes), size);
  g_free(bytes);
  return out;
}

TEST(Configuration, TheOneWindowIsTheHiddenUndecoratedPopover) {
  const auto config = stridewell_config::app_config();
  ASSERT_EQ(config.windows.size(), 1u);
  const auto& w = config.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, "Stridewell");
  EXPECT_EQ(w.width, 400);
  EXPECT_EQ(w.height, 640);
  EXPECT_TRUE(w.create);
  EXPECT_FALSE(w.visible);
  EXPECT_FALSE(w.decorations);
  EXPECT_FALSE(w.resizable);
  EXPECT_FALSE(w.maximizable);
  EXPECT_TRUE(w.minimizable);
  EXPECT_TRUE(w.closable);
  EXPECT_TRUE(w.skip_taskbar);
  EXPECT_TRUE(w.focus);
  EXPECT_FALSE(w.center);
  EXPECT_EQ(w.background, (stridewell_shell::Rgba{7, 6, 10, 255}));
  EXPECT_FALSE(w.user_agent.has_value());
  EXPECT_EQ(config.product_name, "Stridewell");
  // The version must be exactly the one the test build was configured with.
  EXPECT_EQ(config.version, SWL_TEST_APP_VERSION);
  // The identifier is also the session-bus name, so it must follow GLib's application-id rules.
  EXPECT_TRUE(g_application_id_is_valid(config.identifier.c_str()));
  EXPECT_EQ(config.content_security_policy,
            "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; font-src 'self' data:");
}

TEST(Configuration, PackageInformation) {
  const auto package = stridewell_config::package_info();
  EXPECT_EQ(package.name, "Stridewell");
  EXPECT_EQ(package.package_id, "stridewell-app");
  // value() throws if the macro is not a semantic version. A bad macro therefore fails the test
  // instead of matching package_info's default SemVer fallback.
  EXPECT_EQ(package.version, stridewell_shell::parse_semver(SWL_TEST_APP_VERSION).value());
  EXPECT_EQ(package.authors, "");
  EXPECT_EQ(package.description, "");
}

TEST(Configuration, AddOnSettingsHoldOnlyTheUpdater) {
  const auto plugins = stridewell_config::plugins();
  ASSERT_TRUE(plugins.is_object());
  // A size of 1, together with the missing "autostart", means the updater is the only add-on
  // configured.
  ASSERT_EQ(plugins.size(), 1u);
  EXPECT_FALSE(plugins.contains("autostart"));
  const auto& updater = plugins.at("updater");
  EXPECT_EQ(updater.at("endpoints"), json::Value::array({std::string(SWL_TEST_DOWNLOAD_SERVER) + "/app/latest.json"}));
  // The build's key: in a test build the throw-away key of this build tree.
  const std::string pubkey = stridewell_config::updater_pubkey(plugins);
  EXPECT_EQ(pubkey.size(), 152u);
  // The decoded key must match update.pub byte for byte. The compiled pubkey is therefore the
  // Base64 of the whole two-line key file, not of its key line alone.
  EXPECT_EQ(base64_decode(pubkey), read_text(SWL_TEST_KEY_DIR "/update.pub"));
}

TEST(Configuration, UpdaterKeyIsEmptyWhenItCannotBeRead) {
  // Each case pairs a plugins document with the key it should yield. Only the first case holds a
  // string pubkey, and the last one is not an object at all.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"updater":{"pubkey":"UldRS2V5"}})", "UldRS2V5"},
      {R"({})", ""},
      {R"({"updater":{}})", ""},
      {R"({"updater":{"pubkey":42}})", ""},
      {R"({"updater":"pubkey"})", ""},
      {R"([])", ""},
  };
  for (const auto& [plugins, key] : cases)
    EXPECT_EQ(stridewell_config::updater_pubkey(json::parse(plugins).value()), key) << plugins;
}

// The key is a two-line minisign public-key file: a comment, then the
// Base64 of "Ed", an 8-byte key id and the 32-byte key.
void expect_minisign_public_key(const std::string& file) {
  const auto newline = file.find('\n');
  ASSERT_NE(newline, std::string::npos);
  // rfind with position 0 only matches at the start, so this is a starts-with test.
  EXPECT_EQ(file.rfind("untrusted comment: ", 0), 0u);
  std::string key_line = file.substr(newline + 1);
  ASSERT_FALSE(key_line.empty());
  // The key line must end in a newline, which is removed before its length is checked.
  EXPECT_EQ(key_line.back(), '\n');
  key_line.pop_back();
  // 2 + 8 + 32 = 42 bytes, and 42 bytes encode to 42 / 3 × 4 = 56 Base64 characters.
  EXPECT_EQ(key_line.size(), 56u);
  const std::string key = base64_decode(key_line);
  ASSERT_EQ(key.size(), 42u);
  EXPECT_EQ(key.substr(0, 2), "Ed");
}

TEST(Configuration, CommittedReleaseKeyIsAMinisignPublicKey) {
  expect_minisign_public_key(read_text(SWL_RELEASE_KEY_FILE));
  // Applies the same check to the compiled key after one Base64 decode. This confirms that it
  // wraps a full minisign file.
  expect_minisign_public_key(base64_decode(stridewell_config::updater_pubkey(stridewell_config::plugins())));
}

TEST(Configuration, ThrowAwayKeyPairOfTheTestsSignsWhatTheCompiledKeyVerifies) {
  // The minisign tool stands for the real verifier here: the compiled-in key
  // must be the public half of the secret key the tests sign with.
  char dir_template[] = "/tmp/swl-key-XXXXXX";
  // Replaces the XXXXXX in the buffer in place and returns null if the directory cannot be
  // created.
  const char* dir = g_mkdtemp(dir_template);
  ASSERT_NE(dir, nullptr);
  const std::string file = std::string(dir) + "/update.bin";
  const std::string pub = std::string(dir) + "/compiled.pub";
  {
    // Each temporary stream is closed at the end of its statement, so both files are complete
    // before minisign reads them.
    std::ofstream(file) << "an update";
    std::ofstream(pub) << base64_decode(stridewell_config::updater_pubkey(stridewell_config::plugins()));
  }
  // Signing uses the test tree's secret key, while verifying uses only the compiled public key.
  // Exit status 0 from both shows they form one pair.
  const std::string sign = "minisign -S -s " SWL_TEST_KEY_DIR "/update.key -m " + file + " >/dev/null 2>&1";
  const std::string verify = "minisign -V -p " + pub + " -m " + file + " >/dev/null 2>&1";
  EXPECT_EQ(std::system(sign.c_str()), 0);
  EXPECT_EQ(std::system(verify.c_str()), 0);
  // EXPECT failures do not return, so the directory is removed even when signing or verifying
  // fails.
  std::system(("rm -rf " + std::string(dir)).c_str());
}

TEST(Configuration, ServerAddressesHaveNoTrailingSlash) {
  EXPECT_FALSE(stridewell_config::sync_server().ends_with("/"));
  EXPECT_FALSE(stridewell_config::download_server().ends_with("/"));
  EXPECT_EQ(stridewell_config::download_server(), SWL_TEST_DOWNLOAD_SERVER);
  EXPECT_EQ(stridewell_config::sync_server(), SWL_TEST_SYNC_SERVER);
}

TEST(Configuration, DefaultWindowIconIs32By32Rgba) {
  const auto icon = stridewell_config::window_icon();
  EXPECT_EQ(icon.width, 32);
  EXPECT_EQ(icon.height, 32);
  // 32 × 32 pixels × 4 bytes of RGBA = 4096.
  EXPECT_EQ(icon.rgba.size(), 4096u);
}

TEST(Grant, NinetyThreeAllowedEntriesByKindAllForMainAndTheLocalPage) {
  const auto grant = stridewell_config::grant();
  EXPECT_TRUE(grant.denied.empty());
  EXPECT_FALSE(grant.check_app_commands);
  std::map<std::string, int> kinds;
  std::set<std::string> names;
  for (const auto& entry : grant.allowed) {
    // Counts each entry by the text before its first '.', for example "window" for
    // "window.is_visible".
    ++kinds[entry.command.substr(0, entry.command.find('.'))];
    names.insert(entry.command);
    EXPECT_EQ(entry.windows, std::vector<std::string>{"main"}) << entry.command;
    EXPECT_TRUE(entry.webviews.empty()) << entry.command;
    EXPECT_TRUE(entry.local) << entry.command;
    EXPECT_TRUE(entry.remote_urls.empty()) << entry.command;
  }
  EXPECT_EQ(grant.allowed.size(), 93u);
  // Equal counts of entries and distinct names mean no command is listed twice.
  EXPECT_EQ(names.size(), 93u);
  // The counts sum to 93. "window" is 28: 27 queries plus internal_toggle_maximize.
  const std::map<std::string, int> expected = {
      {"event", 4}, {"window", 28}, {"webview", 4}, {"app", 8},       {"image", 5},
      {"menu", 22}, {"path", 8},    {"resources", 1}, {"tray", 12},   {"autostart", 1},
  };
  EXPECT_EQ(kinds, expected);
  EXPECT_TRUE(names.contains("autostart.is_enabled"));
  EXPECT_TRUE(names.contains("window.internal_toggle_maximize"));
}

TEST(Grant, DecidesByOriginWindowAndName) {
  const auto grant = stridewell_config::grant();
  const std::string acl = " not allowed by ACL";
  struct Case {
    PageOrigin origin;
    std::string_view window;
    std::string_view name;
    bool allowed;
  };
  const Case cases[] = {
      // The local page in the window main.
      {PageOrigin::Local, "main", "event.listen", true},
      {PageOrigin::Local, "main", "autostart.is_enabled", true},
      {PageOrigin::Local, "main", "window.internal_toggle_maximize", true},
      {PageOrigin::Local, "main", "autostart.enable", false},
      {PageOrigin::Local, "main", "autostart.disable", false},
      {PageOrigin::Local, "main", "window.hide", false},
      {PageOrigin::Local, "main", "window.toggle_maximize", false},
      {PageOrigin::Local, "main", "updater.check", false},
      {PageOrigin::Local, "main", "dialog.open", false},
      {PageOrigin::Local, "main", "opener.open_url", false},
      {PageOrigin::Local, "main", "positioner.move_window", false},
      {PageOrigin::Local, "main", "process.exit", false},
      {PageOrigin::Local, "main", "status", true},            // the program's own commands pass
      {PageOrigin::Local, "main", "no_such_command", true},   // and are then not found
      // The local page in any other window: facilities refused, own commands pass.
      {PageOrigin::Local, "other", "event.listen", false},
      {PageOrigin::Local, "other", "status", true},
      // Any other page: everything refused.
      {PageOrigin::Remote, "main", "event.listen", false},
      {PageOrigin::Remote, "main", "autostart.is_enabled", false},
      {PageOrigin::Remote, "main", "status", false},
      {PageOrigin::Remote, "other", "status", false},
  };
  for (const auto& c : cases) {
    // The origin URL follows from the origin, and the case's window name is passed for both of the
    // last two caller fields.
    const Caller caller{c.origin, c.origin == PageOrigin::Local ? "stridewell://localhost" : "https://example.com",
                        c.window, c.window};
    const auto decision = stridewell_shell::permit(grant, caller, c.name);
    EXPECT_EQ(decision.has_value(), c.allowed) << c.name << " in " << c.window;
    if (!decision) {
      // A refusal must carry exactly "Command <name> not allowed by ACL".
      EXPECT_EQ(decision.error(), "Command " + std::string(c.name) + acl);
    }
  }
}

}  // namespace
