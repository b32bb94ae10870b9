/*
 * Tests for the app's commands: the command table's names, argument keys and types, and run modes;
 * the cleaning of PC and link names; the start-at-login entry written under a temporary HOME; and
 * the Runner actions and link attempts. The action tests drive run_action and restart_stopped
 * against a Runner behind a SharedRunner mutex, with a hooked watch loop that only counts its
 * starts. The stalled-server test uses the engine's own loop against a FakeServer that holds an
 * upload unanswered. The link tests run link_attempt with a LinkHost whose page opening and
 * commits are only recorded, so each test checks which attempt may publish or commit.
 */
#include "stridewell_app/commands.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fake_server.hpp"
#include "game_tree.hpp"
#include "process.hpp"
#include "runner_fixture.hpp"
#include "stridewell_shell/autostart.hpp"
#include "temp_dir.hpp"

namespace fsys = std::filesystem;
namespace commands = stridewell_app::commands;
using stridewell_app::Links;
using stridewell_app::Notifier;
using stridewell_app::Runner;
using stridewell_app::RunnerAction;
using stridewell_app::RunnerHooks;
using stridewell_app::SharedRunner;
using stridewell_app::Status;
using stridewell_shell::ArgType;
using stridewell_shell::RunMode;
using swl_test::FakeServer;
using swl_test::Reply;
using swl_test::TempDir;
using namespace std::chrono_literals;

namespace {

namespace json = swl_sync::json;

// ---- the command table ----------------------------------------------------------

TEST(CommandTable, EveryCommandTakesItsArgumentKeysAndRunsAsItShould) {
  // One expected command: its name, its argument keys with their types in order, and the mode it
  // runs in.
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, ArgType>> args;
    RunMode mode;
  };
  const std::vector<Case> cases = {
      {"status", {}, RunMode::Now},
      {"host_name", {}, RunMode::Now},
      {"link", {{"name", ArgType::Text}}, RunMode::Thread},
      {"unlink", {}, RunMode::Thread},
      {"set_paused", {{"paused", ArgType::Boolean}}, RunMode::Thread},
      {"pick_folder", {}, RunMode::Thread},
      {"set_starts_at_login", {{"on", ArgType::Boolean}}, RunMode::Now},
      {"delete_account", {}, RunMode::Now},
      {"install_update", {}, RunMode::Now},
      {"check_update", {}, RunMode::Task},
      {"install_addon", {{"path", ArgType::Text}}, RunMode::Task},
      {"update_addon", {{"path", ArgType::Text}}, RunMode::Task},
      {"set_addon_updates", {{"on", ArgType::Boolean}}, RunMode::Task},
      {"characters", {}, RunMode::Task},
      {"versions", {{"id", ArgType::Int64}}, RunMode::Task},
      {"restore", {{"id", ArgType::Int64}, {"version", ArgType::Int64}}, RunMode::Task},
      {"remove_character", {{"id", ArgType::Int64}}, RunMode::Task},
      {"devices", {}, RunMode::Task},
      {"rename_device", {{"id", ArgType::Text}, {"name", ArgType::Text}}, RunMode::Task},
      {"unlink_device", {{"id", ArgType::Text}}, RunMode::Task},
      {"export_data", {}, RunMode::Task},
  };
  // Fixes the list at 21 entries so a dropped case is noticed; it doesn't check that the table
  // holds no other commands.
  ASSERT_EQ(cases.size(), 21u);
  const auto table = commands::table();
  // Checked before any lookup, so a table that reports an error fails here rather than as a
  // missing command further down.
  EXPECT_EQ(table.error(), "");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto* command = table.find(c.name);
    ASSERT_NE(command, nullptr);
    EXPECT_EQ(command->mode, c.mode);
    // Rebuilt as ordered pairs, so the comparison catches a wrong key order as well as a wrong
    // name or type.
    std::vector<std::pair<std::string, ArgType>> args;
    for (const auto& a : command->args) args.emplace_back(a.name, a.type);
    EXPECT_EQ(args, c.args);
    // Thread commands must carry an action on the Runner; Now and Task commands carry a body
    // instead. Only their presence is checked.
    if (c.mode == RunMode::Thread) {
      EXPECT_TRUE(command->action);
    } else {
      EXPECT_TRUE(command->body);
    }
  }
}

