/*
 * Exercises the self-update of an AppImage build through update::run, update::restart_now and
 * update::check_update, each given a Host made by the Program class. A run fetches the release
 * description, refuses unusable releases, downloads and checks the build's signature, and
 * publishes `ready`. It then waits in 5-second steps while the program is in use, stops the
 * watcher, installs and restarts. A failure publishes `failed` and leaves syncing running or
 * resumes it. The process-wide flags update::UPDATING and update::RESTART_NOW carry state between
 * runs, so each Program resets them before a case begins.
 */
#include "stridewell_app/update.hpp"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fake_server.hpp"
#include "minisign_tool.hpp"
#include "process.hpp"
#include "runner_fixture.hpp"
#include "stridewell_config/config.hpp"
#include "temp_dir.hpp"

namespace {

namespace stdfs = std::filesystem;
namespace update = stridewell_app::update;
namespace update_state = stridewell_app::update_state;
using nlohmann::json;
using stridewell_app::Status;
using stridewell_app::UpdateState;
using swl_test::Reply;
using namespace std::chrono_literals;

// The Notifier's fixed clock, also the time stamped into kUpdated.
constexpr std::uint64_t kNow = 1'700'000'000;

// The builds are scripts that write which build they are into the file given.
constexpr std::string_view kOldBuild = "#!/bin/sh\necho old > \"$1\"\n";
constexpr std::string_view kNewBuild = "#!/bin/sh\necho new > \"$1\"\n";
// Served by the fake server and named as the build's URL in every description this file publishes.
constexpr std::string_view kBuildPath = "/app/Stridewell-0.2.0.AppImage";

// The program as a run sees it: a running AppImage in a folder of its own;
// the download server publishing 0.2.0 signed with the build's key (whose
// public half the configuration carries); a linked PC whose Runner runs a
// watcher that only waits for its stop; the popover, the sleep and the
// restart under the test's control. The restart starts the installed file.
class Program {
 public:
  // The flags are globals that outlive a Program: the "installed" case ends with UPDATING still
  // true, and without this reset the next case's run would return at once.
  Program() {
    update::UPDATING = false;
    update::RESTART_NOW = false;

    // Written executable, because the restart runs whatever file sits at this path: the old script
    // before an install, the new one after.
    swl_test::write(appimage_, kOldBuild);
    stdfs::permissions(appimage_, stdfs::perms(0755));
    serve_build(std::string(kNewBuild));

    // Points the updater at the fake server's description.
    config_.plugins["updater"]["endpoints"] = json::array({server_.base() + "/app/latest.json"});

    // A saved link makes the Runner start a watcher; the wait for it ensures later stop counts
    // start from one running watcher.
    EXPECT_TRUE(app_test::save_link(app_test::linked_pc_state(), dir_ / "data", "token-1"));
    shared_.runner.start();
    EXPECT_EQ(watchers_started(), 1);
  }

  // Runs started on threads of their own hold a copy of the Host; this fixture
  // outlives them all.
  ~Program() { wait_for_other_runs(); }

  // Waits until no run started by restart_now or check_update holds a Host.
  void wait_for_other_runs() {
    // Each Host's callbacks capture a copy of alive_, so a count above 1 means some run still
    // holds a Host.
    swl_test::eventually([&] { return alive_.use_count() == 1; }, 60s);
    EXPECT_EQ(alive_.use_count(), 1);
  }

  // Serves `bytes` as the build and publishes 0.2.0 signed for them.
  void serve_build(std::string bytes) {
    Reply build;
    build.body = bytes;
    build.content_type = "application/octet-stream";
    server_.script("GET", std::string(kBuildPath), build);
    // Signed as the packer signs a build: the comment names its file.
    signature_ = key_.sign_base64(bytes, false, "timestamp:1735786800\tfile:Stridewell-0.2.0-x86_64.AppImage");
    // Published last, because the description embeds signature_, which is set just above.
    publish(description("0.2.0"));
  }
  // Without a signature argument, the last one made by serve_build is used, so changing only the
  // version keeps a valid signature.
  json description(const std::string& version, std::optional<std::string> signature = std::nullopt) const {
    return {{"version", version},
            {"notes", "Faster syncing."},
            {"pub_date", "2025-03-01T12:00:00Z"},
            {"platforms",
             {{"linux-x86_64",
               {{"url", server_.base() + std::string(kBuildPath)}, {"signature", signature.value_or(signature_)}}}}}};
  }
  void publish(const json& description) { server_.script("GET", "/app/latest.json", Reply::json(description)); }
  swl_test::FakeServer& server() { return server_; }
  const stdfs::path& appimage() const { return appimage_; }

