// A player's journeys through the real program, started as a separate process
// with a display, a session bus and a home of the test's own, against the
// fake sync and download server in a process of its own and the fake tray.
// The test reaches the program only from outside: clicks and typing in the
// page (through the test probe), the tray menu over D-Bus, the files of the
// game folders and the server's record of what it received.
//
// The program runs with its waits shortened twentyfold (SWL_TEST_TIME_SCALE):
// the quiet time of a changed saved file is half a second, the addon release
// is looked for again every 15 s, a failed pass is followed by 3 s of rest,
// and the sync server's answer time-out is 6 s.
//
// Set SWL_E2E_SCREENSHOTS to a folder to keep a picture of the screen at the
// main steps.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "addon_release.hpp"
#include "e2e_fixture.hpp"
#include "fake_server_process.hpp"
#include "game_tree.hpp"
#include "process.hpp"
#include "program.hpp"
#include "runner_fixture.hpp"
#include "swl_sync/minisign.hpp"
#include "swl_sync/state.hpp"
#include "temp_dir.hpp"
#include "x_windows.hpp"
#include "tray_host.hpp"
#include "xdg_open_recorder.hpp"
#include "zip_maker.hpp"

namespace fsys = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using app_test::Program;
using app_test::tray_line;
using swl_test::eventually;

namespace {

using app_test::kLimit;
constexpr int kTimeScale = 20;
// Longer than the quiet time and a few watch cycles of the sped-up program.
constexpr auto kSettle = 2s;

// One upload as the server received it.
struct Upload {
  std::string name;  // the character
  std::string text;  // the saved file, decompressed
};

class Journey : public app_test::ProgramFixture {
 protected:
  Journey() {
    fsys::create_directories(data_);
    // The "browser": the desktop's handler of web addresses runs xdg-open,
    // which the program finds on its PATH: the recorder.
    app_test::write_recorder(bin_ / "xdg-open", opened_);
    swl_test::write(home_ / ".local/share/applications/browser.desktop",
                    "[Desktop Entry]\nType=Application\nName=Browser\nExec=xdg-open %u\n"
                    "MimeType=x-scheme-handler/http;x-scheme-handler/https;\n");
    swl_test::write(home_ / ".config/mimeapps.list",
                    "[Default Applications]\nx-scheme-handler/http=browser.desktop\n"
                    "x-scheme-handler/https=browser.desktop\n");
    server_.call({{"cmd", "set_device_code"}, {"interval", 1}});
  }

  std::vector<std::string> env() const {
    return {"SWL_TEST_PROBE=1", "SWL_TEST_TIME_SCALE=" + std::to_string(kTimeScale),
            "PATH=" + bin_.string() + ":" + std::getenv("PATH")};
  }

  // A native install in the home folder with the addon in _retail_ and the
  // saved file of Ana, this PC linked to the server's account as "Desk".
  swl_test::GameTree linked_install() {
    swl_test::GameTree tree(home_ / "World of Warcraft");
    tree.with_addon("_retail_", "1.2.0");
    ana_ = tree.saved_file("_retail_", "ACC", "Realm", "Ana", app_test::saved_text("Ana-Realm", "  level = 10,\n"));
    app_test::link_pc(server_, data_, tree.path());
    return tree;
  }

  void publish_addon(const std::string& version, bool tampered = false) {
    app_test::publish_addon(server_, SWL_TEST_KEY_DIR, version, tampered);
  }

  json requests_to(const std::string& path) {
    json out = json::array();
    const json answer = server_.call({{"cmd", "requests"}});
    for (const auto& request : answer["requests"])
      if (request["path"] == path) out.push_back(request);
    return out;
  }

  std::vector<Upload> uploads() {
    std::vector<Upload> out;
    for (const auto& request : requests_to("/v1/upload")) {
      std::string name;
      for (const auto& pair : request["query"])
        if (pair[0] == "name") name = pair[1];
      out.push_back({name, request["unpacked"].is_string() ? request["unpacked"].get<std::string>() : ""});
    }
    return out;
  }

