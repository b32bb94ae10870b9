// The built page in the real shell: it is served as built, its scripts pass
// the policy, it asks for its status, draws, and follows `status` events.

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "harness.hpp"
#include "policy_hash.hpp"
#include "stridewell_config/page_assets.hpp"
#include "stridewell_shell/main_thread.hpp"
#include "temp_dir.hpp"

namespace harness {

using stridewell_shell::Answer;
using stridewell_shell::Json;

const stridewell_shell::AssetTable& page_table() { return stridewell_config::page_assets(); }

json::Ordered status(const char* linked_to, const char* line) {
  json::Ordered s;
  s["linkedTo"] = linked_to != nullptr ? json::Ordered(linked_to) : json::Ordered(nullptr);
  s["pc"] = nullptr;
  s["version"] = SWL_APP_VERSION_TEXT;
  s["update"] = {{"state", "none"}};
  s["games"] = json::Ordered::array();
  s["folders"] = json::Ordered::array();
  s["addonUpdates"] = true;
  s["addonUpdated"] = nullptr;
  s["characters"] = json::Ordered::array();
  s["lastSynced"] = nullptr;
  s["paused"] = false;
  s["offline"] = false;
  s["problems"] = json::Ordered::array();
  s["linkCode"] = nullptr;
  s["linkUrl"] = nullptr;
  s["line"] = line;
  return s;
}

stridewell_shell::CommandTable commands() {
  stridewell_shell::CommandTable t;
  t.now("status", {},
        [](auto&, auto&) -> Answer {
          page_ready();
          return Json::of(status(nullptr, "Not linked"));
        })
      .now("host_name", {}, [](auto&, auto&) -> Answer { return Json::of(json::Value("Test PC")); });
  return t;
}

}  // namespace harness

namespace {

using harness::page;
namespace json = swl_sync::json;

TEST(BuiltPage, EveryFileIsServedAsBuiltAndOnlyThePageWithItsPolicy) {
  namespace fs = std::filesystem;
  const fs::path dir = SWL_UI_DIST_DIR;
  std::vector<std::string> script_sources;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file() && entry.path().extension() == ".js")
      script_sources.push_back(shell_test::policy_hash(swl_test::read(entry.path()).value()));
  }
  // The page has one script and no inline script: the policy names that
  // script by its hash and leaves the configured directives as they are.
  ASSERT_EQ(script_sources.size(), 1u);
  const std::string policy =
      "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; font-src 'self' data:; "
      "script-src 'self' " +
      script_sources[0];

  int files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    ++files;
    const std::string key = "/" + fs::relative(entry.path(), dir).generic_string();
    const auto bytes = swl_test::read(entry.path());
    ASSERT_TRUE(bytes.has_value());
    const auto served = page("const r = await fetch(" + json::Value(key).dump() +
                             ");\n"
                             "const digest = await crypto.subtle.digest('SHA-256', await r.arrayBuffer());\n"
                             "return {status: r.status, policy: r.headers.get('content-security-policy'),\n"
                             "        sha: [...new Uint8Array(digest)]"
                             ".map((b) => b.toString(16).padStart(2, '0')).join('')};");
    EXPECT_EQ(served["status"], 200) << key;
    EXPECT_EQ(served["sha"], swl_sync::digest::hex(swl_sync::digest::sha256(*bytes))) << key;
    if (key == "/index.html") EXPECT_EQ(served["policy"], policy);
    else EXPECT_TRUE(served["policy"].is_null()) << key;
  }
  EXPECT_GT(files, 2);
}

TEST(BuiltPage, StartsDrawsAndFollowsStatusEvents) {
  // The page asked for its status (that started the tests); its script and
  // stylesheet passed the policy, so it draws on the theme's ground.
  const auto drawn = page(R"JS(
    for (let i = 0; i < 200 && document.getElementById('root').childElementCount === 0; ++i)
      await new Promise((r) => setTimeout(r, 10));
    return {
      children: document.getElementById('root').childElementCount,
      ground: getComputedStyle(document.body).backgroundColor,
    };
  )JS");
  EXPECT_GT(drawn["children"].get<int>(), 0);
  EXPECT_EQ(drawn["ground"], "rgb(7, 6, 10)");

  // A status event from the program reaches the page, which redraws with it
  // (a hidden page keeps it until it is shown, so the window is shown first).
  auto window = harness::app().window("main");
  ASSERT_TRUE(window.has_value());
  window->show();
  const char* line = "Synced 5 min ago";
  for (int i = 0; i < 100; ++i) {
    harness::app().emit("status", stridewell_shell::Json::of(harness::status("ana#1234", line)));
    const auto shown = page("await new Promise((r) => setTimeout(r, 20)); return document.body.innerText;");
    if (shown.is_string() && shown.get<std::string>().find(line) != std::string::npos) return;
  }
  ADD_FAILURE() << "the page never showed the line of the status event";
}

}  // namespace