  // The Busy flag is the Runner's own syncing flag, so set_syncing makes the run see the program
  // as in use.
  update::Host host() {
    const auto alive = alive_;
    return update::Host{
        config_,
        notifier_,
        stridewell_app::Busy{shared_.runner.syncing()},
        &shared_,
        [this, alive] { return popover_.load(); },
        [this, alive] { return restart(); },
        [this, alive](std::chrono::milliseconds step) { slept(step); },
    };
  }

  // --- What the test controls.
  std::atomic<bool> popover_{false};
  // Called at each idle step with its number (1 for the first).
  std::function<void(int)> on_sleep_;
  void set_update(UpdateState state) {
    notifier_.update([&state](Status& s) { s.update = std::move(state); });
  }
  void set_syncing(bool on) { shared_.runner.syncing().set(on); }
  void set_link_code(std::optional<std::string> code) {
    notifier_.update([&code](Status& s) { s.link_code = std::move(code); });
  }

  // --- What the test observes.
  Status status() const { return notifier_.get(); }
  // The update states published since the last call, runs of equal ones as one.
  std::vector<UpdateState> published() {
    // A run may publish the same state several times, for example `ready` on each idle step.
    // Folding repeats lets a case compare only the changes. Clearing means each call returns only
    // what came after the previous call, which is why cases discard the states from their setup
    // first.
    std::lock_guard lock(mutex_);
    std::vector<UpdateState> states;
    for (const auto& s : published_)
      if (states.empty() || !(states.back() == s.update)) states.push_back(s.update);
    published_.clear();
    return states;
  }
  std::vector<std::chrono::milliseconds> sleeps() {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }
  int restarts() {
    std::lock_guard lock(mutex_);
    return restarts_;
  }
  bool wait_for_restart() {
    std::unique_lock lock(mutex_);
    // False if no restart came within a minute.
    return changed_.wait_for(lock, 60s, [this] { return restarts_ > 0; });
  }
  // What the build started by the restart wrote.
  std::optional<std::string> started() const { return swl_test::read(dir_ / "started"); }
  // How many watcher threads have run, once `at_least` have (or a minute passed).
  int watchers_started(int at_least = 1) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 60s, [&] { return watchers_ >= at_least; });
    return watchers_;
  }
  // How many watcher threads were stopped (joined, so counted by now).
  int watcher_stops() {
    std::lock_guard lock(mutex_);
    return stops_;
  }
  bool watcher_running() const { return !shared_.runner.watcher_idle(); }
  // Whether a watcher ran when the restart was asked for.
  bool watcher_ran_at_restart() {
    std::lock_guard lock(mutex_);
    return watcher_at_restart_;
  }

  // The folder listing catches any leftover download beside the AppImage, not just a changed file.
  void expect_appimage_untouched() const {
    EXPECT_EQ(swl_test::read(appimage_), kOldBuild);
    EXPECT_EQ(stdfs::status(appimage_).permissions(), stdfs::perms(0755));
    std::vector<std::string> names;
    for (const auto& entry : stdfs::directory_iterator(appimage_.parent_path()))
      names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"Stridewell.AppImage"});
  }

 private:
  // Twenty steps of 5 s is far beyond what any case needs for its wait.
  static constexpr int kMostSleeps = 20;

  // on_sleep_ is called outside the lock because callbacks call published() and status(), and
  // published() takes mutex_ again.
  void slept(std::chrono::milliseconds step) {
    int n = 0;
    {
      std::lock_guard lock(mutex_);
      sleeps_.push_back(step);
      n = static_cast<int>(sleeps_.size());
    }
    if (on_sleep_) on_sleep_(n);
    // All three conditions that keep the program busy are cleared, so a stuck run can finish and
    // the failure gets reported.
    if (n == kMostSleeps) {
      // A wait that should have ended long ago: fail, and let it end.
      ADD_FAILURE() << "the idle wait went on";
      popover_ = false;
      set_syncing(false);
      set_link_code(std::nullopt);
    }
  }

  // The watcher's state is read before the build runs. Cases expect it stopped here, which shows
  // the run stops syncing before it restarts. A restart is counted even when the build exits
  // nonzero.
  std::expected<void, std::string> restart() {
    const bool watcher = watcher_running();
    const int status = swl_test::run({appimage_.string(), (dir_ / "started").string()});
    std::lock_guard lock(mutex_);
    watcher_at_restart_ = watcher;
    ++restarts_;
    changed_.notify_all();
    if (status != 0) return std::unexpected("the build didn't start");
    return {};
  }

  stridewell_app::Runner make_runner() {
    stridewell_app::RunnerHooks hooks;
    // Stands in for the sync loop: it counts its start, polls the stop flag every millisecond, and
    // counts a stop only once the flag is set.
    hooks.loop = [this](const swl_sync::api::Client&, swl_sync::state::State, const stdfs::path&, const stdfs::path&,
                        const swl_sync::watch::FolderSource&, stridewell_app::StopFlag stop,
                        stridewell_app::SyncingFlag, stridewell_app::UnlinkedFlag,
                        const swl_sync::watch::ReportCallback&) {
      {
        std::lock_guard lock(mutex_);
        ++watchers_;
        changed_.notify_all();
      }
      while (!stop.get()) std::this_thread::sleep_for(1ms);
      std::lock_guard lock(mutex_);
      ++stops_;
    };
    hooks.sleep = [](std::chrono::milliseconds) {};
    const auto game = dir_ / "World of Warcraft/_retail_";
    stdfs::create_directories(game);
    auto source = [game](const swl_sync::state::State&) {
      return std::vector<swl_sync::installs::GameFolder>{{game, "_retail_"}};
    };
    return stridewell_app::Runner(server_.base(), dir_ / "data", source, notifier_, hooks);
  }

  // Members are built in this order. dir_ comes before the paths under it, and notifier_, server_
  // and dir_ come before shared_, whose Runner make_runner builds from them.
  swl_test::TempDir dir_;
  stdfs::path appimage_ = dir_ / "apps/Stridewell.AppImage";
  swl_test::AsAppImage env_{appimage_};
  swl_test::FakeServer server_;
  swl_test::MinisignKey key_{SWL_TEST_KEY_DIR "/update.pub", SWL_TEST_KEY_DIR "/update.key"};
  std::string signature_;
  stridewell_shell::AppConfig config_ = stridewell_config::app_config();
  // Only its use count matters; its value is never read.
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Status> published_;
  std::vector<std::chrono::milliseconds> sleeps_;
  int restarts_ = 0;
  int watchers_ = 0;
  int stops_ = 0;
  bool watcher_at_restart_ = false;

  // Every publish is recorded unfolded; published() folds it later.
  stridewell_app::Notifier notifier_{
      [this](const Status& s) {
        std::lock_guard lock(mutex_);
        published_.push_back(s);
      },
      [] { return std::chrono::system_clock::time_point(std::chrono::seconds(kNow)); }};
  stridewell_app::SharedRunner shared_{make_runner()};
};