  // The newest journey the server holds for a character of _retail_.
  std::optional<std::string> on_server(const std::string& name) {
    const json answer = server_.call({{"cmd", "characters"}});
    for (const auto& c : answer["characters"])
      if (c["game"] == "_retail_" && c["realm"] == "Realm" && c["name"] == name && c["current"].is_string())
        return c["current"].get<std::string>();
    return std::nullopt;
  }

  // Clicks as the player does once the control shows; false when it never does.
  bool click(const std::string& label, const std::optional<std::string>& near = std::nullopt) {
    return eventually([&] { return probe_.click(label, near); }, kLimit);
  }

  // Types as the player does once the field shows; false when it never does.
  bool fill(const std::string& label, const std::string& text) {
    return eventually([&] { return probe_.fill(label, text); }, kLimit);
  }

  // Whether the page's status pill shows the line as healthy.
  std::string health() {
    const json answer = probe_.page("return document.querySelector('[data-testid=health]')?.dataset.healthy ?? null;");
    return answer.is_string() ? answer.get<std::string>() : "";
  }

  // Keeps a picture of the screen when SWL_E2E_SCREENSHOTS names a folder.
  void shot(const std::string& step) {
    const char* folder = std::getenv("SWL_E2E_SCREENSHOTS");
    if (folder == nullptr) return;
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    swl_x_test::screenshot(fsys::path(folder) / (std::string(test->name()) + "-" + step + ".png"));
  }