TEST(CommandTable, ANameInAnotherCaseIsNotACommand) {
  const auto table = commands::table();
  // Lookup is exact: another case, a trailing space or the empty name finds nothing.
  for (const char* name : {"Status", "STATUS", "Set_paused", "hostName", "status ", ""})
    EXPECT_EQ(table.find(name), nullptr) << name;
}

TEST(CommandTable, AnArgumentOfAnotherTypeIsRefusedBeforeTheBodyRuns) {
  const auto table = commands::table();
  struct Case {
    std::string command;
    std::string args;
  };
  // Each case breaks one rule: a string or a number for a boolean, a missing key, null or a number
  // for text, a string or a fraction for an Int64, or restore without its version.
  const Case cases[] = {
      {"set_paused", R"({"paused":"true"})"},
      {"set_paused", R"({"paused":1})"},
      {"set_paused", R"({})"},
      {"link", R"({"name":null})"},
      {"link", R"({"name":42})"},
      {"versions", R"({"id":"7"})"},
      {"versions", R"({"id":7.5})"},
      {"restore", R"({"id":7})"},
      {"rename_device", R"({"id":"pc-1","name":false})"},
      {"set_starts_at_login", R"({"on":"false"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.args);
    const auto* command = table.find(c.command);
    ASSERT_NE(command, nullptr);
    auto decoded = stridewell_shell::decode_args(*command, *json::parse(c.args));
    ASSERT_FALSE(decoded.has_value());
    // The refusal has to name the command, so the player can tell which call was refused.
    EXPECT_NE(decoded.error().find(c.command), std::string::npos) << decoded.error();
  }
}

// ---- names ----------------------------------------------------------------------

TEST(PcName, DropsEveryTrailingDotLocalAndOffersThisPcWhenNothingIsLeft) {
  struct Case {
    // Optional, to cover a machine that reports no host name at all.
    std::optional<std::string> host;
    std::string offered;
  };
  // The ".local" suffix is removed repeatedly ("deck.local.local" gives "deck") and only in lower
  // case. Spaces are kept, as are a bare "local" and ".localhost". Anything left empty gives "This
  // PC".
  const Case cases[] = {
      {"deck", "deck"},
      {"deck.local", "deck"},
      {"deck.local.local", "deck"},
      {".local", "This PC"},
      {".local.local", "This PC"},
      {"", "This PC"},
      {std::nullopt, "This PC"},
      {"deck.LOCAL", "deck.LOCAL"},
      {"deck.local ", "deck.local "},
      {"local", "local"},
      {"my.localhost", "my.localhost"},
  };
  for (const auto& c : cases) {
    // Views into the case's own string, which lives through the call.
    EXPECT_EQ(commands::pc_name(c.host ? std::optional<std::string_view>(*c.host) : std::nullopt), c.offered)
        << c.host.value_or("(none)");
  }
}

TEST(HostName, IsThePcNameOfThisMachinesName) {
  // Runs on the real machine, so only properties that hold for any host are checked.
  const std::string offered = commands::host_name();
  EXPECT_FALSE(offered.empty());
  EXPECT_FALSE(offered.ends_with(".local"));
}

TEST(LinkName, TrimsCutsToFortyCharactersAndFallsBackToTheHostName) {
  // 40 characters of two bytes each, 80 bytes in all, so the limit of forty is counted in
  // characters, not bytes.
  const std::string two_byte_40 = [] {
    std::string s;
    for (int i = 0; i < 40; ++i) s += "\xC3\xA9";  // é
    return s;
  }();
  struct Case {
    std::string given;
    std::string used;
  };
  // Cases: ASCII and Unicode spaces are trimmed from both ends. 45 'a' are cut to 40, and 41 é to
  // 40. With 39 'b' the four-byte emoji is the 40th character and stays whole while the "zz" is
  // dropped. Empty or all-space input falls back to host_name().
  const Case cases[] = {
      {"  Desk PC \t", "Desk PC"},
      {"\xE2\x80\x83" "Desk" "\xC2\xA0", "Desk"},  // em space and no-break space
      {std::string(45, 'a'), std::string(40, 'a')},
      {two_byte_40, two_byte_40},
      {two_byte_40 + "\xC3\xA9", two_byte_40},
      {"  " + std::string(39, 'b') + "\xF0\x9F\x98\x80" + "zz", std::string(39, 'b') + "\xF0\x9F\x98\x80"},
      {"", commands::host_name()},
      {" \t\n\xE2\x80\x83", commands::host_name()},
  };
  for (const auto& c : cases) EXPECT_EQ(commands::link_name(c.given), c.used) << c.given;
}

// ---- start at login -----------------------------------------------------------------

class StartAtLoginTest : public ::testing::Test {
 protected:
  // The AppImage path must name an existing file before the command can write an entry for it.
  void SetUp() override { swl_test::write(image_, "the AppImage"); }
  // The desktop entry under HOME's .config/autostart folder, which is where the command is
  // expected to write.
  fsys::path entry() const { return tmp_ / "home" / ".config" / "autostart" / "Stridewell.desktop"; }

  // Members are initialised in declaration order, so tmp_ exists before home_ and image_ are built
  // from it.
  TempDir tmp_;
  swl_test::ScopedEnv home_{"HOME", (tmp_ / "home").string()};
  fsys::path image_ = tmp_ / "apps" / "Stridewell-0.1.18-x86_64.AppImage";
  swl_test::AsAppImage appimage_{image_};
};

TEST_F(StartAtLoginTest, TurningItOnWritesTheEntryForTheAppImageAndOffRemovesIt) {
  ASSERT_TRUE(commands::set_starts_at_login(true).has_value());
  const auto text = swl_test::read(entry());
  ASSERT_TRUE(text.has_value());
  // The Exec line must quote the AppImage's full path and add --hidden. It is matched between
  // newlines so that it stands as a line of its own.
  EXPECT_NE(text->find("\nExec=\"" + image_.string() + "\" --hidden\n"), std::string::npos) << *text;

  ASSERT_TRUE(commands::set_starts_at_login(false).has_value());
  EXPECT_FALSE(fsys::exists(entry()));
  // Already off: still success.
  EXPECT_TRUE(commands::set_starts_at_login(false).has_value());
}

TEST_F(StartAtLoginTest, TheComponentsFailureIsTheAnswer) {
  // A plain file where the autostart folder should be makes writing the entry fail.
  swl_test::write(tmp_ / "home" / ".config" / "autostart", "a file where the folder goes");
  const auto on = commands::set_starts_at_login(true);
  ASSERT_FALSE(on.has_value());
  EXPECT_FALSE(on.error().empty());

  fsys::remove(tmp_ / "home" / ".config" / "autostart");
  // A non-empty directory at the entry's path can't be removed as a file, so turning it off fails
  // too.
  fsys::create_directories(entry() / "in-the-way");
  const auto off = commands::set_starts_at_login(false);
  ASSERT_FALSE(off.has_value());
  EXPECT_FALSE(off.error().empty());
}

// A desktop entry holds UTF-8 text alone: it can't name a file whose path is
// not, and an entry naming another file would start nothing at login.
TEST_F(StartAtLoginTest, AnAppImageWhosePathIsNotTextLeavesTheEntryAndSaysWhy) {
  // A lone 0xE9 byte makes this folder name invalid UTF-8.
  const fsys::path odd = tmp_ / "caf\xE9" / "Stridewell.AppImage";
  swl_test::write(odd, "the AppImage");
  swl_test::AsAppImage appimage(odd);
  const auto on = commands::set_starts_at_login(true);
  ASSERT_FALSE(on.has_value());
  EXPECT_EQ(on.error(),
            "the Stridewell file's path can't be written into the login entry; move it to a folder whose name has "
            "only ordinary characters");
  EXPECT_FALSE(fsys::exists(entry()));

  // An entry written before (from a folder with an ordinary name) stays as it is.
  const std::string earlier = "[Desktop Entry]\nExec=\"/apps/Stridewell.AppImage\" --hidden\n";
  swl_test::write(entry(), earlier);
  // The refusal repeats, and the earlier entry is neither rewritten nor removed.
  EXPECT_FALSE(commands::set_starts_at_login(true).has_value());
  EXPECT_EQ(swl_test::read(entry()), earlier);
  // Turning it off still works.
  EXPECT_TRUE(commands::set_starts_at_login(false).has_value());
  EXPECT_FALSE(fsys::exists(entry()));
}

TEST_F(StartAtLoginTest, AFailedRepairAfterTurningItOnIsNotReported) {
  // The repair makes the entry longer; a file-size limit between the two
  // sizes lets the first write through and fails the repair's.
  const fsys::path long_name = tmp_ / std::string(200, 'x') / std::string(200, 'y') / "Stridewell.AppImage";
  swl_test::write(long_name, "the AppImage");
  swl_test::AsAppImage appimage(long_name);
  // The entry text as first written, without the path; its size sets the file-size limit.
  const auto plain = stridewell_shell::autostart::entry_text(
      stridewell_shell::autostart::current("Stridewell"));
  struct rlimit old_limit {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  // SIGXFSZ is ignored so that going over the limit fails the write instead of killing the test
  // process.
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit limit = old_limit;
  // Worked example: if the plain entry is 300 bytes, the limit is 316. The first write passes, and
  // the longer repair is cut off.
  limit.rlim_cur = plain.size() + 16;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
  const auto on = commands::set_starts_at_login(true);
  // The limit and the handler are restored at once, before any assertion can return early and
  // leave them in force.
  setrlimit(RLIMIT_FSIZE, &old_limit);
  std::signal(SIGXFSZ, old_handler);

  EXPECT_TRUE(on.has_value()) << on.error();
  const auto text = swl_test::read(entry());
  ASSERT_TRUE(text.has_value());
  // The entry still holds the first write, so the failed repair left no path in it.
  EXPECT_EQ(text->find(long_name.string()), std::string::npos);
}

// ---- Runner actions ---------------------------------------------------------------

// A data directory and a Runner whose watch loop only counts its starts and
// waits for its stop, or ends at once when told to.
class ActionTest : public ::testing::Test {
 protected:
  // Every test gets an existing data folder and one game install with a _retail_ addon folder.
  ActionTest() {
    fsys::create_directories(data_);
    install_ = tmp_ / "WoW";
    swl_test::GameTree(install_).with_addon("_retail_");
  }

  // Saves link state that picks the install, so that start() runs the watch loop.
  void link_here() {
    ASSERT_TRUE(app_test::save_link(app_test::linked_pc_state({install_}), data_, "token-1"));
  }

  Runner runner() {
    RunnerHooks hooks;
    // The hooked loop counts its starts and then polls every millisecond until it is told to stop
    // or end_loops_ is set.
    hooks.loop = [this](const swl_sync::api::Client&, swl_sync::state::State, const fsys::path&, const fsys::path&,
                        const swl_sync::watch::FolderSource&, stridewell_app::StopFlag stop,
                        stridewell_app::SyncingFlag, stridewell_app::UnlinkedFlag,
                        const swl_sync::watch::ReportCallback&) {
      loops_.fetch_add(1);
      while (!stop.get() && !end_loops_.load()) std::this_thread::sleep_for(1ms);
    };
    // A sleep hook that returns at once, so no wait in the Runner slows the tests.
    hooks.sleep = [](std::chrono::milliseconds) {};
    return Runner("http://127.0.0.1:9", data_, swl_sync::sync::games, notifier_, hooks);
  }

  TempDir tmp_;
  fsys::path data_ = tmp_ / "data";
  fsys::path install_;
  std::atomic<int> loops_{0};
  std::atomic<bool> end_loops_{false};
  std::mutex mutex_;
  std::vector<Status> published_;
  std::function<void(const Status&)> on_publish_;
  // on_publish_ runs before mutex_ is taken, so a hook can inspect other locks while a publication
  // happens.
  Notifier notifier_{[this](const Status& s) {
    if (on_publish_) on_publish_(s);
    const std::lock_guard lock(mutex_);
    published_.push_back(s);
  }};
};

// Problems and a link code are preset, and the hook tries the runner mutex during each
// publication. A successful try_lock shows the failure was published after run_action let go of
// it.
TEST_F(ActionTest, AFailingActionLeavesExactlyItsOwnProblemAndPublishesOutsideTheRunnerMutex) {
  SharedRunner shared(runner());
  notifier_.update([](Status& s) {
    s.problems = {"One", "Two", "Three"};
    s.link_code = "WDJB-MJHT";
  });
  bool mutex_free = false;
  on_publish_ = [&](const Status&) {
    mutex_free = shared.mutex.try_lock();
    if (mutex_free) shared.mutex.unlock();
  };
  commands::run_action(shared, notifier_,
                       [](Runner&) -> std::expected<void, std::string> { return std::unexpected("It broke"); });
  const Status s = notifier_.get();
  // The action's error replaces every earlier problem, while the link code is left as it was.
  EXPECT_EQ(s.problems, std::vector<std::string>{"It broke"});
  EXPECT_EQ(s.link_code, "WDJB-MJHT");
  EXPECT_TRUE(mutex_free);
}

TEST_F(ActionTest, ASucceedingActionPublishesNothingOfItsOwn) {
  SharedRunner shared(runner());
  notifier_.update([](Status& s) { s.problems = {"Old"}; });
  const auto before = published_.size();
  bool ran = false;
  commands::run_action(shared, notifier_, [&](Runner&) -> std::expected<void, std::string> {
    ran = true;
    return {};
  });
  EXPECT_TRUE(ran);
  // A successful action adds no publication, so the old problems stay on screen.
  EXPECT_EQ(published_.size(), before);
  EXPECT_EQ(notifier_.get().problems, std::vector<std::string>{"Old"});
}

TEST_F(ActionTest, ActionsWaitForTheRunnerMutex) {
  SharedRunner shared(runner());
  // The test thread holds the runner mutex, so the action has to wait for it.
  std::unique_lock held(shared.mutex);
  std::atomic<bool> ran{false};
  std::thread action([&] {
    commands::run_action(shared, notifier_, [&](Runner&) -> std::expected<void, std::string> {
      ran = true;
      return {};
    });
  });
  // 50 ms gives the action thread time to run if it didn't wait. It doesn't prove the wait, but it
  // catches a missing lock.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(ran.load());
  held.unlock();
  action.join();
  EXPECT_TRUE(ran.load());
}

TEST_F(ActionTest, TheRestartStartsOnlyAStoppedRunnerThatIsNotFoundUnlinked) {
  link_here();
  Runner r = runner();
  r.start();
  // Linked, so start() runs the hooked loop once.
  ASSERT_TRUE(swl_test::eventually([&] { return loops_.load() == 1; }, 20s));

  // A watcher runs: nothing to do.
  ASSERT_TRUE(commands::restart_stopped(r).has_value());
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(loops_.load(), 1);

  // Its loop ended on its own: started again.
  end_loops_ = true;
  ASSERT_TRUE(swl_test::eventually([&] { return r.watcher_idle(); }, 20s));
  end_loops_ = false;
  ASSERT_TRUE(commands::restart_stopped(r).has_value());
  ASSERT_TRUE(swl_test::eventually([&] { return loops_.load() == 2; }, 20s));

  // Ended again, but the last pass found this PC unlinked: left alone.
  r.unlinked().set();
  end_loops_ = true;
  ASSERT_TRUE(swl_test::eventually([&] { return r.watcher_idle(); }, 20s));
  const auto publications = published_.size();
  ASSERT_TRUE(commands::restart_stopped(r).has_value());
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(loops_.load(), 2);
  EXPECT_EQ(published_.size(), publications);
  // Stops the watcher so its thread ends before the fixture's members are destroyed.
  r.stop_watcher();
}

TEST_F(ActionTest, TheRestartStartsARunnerThatRunsNoWatcherAgainAndRepublishes) {
  // Not linked: no watcher is ever started, so every restart reads the state
  // and publishes again.
  Runner r = runner();
  r.start();
  const auto publications = published_.size();
  ASSERT_TRUE(commands::restart_stopped(r).has_value());
  EXPECT_GT(published_.size(), publications);
  EXPECT_EQ(loops_.load(), 0);
  EXPECT_EQ(notifier_.get().line, "Not linked");
}

// ---- Runner actions while the sync server stalls -------------------------------------

// A linked PC with one character whose upload the server holds without an
// answer, and the program's Runner behind its mutex with the engine's own
// watch loop.
TEST(StalledServer, PauseThenResumeTwiceEndsResumedWithoutWaitingForTheHeldUpload) {
  FakeServer server;
  TempDir tmp;
  const fsys::path data = tmp / "data";
  swl_test::GameTree tree(tmp / "WoW");
  tree.with_addon("_retail_");
  const auto file = tree.saved_file("_retail_", "ACC", "Realm", "Ana", app_test::saved_text("Ana-Realm"));
  // Links the PC with the fake server's token for device pc-1.
  ASSERT_TRUE(app_test::save_link(app_test::linked_pc_state({tree.path()}), data, server.add_device("pc-1")));
  Reply held = Reply::json({{"version", 1}, {"status", "stored"}});
  // Every upload reply stalls before its head, so an upload that is sent never gets an answer
  // until release().
  held.stall = swl_test::Stall::BeforeHead;
  server.script("POST", "/v1/upload", held);

  Notifier notifier([](const Status&) {});
  SharedRunner shared(Runner(server.base(), data, swl_sync::sync::games, notifier));
  shared.runner.start();
  // Waits for the first upload, so the engine is stuck on a held request before any action runs.
  ASSERT_TRUE(server.wait_for_requests(1, 60s));

  std::atomic<int> done{0};
  // Each call runs set_paused on its own thread through run_action and counts its end in done.
  auto act = [&](bool paused) {
    return std::thread([&, paused] {
      commands::run_action(shared, notifier, [paused](Runner& r) -> std::expected<void, std::string> {
        r.set_paused(paused);
        return {};
      });
      done.fetch_add(1);
    });
  };
  // Pause; the player sees it and asks twice to resume, as the tray does.
  std::thread pause = act(true);
  // Resuming waits until the pause is visible, so the actions run in the order pause, resume,
  // resume.
  ASSERT_TRUE(swl_test::eventually([&] { return notifier.get().paused; }, 60s));
  std::thread resume = act(false);
  std::thread again = act(false);
  // All three end while the server still holds every upload.
  const bool ended = swl_test::eventually([&] { return done.load() == 3; }, 60s);
  const Status s = notifier.get();
  const auto stored = swl_sync::state::State::load(data / "state.json");
  bool running = false;
  // The mutex is taken only if all three actions ended. Otherwise a stuck action could hold it and
  // this lock would hang.
  if (ended) {
    const std::lock_guard lock(shared.mutex);
    running = !shared.runner.watcher_idle();
  }
  // Only now does the server answer (a Runner that waits for it fails above).
  server.clear_scripts();
  server.release();
  pause.join();
  resume.join();
  again.join();
  // Asserted only after the joins, so no action thread is left running when the test fails.
  ASSERT_TRUE(ended);

  EXPECT_FALSE(s.paused);
  EXPECT_TRUE(running);
  EXPECT_EQ(s.line, "Syncing\xE2\x80\xA6");
  EXPECT_EQ(s.problems, std::vector<std::string>{});
  EXPECT_FALSE(s.offline);
  // The uploads the stops cut short left nothing behind; a later pass sends the file.
  ASSERT_TRUE(stored.has_value());
  EXPECT_TRUE(stored->uploaded.empty());
  EXPECT_TRUE(stored->refused.empty());
  ASSERT_TRUE(swl_test::eventually([&] { return notifier.get().last_synced.has_value(); }, 60s));
  EXPECT_TRUE(swl_sync::state::State::load(data / "state.json")->uploaded.contains(file));
  // More than the held upload reached the server, so the file was sent again after the stops.
  EXPECT_GT(server.requests_to("/v1/upload").size(), 1u);
  const std::lock_guard lock(shared.mutex);
  shared.runner.stop_watcher();
}

// ---- link ---------------------------------------------------------------------------

// The fake sync server, a Notifier that keeps every publication, and a link
// host that records the pages it opened and the commits it was handed.
class LinkTest : public ::testing::Test {
 protected:
  // A LinkHost whose page opening and commits are only recorded. Its sleep returns at once, so the
  // poll interval of 5 doesn't slow the test.
  commands::LinkHost host() {
    return commands::LinkHost{
        .base = server_.base(),
        .notifier = notifier_,
        .links = &links_,
        .open =
            [this](const std::string& address) {
              const std::lock_guard lock(mutex_);
              opened_.push_back(address);
            },
        .sleep = [](std::uint64_t) {},
        .commit =
            [this](RunnerAction action) {
              const std::lock_guard lock(mutex_);
              commits_.push_back(std::move(action));
            },
    };
  }

  std::vector<std::string> opened() {
    const std::lock_guard lock(mutex_);
    return opened_;
  }
  std::size_t commits() {
    const std::lock_guard lock(mutex_);
    return commits_.size();
  }
  std::vector<Status> published() {
    const std::lock_guard lock(mutex_);
    return published_;
  }

  // A device-code answer of the fake server's shape with this user code.
  Reply code_reply(const std::string& user_code) {
    // A device-code answer with this user code; its complete verification address carries the code
    // as a query parameter.
    return Reply::json({{"device_code", "device-code-1"},
                        {"user_code", user_code},
                        {"verification_uri", server_.base() + "/link"},
                        {"verification_uri_complete", server_.base() + "/link?code=" + user_code},
                        {"interval", 5},
                        {"expires_in", 900}});
  }

  FakeServer server_;
  Links links_;
  std::mutex mutex_;
  std::vector<std::string> opened_;
  std::vector<RunnerAction> commits_;
  std::vector<Status> published_;
  Notifier notifier_{[this](const Status& s) {
    const std::lock_guard lock(mutex_);
    published_.push_back(s);
  }};
};

TEST_F(LinkTest, TheNewestAttemptShowsItsCodeOpensThePageAndCommitsUnderTheTrimmedName) {
  // The server approves, so the attempt goes on to link and commit.
  server_.approve();
  notifier_.update([](Status& s) { s.problems = {"Old"}; });
  commands::link_attempt(host(), "  Desk PC  ");

  const auto links = server_.requests_to("/v1/link");
  ASSERT_EQ(links.size(), 1u);
  // The name is trimmed before it is sent to /v1/link.
  EXPECT_EQ(links[0].param("name"), "Desk PC");
  const std::string page = server_.base() + "/link?code=WDJB-MJHT";
  EXPECT_EQ(opened(), std::vector<std::string>{page});
  // The code is on screen before the page opens, with the problems gone.
  const auto shown = published();
  // Two publications: the "Old" problems set above, then the code with the problems cleared.
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[1].link_code, "WDJB-MJHT");
  EXPECT_EQ(shown[1].link_url, page);
  EXPECT_EQ(shown[1].problems, std::vector<std::string>{});
  EXPECT_EQ(commits(), 1u);
  // The attempt registered itself once in links_.
  EXPECT_EQ(links_.counter.load(), 1u);
}

TEST_F(LinkTest, AFailureOfTheNewestAttemptTakesTheCodeAwayAndSaysWhy) {
  // The single queued poll answer refuses the link, so the attempt fails after its code was shown.
  server_.queue_polls({{{"error", "access_denied"}, {"error_description", "the player said no"}}});
  commands::link_attempt(host(), "Desk");
  const Status s = notifier_.get();
  EXPECT_EQ(s.link_code, std::nullopt);
  EXPECT_EQ(s.link_url, std::nullopt);
  ASSERT_EQ(s.problems.size(), 1u);
  EXPECT_TRUE(s.problems[0].starts_with("Linking didn't finish: ")) << s.problems[0];
  EXPECT_EQ(commits(), 0u);
}

TEST_F(LinkTest, AFailureToGetACodeIsShownToo) {
  // The device-code request fails with 503, so no code is shown and no page opens.
  server_.script("POST", "/api/auth/device/code", Reply::text("down", 503));
  commands::link_attempt(host(), "Desk");
  EXPECT_EQ(notifier_.get().problems,
            std::vector<std::string>{"Linking didn't finish: couldn't reach the server: the server answered 503"});
  EXPECT_TRUE(opened().empty());
}

TEST_F(LinkTest, AnAttemptWhoseCodeArrivesAfterANewerOnesShowsNothingAndCommitsNothing) {
  server_.approve();
  Reply stalled = code_reply("FIRST-CODE");
  stalled.stall = swl_test::Stall::BeforeHead;
  // Only the first code request stalls; the second attempt's request gets the default code
  // WDJB-MJHT.
  server_.script_once("POST", "/api/auth/device/code", stalled);
  std::thread first([&] { commands::link_attempt(host(), "First"); });
  // Once recorded, the first attempt's request holds the stalled reply, and
  // the release below ends its stall wherever its answer is by then.
  ASSERT_TRUE(server_.wait_for_requests(1, 60s));

  // The second attempt is newer than the stalled one and links to the end while the first still
  // waits.
  commands::link_attempt(host(), "Second");
  EXPECT_EQ(commits(), 1u);
  const std::string second_page = server_.base() + "/link?code=WDJB-MJHT";
  EXPECT_EQ(notifier_.get().link_code, "WDJB-MJHT");
  const auto before = published().size();

  server_.release();
  first.join();
  // After release the first attempt gets its code late. It publishes nothing, opens no page and
  // doesn't call /v1/link.
  EXPECT_EQ(published().size(), before);
  EXPECT_EQ(notifier_.get().link_code, "WDJB-MJHT");
  EXPECT_EQ(opened(), std::vector<std::string>{second_page});
  EXPECT_EQ(commits(), 1u);
  EXPECT_EQ(server_.requests_to("/v1/link").size(), 1u);
}

TEST_F(LinkTest, AnAttemptReplacedWhileItLinksDropsItsSuccessAndItsFailure) {
  server_.approve();
  // Runs once with a successful link answer and once with a failure. commits stays 0 across both
  // because the fixture is shared.
  for (const int status : {200, 500}) {
    SCOPED_TRACE(status);
    Reply stalled = status == 200 ? Reply::json({{"token", "account-token-1"}, {"pc", "pc-1"}, {"battletag", "P#1"}})
                                  : Reply::text("oops", 500);
    stalled.stall = swl_test::Stall::BeforeHead;
    server_.script_once("POST", "/v1/link", stalled);
    server_.clear_requests();
    std::thread attempt([&] { commands::link_attempt(host(), "Desk"); });
    ASSERT_TRUE(swl_test::eventually([&] { return !server_.requests_to("/v1/link").empty(); }, 20s));
    // Starts a newer attempt while the first waits on its /v1/link answer, so the first must drop
    // whatever it receives.
    links_.begin();  // a newer attempt
    const auto before = published().size();
    server_.release();
    attempt.join();
    EXPECT_EQ(published().size(), before);
    EXPECT_EQ(commits(), 0u);
  }
}

TEST_F(LinkTest, ASuccessLinksSyncsAndClearsTheCode) {
  TempDir tmp;
  const fsys::path data = tmp / "data";
  swl_test::GameTree tree(tmp / "WoW");
  tree.with_addon("_retail_");
  tree.saved_file("_retail_", "ACC", "Realm", "Ana", app_test::saved_text("Ana-Realm"));
  // The state picks the install but holds no link, so the Runner has nothing to sync until the
  // commit.
  swl_sync::state::State state;
  state.picked = {tree.path()};
  fsys::create_directories(data);
  ASSERT_TRUE(state.save(data / "state.json").has_value());

  RunnerHooks hooks;
  hooks.loop = app_test::quick_loop();
  SharedRunner shared(Runner(server_.base(), data, swl_sync::sync::games, notifier_, hooks));
  shared.runner.start();
  server_.approve();
  auto h = host();
  // The commit runs its action on the shared Runner through run_action, as the program does,
  // instead of only recording it.
  h.commit = [&](RunnerAction action) { commands::run_action(shared, notifier_, action); };
  commands::link_attempt(h, "Desk");

  // The sync after linking ends with last_synced set, by which point the code has been cleared and
  // the upload sent.
  ASSERT_TRUE(swl_test::eventually([&] { return notifier_.get().last_synced.has_value(); }, 60s));
  const Status s = notifier_.get();
  EXPECT_EQ(s.linked_to, "Player#1234");
  EXPECT_EQ(s.pc, "pc-1");
  EXPECT_EQ(s.link_code, std::nullopt);
  EXPECT_EQ(s.link_url, std::nullopt);
  EXPECT_EQ(server_.requests_to("/v1/upload").size(), 1u);
  // The account token from the fake server's link answer is saved in the data folder's token file.
  EXPECT_EQ(swl_sync::state::TokenFile{data / "token"}.get(), "account-token-1");
  const std::lock_guard lock(shared.mutex);
  shared.runner.stop_watcher();
}

}  // namespace