// Checks only the owner's execute bit.
bool executable(const stdfs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && (st.st_mode & S_IXUSR) != 0;
}

const UpdateState kNone = update_state::None{};
const UpdateState kReady = update_state::Ready{"0.2.0"};
// Matches kNow, the Notifier's clock.
const UpdateState kUpdated = update_state::Updated{"0.1.18", kNow};  // an hour from lapsing
UpdateState failed(std::string why) { return update_state::Failed{std::move(why)}; }

TEST(UpdateRun, EachOutcomeLeavesTheFlagsTheStatusAndTheSyncingAsItShould) {
  struct Case {
    const char* name;
    std::function<void(Program&)> arrange;
    UpdateState before;
    bool restart_asked_before;
    std::optional<std::string> error;  // nullopt: success
    std::vector<UpdateState> published;
    bool updating_after;
    bool restart_asked_after;
    // Counts how many times the watcher was stopped. Check and download failures never stop it;
    // syncing stops only after `ready`.
    int watcher_stops;  // 0: syncing was never interrupted
  };
  const std::string no_build = "the update can't be downloaded: HTTP status 404";
  const std::string not_ours = "the download isn't signed by Stridewell";
  const swl_test::MinisignKey stranger;
  const Case cases[] = {
      {"check failed", [](Program& p) { p.server().script("GET", "/app/latest.json", Reply::text("down", 503)); },
       failed("earlier"), true, "the release description can't be fetched: HTTP status 503", {failed("earlier")},
       false, false, 0},
      {"no newer release turns failed into none", [](Program& p) { p.publish(p.description("0.1.18")); },
       failed("earlier"), true, std::nullopt, {kNone}, false, true, 0},
      {"no newer release leaves updated", [](Program& p) { p.publish(p.description("0.1.17")); },
       kUpdated, false, std::nullopt, {kUpdated}, false, false, 0},
      {"download failed",
       [](Program& p) { p.server().script("GET", std::string(kBuildPath), Reply::text("gone", 404)); }, kNone, true,
       no_build, {failed(no_build)}, false, false, 0},
      {"install failed", [&](Program& p) { p.publish(p.description("0.2.0", stranger.sign_base64(kNewBuild))); },
       kNone, false, not_ours, {kReady, failed(not_ours)}, false, false, 1},
      {"installed", [](Program&) {}, failed("earlier"), false, std::nullopt, {kReady}, true, false, 1},
  };
  // A failed check leaves the earlier `failed` state and clears RESTART_NOW, while "no newer
  // release" keeps RESTART_NOW true and publishes none. So the flag survives only a run that found
  // nothing to do.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Program p;
    c.arrange(p);
    p.set_update(c.before);
    update::RESTART_NOW = c.restart_asked_before;
    (void)p.published();

    // Called on this thread; with nothing busy, it returns only after installing and restarting or
    // after failing.
    const auto result = update::run(p.host());

    if (c.error) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), *c.error);
    } else {
      EXPECT_TRUE(result.has_value()) << result.error();
    }
    EXPECT_EQ(p.published(), c.published);
    EXPECT_EQ(update::UPDATING.load(), c.updating_after);
    EXPECT_EQ(update::RESTART_NOW.load(), c.restart_asked_after);
    EXPECT_EQ(p.watcher_stops(), c.watcher_stops);
    // Popover closed, not syncing and no link code, so the run never waits.
    EXPECT_TRUE(p.sleeps().empty());  // nothing kept the program busy
    // Only an installed run keeps its flag: the program is restarting.
    if (c.updating_after) {
      EXPECT_EQ(swl_test::read(p.appimage()), kNewBuild);
      EXPECT_TRUE(executable(p.appimage()));
      EXPECT_EQ(p.restarts(), 1);
      EXPECT_EQ(p.started(), "new\n");
      EXPECT_FALSE(p.watcher_ran_at_restart());
    } else {
      p.expect_appimage_untouched();
      EXPECT_EQ(p.restarts(), 0);
      // After any failure syncing is running, whether it was never stopped or was started again.
      EXPECT_TRUE(p.watcher_running());
    }
  }
}