  const fsys::path bin_ = home_ / "bin";
  const fsys::path opened_ = home_ / "opened";
  fsys::path ana_;
};

TEST_F(Journey, FirstRunInstallsTheSignedAddonLinksThisPcAndSyncsFromTheCharactersTab) {
  // A game in the default Wine prefix, found without being picked; the
  // addon is not in it yet. The first release served has a damaged archive.
  const auto prefix = swl_test::wine_prefix(home_ / ".wine");
  swl_test::GameTree tree(swl_test::default_wine_install(prefix));
  tree.build_info({{"wow", "11.0.2.57000"}});
  tree.flavor_info("_retail_", "wow");
  const auto ana = tree.saved_file("_retail_", "ACC", "Realm", "Ana", app_test::saved_text("Ana-Realm"));
  const fsys::path addon = tree.path() / "_retail_" / "Interface" / "AddOns" / "Stridewell";
  publish_addon("1.1.0", /*tampered=*/true);

  {
    Program program({SWL_PROGRAM}, env());
    auto item = started(program);
    ASSERT_TRUE(item.has_value());
    EXPECT_EQ(tray_line(*item), "Not linked");
    ASSERT_TRUE(probe_.wait_for_text("Set up Stridewell", kLimit)) << probe_.text();
    ASSERT_TRUE(probe_.wait_for_text("Install Stridewell 1.1.0", kLimit)) << probe_.text();
    EXPECT_NE(probe_.text().find("No addon yet"), std::string::npos);
    shot("setup");

    // The archive doesn't match its signature: nothing lands in the game.
    ASSERT_TRUE(click("Install Stridewell 1.1.0"));
    ASSERT_TRUE(probe_.wait_for_text("Couldn't install the addon: the download isn't signed by Stridewell", kLimit))
        << probe_.text();
    EXPECT_FALSE(fsys::exists(addon));
    ASSERT_TRUE(item->click("quit").has_value());
    ASSERT_EQ(program.wait_exit(kLimit), 0);
  }

  // The player comes back once the release is published again, signed as it
  // is: the same button installs it.
  publish_addon("1.1.0");
  ASSERT_TRUE(watcher_.wait_for_items(0, kLimit));
  Program program({SWL_PROGRAM}, env());
  auto item = started(program);
  ASSERT_TRUE(item.has_value());
  ASSERT_TRUE(probe_.wait_for_text("Install Stridewell 1.1.0", kLimit)) << probe_.text();
  ASSERT_TRUE(click("Install Stridewell 1.1.0"));
  ASSERT_TRUE(probe_.wait_for_text("Addon installed", kLimit)) << probe_.text();
  for (const auto& [name, text] : app_test::addon_files("1.1.0")) EXPECT_EQ(swl_test::read(addon / name), text) << name;
  EXPECT_NE(probe_.text().find("Addon 1.1.0"), std::string::npos);

  // Linking: the player names this PC and the sign-in page opens.
  ASSERT_TRUE(fill("This PC's name", "Desk"));
  ASSERT_TRUE(click("Link this PC"));
  ASSERT_TRUE(probe_.wait_for_text("Your code: WDJB-MJHT", kLimit)) << probe_.text();
  const std::string sign_in = server_.base() + "/link?code=WDJB-MJHT";
  EXPECT_NE(probe_.text().find("No browser? Open " + sign_in), std::string::npos);
  const auto browser = app_test::wait_for_record(opened_);
  ASSERT_TRUE(browser.has_value());
  EXPECT_EQ(browser->args, std::vector<std::string>{sign_in});
  const auto asked = requests_to("/api/auth/device/code");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_FALSE(fsys::exists(data_ / "token"));
  shot("code");

  // Approved in the "browser": the PC is linked under the name typed.
  server_.call({{"cmd", "approve"}});
  ASSERT_TRUE(probe_.wait_for_text("Linked to Player#1234.", kLimit)) << probe_.text();
  const auto links = requests_to("/v1/link");
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0]["query"], json::parse(R"([["name", "Desk"], ["platform", "linux"]])"));
  const auto state = swl_sync::state::State::load(data_ / "state.json");
  ASSERT_TRUE(state.has_value());
  const auto devices = server_.call({{"cmd", "devices"}})["devices"];
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0]["name"], "Desk");
  EXPECT_EQ(state->pc, devices[0]["id"].get<std::string>());
  EXPECT_EQ(state->battletag, "Player#1234");
  const auto token = swl_sync::state::TokenFile{data_ / "token"}.get();
  ASSERT_TRUE(token.has_value());

  // Done: start at login is on and the characters tab shows.
  ASSERT_TRUE(click("Done"));
  ASSERT_TRUE(probe_.wait_for_text("Pause syncing", kLimit)) << probe_.text();
  EXPECT_EQ(probe_.text().find("Set up Stridewell"), std::string::npos);
  const auto login_entry = swl_test::read(home_ / ".config/autostart/Stridewell.desktop");
  ASSERT_TRUE(login_entry.has_value());
  EXPECT_NE(login_entry->find("--hidden"), std::string::npos);

  // The first pass backs Ana up with the new account token. The line tells
  // of the addon just installed first: that news stays for an hour.
  ASSERT_TRUE(eventually([&] { return requests_to("/v1/upload").size() == 1; }, kLimit));
  ASSERT_TRUE(eventually([&] { return !probe_.command("status", json::object())["ok"]["lastSynced"].is_null(); },
                         kLimit));
  EXPECT_EQ(tray_line(*item), "Addon updated to 1.1.0");
  EXPECT_TRUE(probe_.wait_for_text("Addon updated to 1.1.0", kLimit));
  const auto sent = requests_to("/v1/upload");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["unpacked"], *swl_test::read(ana));
  const json authorization = json::array({"authorization", "Bearer " + *token});
  EXPECT_TRUE(std::find(sent[0]["headers"].begin(), sent[0]["headers"].end(), authorization) !=
              sent[0]["headers"].end());
  shot("characters");

  app_test::quit(program, *item);
}

TEST_F(Journey, PlayingUploadsAChangedSavedFileOnceAfterItsQuietTimeAndBringsAnotherPcsJourneyIntoTheGame) {
  const auto tree = linked_install();
  // Bo plays on the player's other PC; quotes and line breaks must survive
  // the trip into the game's Lua.
  const std::string bo = app_test::saved_text("Bo-Realm", "  note = \"a \\\"quoted\\\" line\\nand a second\",\n");
  server_.call({{"cmd", "put_journey"}, {"game", "_retail_"}, {"realm", "Realm"}, {"name", "Bo"}, {"text", bo},
                {"from", "Laptop"}});

  Program program({SWL_PROGRAM}, env());
  auto item = started(program);
  ASSERT_TRUE(item.has_value());

  // The first pass backs up the saved file on disk and writes Bo's journey
  // into the inbox addon, where the game's Lua reads it back.
  ASSERT_TRUE(eventually([&] { return tray_line(*item) == "Synced just now"; }, kLimit)) << tray_line(*item);
  auto sent = uploads();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].name, "Ana");
  EXPECT_EQ(sent[0].text, *swl_test::read(ana_));
  const fsys::path data_lua = tree.path() / "_retail_/Interface/AddOns/Stridewell_Sync/data.lua";
  EXPECT_EQ(app_test::lua(data_lua, "StridewellSync.pc"), "pc-1");
  EXPECT_EQ(app_test::lua(data_lua, "StridewellSync.chars['Bo-Realm'].journey"), bo);
  EXPECT_TRUE(fsys::exists(data_lua.parent_path() / "Stridewell_Sync.toc"));
  // The page lists both, Bo as backed up from the other PC.
  EXPECT_TRUE(probe_.wait_for_text("Laptop, just now", kLimit)) << probe_.text();
  EXPECT_NE(probe_.text().find("Ana"), std::string::npos);

  // The player plays on: the game writes Ana's file twice in a row. It goes
  // up once, in its last form, once the writes have been quiet.
  const std::string played = app_test::saved_text("Ana-Realm", "  level = 11,\n");
  const std::string logged_out = app_test::saved_text("Ana-Realm", "  level = 12,\n");
  swl_test::write(ana_, played);
  std::this_thread::sleep_for(50ms);
  swl_test::write(ana_, logged_out);
  ASSERT_TRUE(eventually([&] { return uploads().size() == 2; }, kLimit));
  std::this_thread::sleep_for(kSettle);
  sent = uploads();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].name, "Ana");
  EXPECT_EQ(sent[1].text, logged_out);
  EXPECT_EQ(on_server("Ana"), logged_out);
  EXPECT_EQ(tray_line(*item), "Synced just now");

  app_test::quit(program, *item);
}

TEST_F(Journey, PausingFromTheTrayStopsUploadsUntilResumedAndQuittingEndsWithZero) {
  linked_install();
  Program program({SWL_PROGRAM}, env());
  auto item = started(program);
  ASSERT_TRUE(item.has_value());
  ASSERT_TRUE(eventually([&] { return tray_line(*item) == "Synced just now"; }, kLimit)) << tray_line(*item);
  ASSERT_EQ(uploads().size(), 1u);

  // Paused from the tray: the menu, the page's line and its button say so.
  ASSERT_TRUE(item->click("pause").has_value());
  ASSERT_TRUE(item->wait_for_entry("line", "Syncing paused", false, kLimit)) << tray_line(*item);
  EXPECT_TRUE(item->wait_for_entry("pause", "Resume syncing", true, kLimit));
  ASSERT_TRUE(probe_.wait_for_text("Resume syncing", kLimit)) << probe_.text();
  EXPECT_NE(probe_.text().find("Syncing paused"), std::string::npos);
  EXPECT_EQ(health(), "false");
  shot("paused");

  // A session played meanwhile is not sent while paused.
  const std::string played = app_test::saved_text("Ana-Realm", "  level = 11,\n");
  swl_test::write(ana_, played);
  std::this_thread::sleep_for(kSettle);
  EXPECT_EQ(uploads().size(), 1u);

  // Resumed from the tray: the session goes up.
  ASSERT_TRUE(item->click("pause").has_value());
  ASSERT_TRUE(eventually([&] { return uploads().size() == 2; }, kLimit));
  EXPECT_EQ(uploads()[1].text, played);
  EXPECT_TRUE(item->wait_for_entry("line", "Synced just now", false, kLimit)) << tray_line(*item);
  EXPECT_TRUE(item->wait_for_entry("pause", "Pause syncing", true, kLimit));
  EXPECT_TRUE(probe_.wait_for_text("Pause syncing", kLimit));
  EXPECT_EQ(health(), "true");

  app_test::quit(program, *item);
}