// Signature problems are found only after the download, after `ready`, so they publish `failed`.
// The other refusals come at the check and leave the default `none` as the last state.
TEST(UpdateRun, UnsafeOrUnusableReleasesAreRefusedAndTheAppImageStays) {
  struct Case {
    const char* name;
    std::function<json(const Program&)> description;
    std::string error;
    bool published_failed;  // refused at install (after `ready`) rather than at the check
  };
  const swl_test::MinisignKey stranger;
  const Case cases[] = {
      {"signed by another key",
       [&](const Program& p) { return p.description("0.2.0", stranger.sign_base64(kNewBuild)); },
       "the download isn't signed by Stridewell", true},
      {"a garbage signature", [](const Program& p) { return p.description("0.2.0", "bm90IGEgc2lnbmF0dXJl"); },
       "the download's signature can't be read", true},
      {"no entry for this platform",
       [](const Program& p) {
         auto d = p.description("0.2.0");
         // Keeps the valid entry but files it under another platform only.
         d["platforms"] = {{"darwin-aarch64", d["platforms"]["linux-x86_64"]}};
         return d;
       },
       "no release for this platform", false},
      {"a version that is no semantic version", [](const Program& p) { return p.description("0.2"); },
       "the published version \"0.2\" isn't a semantic version", false},
      {"a build over plain http outside loopback",
       [](const Program& p) {
         auto d = p.description("0.2.0");
         // Only the URL changes, so the refusal comes from the address alone.
         d["platforms"]["linux-x86_64"]["url"] = "http://download.example/Stridewell.AppImage";
         return d;
       },
       "the build's address isn't https", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Program p;
    p.publish(c.description(p));
    (void)p.published();
    const auto result = update::run(p.host());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.error);
    const auto published = p.published();
    ASSERT_FALSE(published.empty());
    EXPECT_EQ(published.back(), c.published_failed ? failed(c.error) : kNone);
    p.expect_appimage_untouched();
    EXPECT_EQ(p.restarts(), 0);
    EXPECT_TRUE(p.watcher_running());
    EXPECT_FALSE(update::UPDATING.load());
  }
}

// Started from a terminal of another AppImage's program, a copy inherits that
// program's APPIMAGE and APPDIR: its executable lies outside that folder, so
// the other program's file is not replaced and nothing is restarted.
TEST(UpdateRun, AnInheritedAppImageIsNeitherReplacedNorRestarted) {
  Program p;
  swl_test::TempDir other;
  // The run refuses before fetching anything, so the description server is never asked and syncing
  // is never stopped.
  swl_test::ScopedEnv other_mount("APPDIR", other.path().string());
  (void)p.published();
  const auto result = update::run(p.host());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "this copy doesn't run from an AppImage, so it can't update itself");
  EXPECT_EQ(p.published(), std::vector<UpdateState>{kNone});
  p.expect_appimage_untouched();
  EXPECT_EQ(p.restarts(), 0);
  EXPECT_EQ(p.watcher_stops(), 0);
  EXPECT_EQ(p.server().requests_to("/app/latest.json").size(), 0u);
}

// The second run is called from inside the first run's first idle step, on the same thread.
// Closing the popover there lets the first run go on to install.
TEST(UpdateRun, ASecondRunWhileOneWaitsReturnsAtOnceAndLeavesReady) {
  Program p;
  p.popover_ = true;
  std::optional<std::expected<void, std::string>> second;
  std::vector<UpdateState> published_by_second;
  p.on_sleep_ = [&](int n) {
    if (n != 1) return;
    (void)p.published();
    // While a run is under way, a second one returns success without publishing anything.
    second = update::run(p.host());
    published_by_second = p.published();
    EXPECT_EQ(p.status().update, kReady);
    p.popover_ = false;
  };
  EXPECT_TRUE(update::run(p.host()).has_value());
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(second->has_value());
  EXPECT_TRUE(published_by_second.empty());
  EXPECT_EQ(p.restarts(), 1);  // the first run went on and installed
}