TEST_F(Journey, TheAccountTabRenamesThisPcUnlinksAnotherExportsTheArchiveAndUnlinksThisPc) {
  const auto tree = linked_install();
  server_.call({{"cmd", "add_device"}, {"name", "Laptop"}});
  const std::string archive = swl_test::make_zip({{"Ana-Realm.lua", *swl_test::read(ana_)}});
  server_.call({{"cmd", "set_export"}, {"bytes_base64", swl_test::base64(archive)}});

  Program program({SWL_PROGRAM}, env());
  auto item = started(program);
  ASSERT_TRUE(item.has_value());
  ASSERT_TRUE(eventually([&] { return tray_line(*item) == "Synced just now"; }, kLimit)) << tray_line(*item);
  ASSERT_TRUE(click("Account"));
  ASSERT_TRUE(probe_.wait_for_text("Laptop", kLimit)) << probe_.text();
  EXPECT_NE(probe_.text().find("This PC"), std::string::npos);
  shot("account");

  // Renaming this PC.
  ASSERT_TRUE(click("Rename", "Desk"));
  ASSERT_TRUE(fill("PC name", "Study"));
  ASSERT_TRUE(click("Save"));
  ASSERT_TRUE(probe_.wait_for_text("Study", kLimit)) << probe_.text();
  auto renames = requests_to("/v1/devices/pc-1");
  ASSERT_EQ(renames.size(), 1u);
  EXPECT_EQ(renames[0]["method"], "PATCH");
  EXPECT_EQ(json::parse(*swl_sync::minisign::base64_decode(renames[0]["body_base64"].get<std::string>())),
            json({{"name", "Study"}}));

  // Unlinking the other PC, after the question.
  ASSERT_TRUE(click("Unlink", "Laptop"));
  ASSERT_TRUE(probe_.wait_for_text("Unlink Laptop? It stops syncing at once.", kLimit)) << probe_.text();
  ASSERT_TRUE(click("Unlink", "Unlink Laptop?"));
  ASSERT_TRUE(eventually([&] { return probe_.text().find("Laptop") == std::string::npos; }, kLimit))
      << probe_.text();
  const auto unlinked = requests_to("/v1/devices/pc-2");
  ASSERT_EQ(unlinked.size(), 1u);
  EXPECT_EQ(unlinked[0]["method"], "DELETE");

  // Downloading the account's data to where the save dialog says.
  const fsys::path saved = home_ / "Documents" / "my journeys.zip";
  fsys::create_directories(saved.parent_path());
  ASSERT_TRUE(probe_.script_dialogs(json::array({{{"path", saved.string()}}})));
  ASSERT_TRUE(click("Download"));
  ASSERT_TRUE(probe_.wait_for_text("Saved.", kLimit)) << probe_.text();
  EXPECT_EQ(swl_test::read(saved), archive);
  EXPECT_EQ(probe_.dialogs(), json::parse(R"([{"kind": "save", "suggestedName": "stridewell.zip"}])"));

  // Unlinking this PC: back to setup, the token gone, the picked folder kept.
  ASSERT_TRUE(click("Unlink", "Linked to Player#1234"));
  ASSERT_TRUE(probe_.wait_for_text("Unlink this PC? Syncing stops here.", kLimit)) << probe_.text();
  ASSERT_TRUE(click("Unlink", "Unlink this PC?"));
  ASSERT_TRUE(probe_.wait_for_text("Set up Stridewell", kLimit)) << probe_.text();
  EXPECT_TRUE(item->wait_for_entry("line", "Not linked", false, kLimit)) << tray_line(*item);
  EXPECT_FALSE(fsys::exists(data_ / "token"));
  const auto state = swl_sync::state::State::load(data_ / "state.json");
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(state->pc, std::nullopt);
  EXPECT_EQ(state->picked, std::vector<fsys::path>{tree.path()});
  const auto forgotten = requests_to("/v1/devices/pc-1");
  ASSERT_EQ(forgotten.size(), 2u);
  EXPECT_EQ(forgotten[1]["method"], "DELETE");
  const json devices = server_.call({{"cmd", "devices"}})["devices"];
  EXPECT_TRUE(devices[0]["unlinked"].get<bool>());

  app_test::quit(program, *item);
}

TEST_F(Journey, AFailingThenStalledServerShowsInTheLineAndLosesNoSessionOnceItAnswersAgain) {
  const auto tree = linked_install();
  const auto bo = tree.saved_file("_retail_", "ACC", "Realm", "Bo", app_test::saved_text("Bo-Realm"));
  Program program({SWL_PROGRAM}, env());
  auto item = started(program);
  ASSERT_TRUE(item.has_value());
  ASSERT_TRUE(eventually([&] { return tray_line(*item) == "Synced just now"; }, kLimit)) << tray_line(*item);
  ASSERT_EQ(uploads().size(), 2u);
  const std::string offline = "Can't reach the server, trying again";

  // The server fails every upload: Ana's new session can't go up.
  server_.call({{"cmd", "script"},
                {"method", "POST"},
                {"path", "/v1/upload"},
                {"reply", {{"status", 500}, {"body", R"({"error":"internal"})"}}}});
  const std::string ana_played = app_test::saved_text("Ana-Realm", "  level = 11,\n");
  swl_test::write(ana_, ana_played);
  ASSERT_TRUE(item->wait_for_entry("line", offline, false, kLimit)) << tray_line(*item);
  EXPECT_TRUE(probe_.wait_for_text(offline, kLimit)) << probe_.text();
  EXPECT_EQ(health(), "false");
  EXPECT_EQ(uploads().back().text, ana_played);
  shot("failing");

  // Then it takes uploads and never answers: each attempt ends at the
  // client's time-out, and the program tries again after its rest. The
  // stall takes the failure's place at once: no retry slips between them.
  server_.call({{"cmd", "script"},
                {"method", "POST"},
                {"path", "/v1/upload"},
                {"reply", {{"stall", "before_head"}}}});
  const std::string bo_played = app_test::saved_text("Bo-Realm", "  level = 31,\n");
  swl_test::write(bo, bo_played);
  const auto before_stall = uploads().size();
  ASSERT_TRUE(eventually([&] { return uploads().size() >= before_stall + 2; }, kLimit));
  EXPECT_EQ(tray_line(*item), offline);
  EXPECT_NE(probe_.text().find(offline), std::string::npos);
  EXPECT_TRUE(program.running());

  // Back: every session changed meanwhile reaches the server. A pass may
  // succeed before they go (a rescan restarts their quiet time, and a
  // periodic pass runs meanwhile), so the line is no sign of them: the
  // server's record is.
  server_.call({{"cmd", "clear_scripts"}});
  server_.call({{"cmd", "release"}});
  EXPECT_TRUE(eventually([&] { return on_server("Ana") == ana_played && on_server("Bo") == bo_played; }, kLimit))
      << "Ana: " << on_server("Ana").value_or("none") << "\nBo: " << on_server("Bo").value_or("none");
  ASSERT_TRUE(item->wait_for_entry("line", "Synced just now", false, kLimit)) << tray_line(*item);
  EXPECT_TRUE(probe_.wait_for_text("Synced just now", kLimit)) << probe_.text();
  EXPECT_TRUE(eventually([&] { return health() == "true"; }, kLimit));

  app_test::quit(program, *item);
}

}  // namespace