// Each case turns its condition off on the third step. The run must check again after every 5-s
// step, so it waits exactly three steps, then installs.
TEST(UpdateRun, TheIdleWaitHoldsWhileTheProgramIsInUseLookingEveryFiveSeconds) {
  struct Case {
    const char* name;
    std::function<void(Program&, bool)> set;
  };
  const Case cases[] = {
      {"a sync pass runs", [](Program& p, bool on) { p.set_syncing(on); }},
      {"a link code shows",
       [](Program& p, bool on) { p.set_link_code(on ? std::optional<std::string>("WDJB-MJHT") : std::nullopt); }},
      {"the popover is open", [](Program& p, bool on) { p.popover_ = on; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Program p;
    c.set(p, true);
    p.on_sleep_ = [&](int n) {
      // While it waits: `ready` shows, the old build stays, syncing goes on.
      EXPECT_EQ(p.status().update, kReady);
      EXPECT_EQ(swl_test::read(p.appimage()), kOldBuild);
      EXPECT_TRUE(p.watcher_running());
      if (n == 3) c.set(p, false);
    };
    EXPECT_TRUE(update::run(p.host()).has_value());
    EXPECT_EQ(p.sleeps(), std::vector<std::chrono::milliseconds>(3, 5s));
    EXPECT_EQ(p.restarts(), 1);
    EXPECT_EQ(swl_test::read(p.appimage()), kNewBuild);
  }
}

TEST(UpdateRun, RestartNowEndsTheIdleWaitWithinOneStep) {
  Program p;
  p.popover_ = true;
  p.set_syncing(true);
  p.on_sleep_ = [&](int n) {
    // Called from inside the second idle step; no third step follows.
    if (n == 2) update::restart_now(p.host());
  };
  EXPECT_TRUE(update::run(p.host()).has_value());
  EXPECT_EQ(p.sleeps().size(), 2u);
  EXPECT_EQ(p.restarts(), 1);
  EXPECT_EQ(p.started(), "new\n");
}

// With no run under way, restart_now starts one on its own thread that skips the idle wait even
// though the program is busy, hence the wait on the restart.
TEST(UpdateRun, RestartNowWithNoRunUnderWayInstallsWithoutWaiting) {
  Program p;
  p.popover_ = true;
  p.set_syncing(true);
  update::restart_now(p.host());
  ASSERT_TRUE(p.wait_for_restart());
  EXPECT_TRUE(p.sleeps().empty());
  EXPECT_EQ(swl_test::read(p.appimage()), kNewBuild);
}

TEST(UpdateRun, AFailedRestartResumesSyncingAndSaysWhy) {
  Program p;
  // This script exits 3, so the restart's status is nonzero.
  p.serve_build("#!/bin/sh\nexit 3\n");  // installs, but doesn't start
  (void)p.published();
  const std::string why = "the new version is installed but couldn't be started: the build didn't start";
  const auto result = update::run(p.host());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), why);
  EXPECT_EQ(p.published(), (std::vector<UpdateState>{kReady, failed(why)}));
  EXPECT_FALSE(update::UPDATING.load());
  // One stop for the restart, then a second watcher start shows syncing resumed.
  EXPECT_EQ(p.watcher_stops(), 1);
  EXPECT_EQ(p.watchers_started(2), 2);
  EXPECT_TRUE(p.watcher_running());
}

// The answer is JSON text: the quoted version when a newer one exists, or null. A newer version
// also starts a run off the calling thread.
TEST(CheckUpdate, AnswersTheNewVersionAndStartsARunOrNullOrTheCheckError) {
  {
    SCOPED_TRACE("a newer release");
    Program p;
    const auto answer = update::check_update(p.host());
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ(answer->text, "\"0.2.0\"");
    ASSERT_TRUE(p.wait_for_restart());
    EXPECT_EQ(swl_test::read(p.appimage()), kNewBuild);
  }
  {
    SCOPED_TRACE("a newer release while a run is under way");
    Program p;
    // With the flag set, the run that check_update starts returns at once. wait_for_other_runs
    // makes sure it ended before checking that nothing was published.
    update::UPDATING = true;
    (void)p.published();
    const auto answer = update::check_update(p.host());
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ(answer->text, "\"0.2.0\"");
    p.wait_for_other_runs();
    EXPECT_TRUE(p.published().empty());
    p.expect_appimage_untouched();
  }
  {
    SCOPED_TRACE("nothing newer");
    Program p;
    p.publish(p.description("0.1.18"));
    p.set_update(failed("earlier"));
    const auto answer = update::check_update(p.host());
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ(answer->text, "null");
    EXPECT_EQ(p.status().update, kNone);
  }
  {
    SCOPED_TRACE("the check fails");
    Program p;
    // Without APPIMAGE the check fails and returns the error, but the status keeps its earlier
    // `failed` state.
    swl_test::ScopedEnv no_appimage("APPIMAGE", std::nullopt);
    p.set_update(failed("earlier"));
    const auto answer = update::check_update(p.host());
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), "this copy doesn't run from an AppImage, so it can't update itself");
    EXPECT_EQ(p.status().update, failed("earlier"));
  }
}

}  // namespace
