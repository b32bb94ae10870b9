/*
 * Tests the Notifier, the runner module's helpers and the Runner, all in temporary folders. The
 * Notifier holds one Status, runs each change through `update`, recomputes the derived fields at
 * its clock's now and hands the result to a callback. `load_for_action`, `read_of`,
 * `local_characters` and `shown` are tested on their own with a recording sleep hook and real game
 * trees. RunnerTest joins a data folder, a FakeServer, a game install, a recording Source and a
 * recording Notifier under one mutex and condition variable. It injects a watch loop and a sleep
 * through RunnerHooks, so that start, pause, link, unlink and add_folder can be checked against
 * what the watcher thread was given and what was published.
 */
#include "stridewell_app/runner.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fake_server.hpp"
#include "game_tree.hpp"
#include "process.hpp"
#include "runner_fixture.hpp"
#include "temp_dir.hpp"

namespace fsys = std::filesystem;
namespace runner = stridewell_app::runner;
namespace watch = swl_sync::watch;
using stridewell_app::Character;
using stridewell_app::Game;
using stridewell_app::Notifier;
using stridewell_app::Runner;
using stridewell_app::RunnerHooks;
using stridewell_app::StopFlag;
using stridewell_app::SyncingFlag;
using stridewell_app::UnlinkedFlag;
using stridewell_app::WatchLoop;
using swl_sync::IoKind;
using swl_sync::api::Client;
using swl_sync::installs::GameFolder;
using swl_sync::installs::SavedFile;
using swl_sync::state::State;
using swl_sync::state::TokenFile;
using swl_test::FakeServer;
using swl_test::TempDir;
using stridewell_app::Status;
namespace status = stridewell_app::status;
namespace update_state = stridewell_app::update_state;
using namespace std::chrono_literals;

namespace {

using SysClock = std::chrono::system_clock;
// A fixed count of Unix seconds that fixed_clock hands out as now, so relative lines such as
// "Synced 2 min ago" and the `last_synced` and `uploaded` values the tests compare come out the
// same on every run.
constexpr std::uint64_t kNow = 1'700'000'000;

// A Notifier clock that always returns `seconds` after the epoch; a negative count gives a time
// before the epoch, which the before-epoch test needs.
Notifier::Clock fixed_clock(std::int64_t seconds) {
  return [seconds] { return SysClock::time_point(std::chrono::seconds(seconds)); };
}

// ---- Notifier ---------------------------------------------------------------------

TEST(Notifier, ANewOneHoldsTheInitialStatus) {
  // A new Notifier has published nothing yet, and its status serialises with every field null,
  // empty or false, including an empty `line`.
  const Notifier notifier([](const Status&) {});
  EXPECT_EQ(status::json_text(notifier.get()),
            R"({"linkedTo":null,"pc":null,"version":"","update":{"state":"none"},"games":[],"folders":[],)"
            R"("addonUpdates":false,"addonUpdated":null,"characters":[],"lastSynced":null,"paused":false,)"
            R"("offline":false,"problems":[],"linkCode":null,"linkUrl":null,"line":""})");
}

// One update gives exactly one publication, and that publication already holds the derived fields:
// `line` worked out from `last_synced` against the clock, and `update` replaced as the refresh
// decides.
TEST(Notifier, UpdateRefreshesAtTheClocksNowAndPublishesWhatGetThenReturns) {
  std::vector<Status> published;
  const Notifier notifier([&](const Status& s) { published.push_back(s); }, fixed_clock(kNow));
  notifier.update([](Status& s) {
    s.linked_to = "Player#1234";
    s.games = {stridewell_app::Game{"/g/_retail_", "_retail_", std::nullopt, 0}};
    // Set 120 s before kNow, so the refresh at kNow turns this into "Synced 2 min ago".
    s.last_synced = kNow - 120;
    // An Updated state stamped 3600 s before kNow comes out of the refresh as None, as the check
    // below shows.
    s.update = update_state::Updated{"0.1.18", kNow - 3600};
  });
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(published[0].line, "Synced 2 min ago");
  EXPECT_EQ(published[0].update, stridewell_app::UpdateState(update_state::None{}));
  EXPECT_EQ(published[0], notifier.get());
  // `now()` gives the clock's time as unsigned seconds since the epoch, here exactly kNow.
  EXPECT_EQ(notifier.now(), kNow);

  // Copies share one status and one callback.
  const Notifier copy = notifier;  // NOLINT(performance-unnecessary-copy-initialization)
  // The update goes through the copy, yet `published` grows and the original's `get()` changes,
  // which shows that both share one state and one callback.
  copy.update([](Status& s) { s.paused = true; });
  ASSERT_EQ(published.size(), 2u);
  EXPECT_TRUE(notifier.get().paused);
  // Paused takes precedence over the synced age when `line` is worked out.
  EXPECT_EQ(notifier.get().line, "Syncing paused");
}

// The clock reads three days before the epoch. `now()` clamps this to 0 instead of going negative.
// A `last_synced` of 500 lies after that now and reads "Synced just now", and an Updated state
// stamped at 0 is 0 s old, so it is kept.
TEST(Notifier, AClockBeforeTheEpochReadsZeroAndExpiresNothing) {
  const Notifier notifier([](const Status&) {}, fixed_clock(-86400 * 3));
  EXPECT_EQ(notifier.now(), 0u);
  notifier.update([](Status& s) {
    s.linked_to = "Player#1234";
    s.games = {stridewell_app::Game{"/g/_retail_", "_retail_", std::nullopt, 0}};
    s.last_synced = 500;
    s.update = update_state::Updated{"0.1.18", 0};
  });
  EXPECT_EQ(notifier.get().line, "Synced just now");
  EXPECT_TRUE(std::holds_alternative<update_state::Updated>(notifier.get().update));
}

// 8 threads each make 200 updates, 1600 in all, and each update appends a distinct "t/i" tag to
// `problems`. The callback records what each publication carried and notes any overlap between
// callbacks.
TEST(Notifier, PublicationsLeaveOneAtATimeInTheOrderOfTheChanges) {
  constexpr int kThreads = 8;
  constexpr int kEach = 200;
  // `inside` counts the callbacks running at this moment. If `fetch_add` returns anything but
  // zero, a second callback began before the first one ended.
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::vector<std::vector<std::string>> seen;  // written by the callback only, one call at a time
  const Notifier notifier(
      [&](const Status& s) {
        if (inside.fetch_add(1) != 0) overlapped = true;
        seen.push_back(s.problems);
        // Yielding inside the callback widens the window in which a second publication could
        // overlap this one.
        std::this_thread::yield();
        inside.fetch_sub(1);
      },
      fixed_clock(kNow));

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&notifier, t] {
      for (int i = 0; i < kEach; ++i) {
        notifier.update([&](Status& s) { s.problems.push_back(std::to_string(t) + "/" + std::to_string(i)); });
      }
    });
  }
  for (auto& thread : threads) thread.join();

  EXPECT_FALSE(overlapped);
  const auto final_problems = notifier.get().problems;
  // 8 × 200 = 1600 publications, one for each change; the final status holds all 1600 tags.
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kEach));
  ASSERT_EQ(final_problems.size(), seen.size());
  // Publication k carries exactly the first k+1 changes: none was skipped,
  // repeated or overtaken by a later one.
  for (std::size_t k = 0; k < seen.size(); ++k) {
    // If publication k held more or fewer than k+1 tags, or ended in a different tag, a change
    // would have been published out of order or merged with another.
    ASSERT_EQ(seen[k].size(), k + 1) << k;
    ASSERT_EQ(seen[k].back(), final_problems[k]) << k;
  }
}

// The callback signals that it has begun and then blocks until `release` is set, so `get()` is
// called while a publication is still in progress.
TEST(Notifier, GetDoesNotWaitForARunningCallback) {
  std::promise<void> entered;
  std::promise<void> release;
  auto released = release.get_future().share();
  const Notifier notifier(
      [&, released](const Status&) {
        entered.set_value();
        released.wait();
      },
      fixed_clock(kNow));
  std::thread publisher([&] { notifier.update([](Status& s) { s.problems = {"Changed"}; }); });
  // Waits until the publisher thread is inside the callback before the read is attempted.
  entered.get_future().wait();

  // The read runs on its own thread with a 30-s bound; if `get()` waited for the callback, it
  // would block until `release` is set, which happens only after the bound has passed.
  auto read = std::async(std::launch::async, [&] { return notifier.get(); });
  const bool answered = read.wait_for(30s) == std::future_status::ready;
  // `release` is set before the assertion, so the publisher can finish and be joined even when the
  // read timed out.
  release.set_value();
  publisher.join();
  ASSERT_TRUE(answered);
  // The read already sees the change while its publication is still running, so the status is
  // stored before the callback is called.
  EXPECT_EQ(read.get().problems, std::vector<std::string>{"Changed"});
}

// ---- The runner module's helpers -------------------------------------------------------

using app_test::saved_text;

// A test client's journey: its timestamps are all ten digits and early.
std::string test_text(std::string_view key) { return saved_text(key, "  [\"at\"] = 1700000000,\n"); }

void set_mtime(const fsys::path& path, fsys::file_time_type when) { fsys::last_write_time(path, when); }

// `load_for_action(path, retries, sleep)` reads state.json. A missing file gives the default
// State. Damaged data is returned at once, however many retries are allowed. A read that fails in
// another way, here a directory in place of the file, is retried: n retries mean up to n+1 reads
// with a 250-ms sleep before each retry.
TEST(LoadForAction, RetriesOnlyPassingFailures) {
  struct Case {
    std::string name;
    std::function<void(const fsys::path&)> make;
    unsigned retries;
    std::optional<IoKind> error;  // nullopt: read
    std::size_t sleeps;
  };
  const std::vector<Case> cases = {
      {"a missing file is the default state", [](const fsys::path&) {}, 4, std::nullopt, 0},
      {"a damaged file is returned at once", [](const fsys::path& p) { swl_test::write(p, "{not json"); }, 40,
       IoKind::InvalidData, 0},
      {"a busy file is read five times with four retries", [](const fsys::path& p) { fsys::create_directories(p); },
       4, IoKind::IsADirectory, 4},
      {"and 41 times with 40", [](const fsys::path& p) { fsys::create_directories(p); }, 40, IoKind::IsADirectory,
       40},
      {"and once without retries", [](const fsys::path& p) { fsys::create_directories(p); }, 0,
       IoKind::IsADirectory, 0},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    const auto path = tmp / "state.json";
    c.make(path);
    std::vector<std::chrono::milliseconds> sleeps;
    // The sleep hook only records each wait, so the 40-retry case runs without real delays.
    const auto loaded = runner::load_for_action(path, c.retries, [&](std::chrono::milliseconds d) { sleeps.push_back(d); });
    if (c.error) {
      ASSERT_FALSE(loaded.has_value()) << c.name;
      EXPECT_EQ(loaded.error().kind, *c.error) << c.name;
    } else {
      ASSERT_TRUE(loaded.has_value()) << c.name;
      EXPECT_EQ(*loaded, State{}) << c.name;
    }
    // The number of recorded sleeps equals the number of retries taken, and every one is 250 ms.
    EXPECT_EQ(sleeps, std::vector<std::chrono::milliseconds>(c.sleeps, 250ms)) << c.name;
  }
}

// The directory in place of state.json is replaced by a saved State during the second sleep, so
// the third read succeeds and no further sleep is taken.
TEST(LoadForAction, AFileThatFreesUpDuringTheWaitsIsRead) {
  TempDir tmp;
  const auto path = tmp / "state.json";
  fsys::create_directories(path);
  State written;
  written.pc = "pc-1";
  int sleeps = 0;
  const auto loaded = runner::load_for_action(path, 4, [&](std::chrono::milliseconds) {
    if (++sleeps == 2) {
      fsys::remove(path);
      ASSERT_TRUE(written.save(path).has_value());
    }
  });
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(*loaded, written);
  EXPECT_EQ(sleeps, 2);
}

// One saved file naming Ana, read once so that the cache holds it.
class ReadOfTest : public ::testing::Test {
 protected:
  // Reading the file once here fills the cache, so each test in this fixture starts with a cache
  // entry for `path_` that names Ana.
  void SetUp() override { ASSERT_EQ(runner::read_of(file_), ana_); }

  TempDir tmp_;
  swl_test::GameTree tree_{tmp_ / "wow"};
  // The saved file lies under the retail folder, account "ACC", realm "Realm" and character "Ana"
  // of the tree; its text names "Ana-Realm".
  fsys::path path_ = tree_.saved_file("_retail_", "ACC", "Realm", "Ana", saved_text("Ana-Realm"));
  SavedFile file_{"_retail_", path_};
  // The false flag means the file is not a test journey.
  runner::SavedRead ana_{swl_sync::sync::RosterKey{"Ana", "Realm"}, false};
};

TEST_F(ReadOfTest, AFileIsReadAgainOnlyWhenItsSizeOrTimeChanged) {
  // Same size, same time, other content: the cache answers.
  const auto when = fsys::last_write_time(path_);
  // "Bob-Realm" has the same length as "Ana-Realm", so the size stays the same and only the
  // content differs.
  swl_test::write(path_, saved_text("Bob-Realm"));
  // The old modification time is put back, so neither size nor time gives the change away and the
  // cache still answers Ana.
  set_mtime(path_, when);
  EXPECT_EQ(runner::read_of(file_), ana_);

  // Only the time changed: read again.
  set_mtime(path_, when + 1s);
  // Moving the time forward one second is enough to make `read_of` read the file again and find
  // Bob.
  EXPECT_EQ(runner::read_of(file_), (runner::SavedRead{swl_sync::sync::RosterKey{"Bob", "Realm"}, false}));

  // Only the size changed (the time put back): read again.
  swl_test::write(path_, saved_text("Cyd-Realm", "  [\"more\"] = 1,\n"));
  set_mtime(path_, when + 1s);
  EXPECT_EQ(runner::read_of(file_), (runner::SavedRead{swl_sync::sync::RosterKey{"Cyd", "Realm"}, false}));
}

// A failed read gives nullopt but leaves the cached entry in place, so a file that returns with
// the cached size and time is answered from the cache.
TEST_F(ReadOfTest, AnUnreadableFileGivesNothingAndKeepsItsEntry) {
  const auto when = fsys::last_write_time(path_);
  const auto bytes = swl_test::read(path_).value();

  // A folder in its place: metadata but no bytes.
  fsys::remove(path_);
  // A directory at the path has metadata but cannot be read as bytes.
  fsys::create_directories(path_);
  EXPECT_EQ(runner::read_of(file_), std::nullopt);
  // Gone: no metadata.
  fsys::remove(path_);
  EXPECT_EQ(runner::read_of(file_), std::nullopt);

  // Back with its old size and time but another name inside: the old entry answers.
  std::string other = bytes;
  // "Zoe" replaces "Ana" without changing the size, and the time below is set back to `when`, so
  // the file matches the kept entry.
  other.replace(other.find("Ana"), 3, "Zoe");
  swl_test::write(path_, other);
  set_mtime(path_, when);
  // The answer is still Ana, which shows that neither failed read removed the entry.
  EXPECT_EQ(runner::read_of(file_), ana_);
}

// A saved file whose text holds no rosterKey names no character. The `_classic_beta_` file,
// written with test_text's early journey timestamp, comes back with its key and the test flag set.
TEST(ReadOf, NamesNoCharacterAndTellsTestJourneys) {
  TempDir tmp;
  swl_test::GameTree tree(tmp / "wow");
  const auto plain = tree.saved_file("_retail_", "ACC", "Realm", "Ana", "StridewellDB = {}\n");
  const auto beta = tree.saved_file("_classic_beta_", "ACC", "Realm", "Tess", test_text("Tess-Realm"));
  EXPECT_EQ(runner::read_of({"_retail_", plain}), (runner::SavedRead{std::nullopt, false}));
  EXPECT_EQ(runner::read_of({"_classic_beta_", beta}),
            (runner::SavedRead{swl_sync::sync::RosterKey{"Tess", "Realm"}, true}));
}

// Two flavour folders: retail with Ana twice (two accounts) and a file naming
// nobody; the beta client with a test-only character and one that also plays on retail.
class LocalKeysTest : public ::testing::Test {
 protected:
  // Retail names Ana in two accounts, Mix, and one file without a character. The beta folder holds
  // Mix and Tess, both written as test journeys. Mix is also named on retail, so only Tess appears
  // nowhere but in a test journey.
  LocalKeysTest() : tree_(tmp_ / "wow") {
    const auto retail = tree_.with_addon("_retail_", "1.2.0");
    // The beta addon is given "@project-version@" as its version; `shown` reports no version for
    // this folder.
    const auto beta = tree_.with_addon("_classic_beta_", "@project-version@");
    tree_.saved_file("_retail_", "ACC1", "Realm", "Ana", saved_text("Ana-Realm"));
    tree_.saved_file("_retail_", "ACC2", "Realm", "Ana", saved_text("Ana-Realm"));
    tree_.saved_file("_retail_", "ACC2", "Realm", "Nobody", "StridewellDB = {}\n");
    tree_.saved_file("_retail_", "ACC2", "Realm", "Mix", saved_text("Mix-Realm"));
    tree_.saved_file("_classic_beta_", "ACC", "Realm", "Mix", test_text("Mix-Realm"));
    tree_.saved_file("_classic_beta_", "ACC", "Realm", "Tess", test_text("Tess-Realm"));
    folders_ = {{retail, "_retail_"}, {beta, "_classic_beta_"}};
  }
  TempDir tmp_;
  swl_test::GameTree tree_;
  std::vector<GameFolder> folders_;
};

// The keys come in folder order and then file order, and duplicates stay: Ana twice from two
// accounts, and Mix once from each folder. `test_only` holds only Tess, because Mix is also named
// outside a test journey. An empty folder list gives an empty LocalCharacters.
TEST_F(LocalKeysTest, KeysInFolderAndFileOrderWithTestOnlyKeysApart) {
  const auto local = runner::local_characters(folders_);
  EXPECT_EQ(local.keys, (std::vector<std::string>{"Ana-Realm", "Ana-Realm", "Mix-Realm", "Mix-Realm", "Tess-Realm"}));
  EXPECT_EQ(local.test_only, std::vector<std::string>{"Tess-Realm"});
  EXPECT_EQ(runner::local_characters({}), runner::LocalCharacters{});
}

// Each folder gives one row of path, folder name, addon version and the number of files that name
// a character. Retail counts Ana, Ana and Mix for 3, leaving out the file without a character;
// beta counts Mix and Tess for 2.
TEST_F(LocalKeysTest, ShownGivesOneRowPerFolderCountingEveryFileThatNamesACharacter) {
  EXPECT_EQ(runner::shown(folders_),
            (std::vector<Game>{{folders_[0].path.string(), "_retail_", "1.2.0", 3},
                               {folders_[1].path.string(), "_classic_beta_", std::nullopt, 2}}));
}

// The byte 0xff is not valid UTF-8, and `shown` replaces it with U+FFFD, encoded as EF BF BD, in
// the displayed path.
TEST(Shown, APathThatIsNotUtf8IsShownWithReplacementCharacters) {
  TempDir tmp;
  swl_test::GameTree tree(tmp / "W\xffW");
  const auto retail = tree.with_addon("_retail_");
  const auto rows = runner::shown({{retail, "_retail_"}});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].path, tmp.path().string() + "/W\xef\xbf\xbdW/_retail_");
}

// ---- Runner ---------------------------------------------------------------------------

constexpr const char* kDamaged = "The app's settings were damaged, so they were reset. Link this PC again.";
// The problem shown after a start that could not read state.json for a reason other than damaged
// data.
constexpr const char* kBusyAtStart = "Couldn't read the app's settings just now. Trying again.";
// The error returned by unlink and add_folder when state.json is still busy after their retries.
constexpr const char* kBusyForAction = "Couldn't read the app's settings just now. Try again in a moment.";
// The error returned by linked when state.json is busy after its 40 retries, or when the state
// cannot be saved.
constexpr const char* kBusyLink = "Couldn't save the link: the app's settings were busy. Link this PC again.";

// What one watcher thread was given.
struct LoopCall {
  // The token and app version of the Client the loop received.
  std::optional<std::string> token;
  std::optional<std::string> app;
  State state;
  std::vector<GameFolder> folders;  // what its folder source gave
};

// The game folders of each picked install, and the states the source was asked with.
class Source {
 public:
  // The Runner calls this from the watcher thread and from its own actions, so each State asked
  // with is recorded under the mutex. The folders returned are the game folders of every picked
  // install, in picked order.
  std::vector<GameFolder> operator()(const State& state) {
    {
      const std::lock_guard lock(mutex_);
      asked_.push_back(state);
    }
    std::vector<GameFolder> out;
    for (const auto& install : state.picked) {
      for (auto& folder : swl_sync::installs::game_folders(install)) out.push_back(std::move(folder));
    }
    return out;
  }
  // Returns a copy taken under the lock, so the test thread never reads `asked_` while the watcher
  // thread writes it.
  std::vector<State> asked() {
    const std::lock_guard lock(mutex_);
    return asked_;
  }

 private:
  std::mutex mutex_;
  std::vector<State> asked_;
};

// A data directory, the fake sync server with this PC as device "pc-1", a
// game install with one retail folder and two characters, and a Notifier
// that keeps every publication.
class RunnerTest : public ::testing::Test {
 protected:
  // The fake server registers a device "Desk" and returns its token. The install gets a retail
  // folder with addon version 1.2.0 and the two characters Ana and Bo.
  RunnerTest() : tree_(tmp_ / "World of Warcraft") {
    token_ = server_.add_device("Desk");
    retail_ = tree_.with_addon("_retail_", "1.2.0");
    tree_.saved_file("_retail_", "ACC", "Realm", "Ana", saved_text("Ana-Realm"));
    tree_.saved_file("_retail_", "ACC", "Realm", "Bo", saved_text("Bo-Realm"));
    fsys::create_directories(data_);
  }

  // The engine's loop on a quick clock: real passes against the fake server,
  // 5-ms cycles, no file-system watcher and no running games.
  WatchLoop quick_loop() {
    // The shared quick loop, with each watcher start recorded in `loop_calls_` before any pass
    // runs.
    return app_test::quick_loop(
        [this](const Client& client, const State& state, const watch::FolderSource& folders) {
          record(client, state, folders);
        });
  }

  // A loop that only records what it was given and waits for its stop.
  WatchLoop parked_loop() {
    // The loop records its arguments and then polls its stop flag every millisecond, so the
    // watcher thread stays alive until the Runner stops it, and `watcher_idle()` reflects only
    // what the Runner did.
    return [this](const Client& client, State state, const fsys::path&, const fsys::path&,
                  const watch::FolderSource& folders, StopFlag stop, SyncingFlag, UnlinkedFlag,
                  const watch::ReportCallback&) {
      record(client, state, folders);
      while (!stop.get()) std::this_thread::sleep_for(1ms);
    };
  }

  // The sleep hook records each wait under the mutex and returns at once, so the retry tests check
  // the number of waits without taking real time. `std::ref` passes the fixture's own Source, so
  // `asked()` sees every call the Runner makes.
  Runner runner(WatchLoop loop) {
    RunnerHooks hooks;
    hooks.loop = std::move(loop);
    hooks.sleep = [this](std::chrono::milliseconds d) {
      const std::lock_guard lock(mutex_);
      sleeps_.push_back(d);
    };
    return Runner(server_.base(), data_, std::ref(source_), notifier_, hooks);
  }

  void save_state(const State& state) { ASSERT_TRUE(state.save(data_ / "state.json").has_value()); }
  State linked_state(std::optional<std::string> pc = "pc-1") {
    State s;
    s.pc = std::move(pc);
    s.battletag = "Player#1234";
    s.picked = {tree_.path()};
    return s;
  }
  void save_token() { ASSERT_TRUE(TokenFile{data_ / "token"}.set(token_).has_value()); }
  std::optional<std::string> token() const { return TokenFile{data_ / "token"}.get(); }
  // Gives nullopt when state.json cannot be loaded, so a test can tell a missing or unreadable
  // state from a default one.
  std::optional<State> stored() const {
    auto s = State::load(data_ / "state.json");
    return s ? std::optional<State>(*s) : std::nullopt;
  }
  // A folder where state.json should be: every read fails, but not as damaged data.
  void make_busy() { fsys::create_directories(data_ / "state.json" / "in-the-way"); }

  std::vector<Status> published() {
    const std::lock_guard lock(mutex_);
    return published_;
  }
  std::size_t publications() {
    const std::lock_guard lock(mutex_);
    return published_.size();
  }
  std::vector<std::chrono::milliseconds> sleeps() {
    const std::lock_guard lock(mutex_);
    return sleeps_;
  }
  std::vector<LoopCall> loop_calls() {
    const std::lock_guard lock(mutex_);
    return loop_calls_;
  }
  // Waits for a publication that passes `test`; the last one seen when none did.
  std::optional<Status> wait_for(const std::function<bool(const Status&)>& test) {
    // The condition variable is notified by every publication and every loop record. Each wake
    // checks all publications kept so far, including those made before the call; after 60 s
    // without a match the result is nullopt.
    std::unique_lock lock(mutex_);
    std::optional<Status> found;
    changed_.wait_for(lock, 60s, [&] {
      for (const auto& s : published_) {
        if (test(s)) {
          found = s;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  // True once at least `n` watcher starts have been recorded; false after 60 s without them.
  bool wait_for_loops(std::size_t n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 60s, [&] { return loop_calls_.size() >= n; });
  }

  TempDir tmp_;
  fsys::path data_ = tmp_ / "data";
  FakeServer server_;
  std::string token_;
  swl_test::GameTree tree_;
  fsys::path retail_;
  Source source_;

  // Guards `published_`, `sleeps_` and `loop_calls_`, which the watcher thread and the test thread
  // both touch.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Status> published_;
  std::vector<std::chrono::milliseconds> sleeps_;
  std::vector<LoopCall> loop_calls_;
  // Declared after the mutex, condition variable and vector its callback uses, so these are built
  // before the Notifier and destroyed after it.
  Notifier notifier_{[this](const Status& s) {
                       const std::lock_guard lock(mutex_);
                       published_.push_back(s);
                       changed_.notify_all();
                     },
                     fixed_clock(kNow)};

 private:
  // The folder source is called before the lock is taken; it calls Source, which locks its own
  // mutex.
  void record(const Client& client, const State& state, const watch::FolderSource& folders) {
    LoopCall call{client.token(), client.app_version(), state, folders()};
    const std::lock_guard lock(mutex_);
    loop_calls_.push_back(std::move(call));
    changed_.notify_all();
  }
};

std::vector<std::string> keys_of(const Status& s) {
  std::vector<std::string> keys;
  for (const auto& c : s.characters) keys.push_back(c.key);
  return keys;
}

// One case for each condition of a watcher start: a token, a pc, no pause and at least one picked
// folder. The published account and pc appear only when there is a token. The line can still read
// "Syncing…" with no pc even though no watcher runs.
TEST_F(RunnerTest, StartDecidesWhetherAWatcherRuns) {
  struct Case {
    std::string name;
    bool token;
    std::optional<std::string> pc;
    bool paused;
    bool picked;
    bool watcher;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"token, pc, game folder", true, "pc-1", false, true, true, "Syncing\u2026"},
      {"no token", false, "pc-1", false, true, false, "Not linked"},
      {"no pc", true, std::nullopt, false, true, false, "Syncing\u2026"},
      {"paused", true, "pc-1", true, true, false, "Syncing paused"},
      {"no game folder", true, "pc-1", false, false, false, "WoW not found"},
  };
  for (const auto& c : cases) {
    TempDir data;
    // Each case gets a new data folder, set before `runner()` builds the Runner, so token and
    // state from one case do not carry over to the next.
    data_ = data.path();
    State state = linked_state(c.pc);
    if (!c.picked) state.picked.clear();
    save_state(state);
    if (c.token) save_token();
    // The paused flag is set in the Notifier before start, and start reads it from there.
    notifier_.update([&](Status& s) { s.paused = c.paused; });
    const auto before = loop_calls().size();
    {
      // The Runner is destroyed at the end of this block, which must stop the parked loop; the
      // count after the block shows that exactly one watcher ran when one was expected.
      auto r = runner(parked_loop());
      r.start();
      EXPECT_EQ(!r.watcher_idle(), c.watcher) << c.name;
      const Status s = notifier_.get();
      EXPECT_EQ(s.linked_to, c.token ? std::optional<std::string>("Player#1234") : std::nullopt) << c.name;
      EXPECT_EQ(s.pc, c.token ? c.pc : std::nullopt) << c.name;
      EXPECT_EQ(s.line, c.line) << c.name;
      if (c.watcher) {
        // The watcher records its call on its own thread, so the test waits for it before the
        // Runner is destroyed.
        ASSERT_TRUE(wait_for_loops(before + 1)) << c.name;
      }
    }
    EXPECT_EQ(loop_calls().size(), before + (c.watcher ? 1 : 0)) << c.name;
  }
  // The parked loop never contacts the server, so this shows that start itself sent no request in
  // any case.
  EXPECT_EQ(server_.count(), 0u);
}

TEST_F(RunnerTest, StartPublishesTheAccountFoldersAndLocalCharactersAndHandsTheWatcherItsState) {
  State state = linked_state();
  // An uploaded entry for a file outside the install, which the watcher must still receive
  // untouched in its state.
  state.uploaded = {{tmp_ / "elsewhere.lua", "ab"}};
  save_state(state);
  save_token();
  tree_.saved_file("_retail_", "ACC2", "Realm", "Ana", saved_text("Ana-Realm"));
  tree_.with_addon("_classic_beta_");
  tree_.saved_file("_classic_beta_", "ACC", "Realm", "Tess", test_text("Tess-Realm"));
  // A row already published before start, with an upload time of 7, that no local file names.
  notifier_.update([](Status& s) { s.characters = {Character{"Old-Realm", false, false, 7, std::nullopt, ""}}; });
  const auto before = publications();

  auto r = runner(parked_loop());
  r.start();
  // Once after reading state.json, once with the account, folders and characters.
  EXPECT_EQ(publications(), before + 2);
  const Status s = notifier_.get();
  EXPECT_EQ(s.linked_to, "Player#1234");
  EXPECT_EQ(s.pc, "pc-1");
  // Beta counts Tess, retail counts Ana twice and Bo. The beta addon was made with no version
  // given, and its row shows "1.0.0".
  EXPECT_EQ(s.games, (std::vector<Game>{{(tree_.path() / "_classic_beta_").string(), "_classic_beta_", "1.0.0", 1},
                                        {retail_.string(), "_retail_", "1.2.0", 3}}));
  // The test-only character gets no row; Ana, read twice, one; the old row stays.
  EXPECT_EQ(keys_of(s), (std::vector<std::string>{"Ana-Realm", "Bo-Realm", "Old-Realm"}));
  // Ana is found in a local file, so her row is marked as here.
  EXPECT_TRUE(s.characters[0].here);
  // The old row keeps its upload time of 7 after start.
  EXPECT_EQ(s.characters[2].uploaded, 7u);

  ASSERT_TRUE(wait_for_loops(1));
  const auto call = loop_calls()[0];
  EXPECT_EQ(call.token, token_);
  EXPECT_EQ(call.app, "0.1.18");
  // The watcher receives the state exactly as loaded, including the uploaded entry outside the
  // install.
  EXPECT_EQ(call.state, state);
  EXPECT_EQ(call.folders.size(), 2u);
  // The watcher's folder source sees the picked folders and nothing else.
  State picked_only;
  // The source is asked with a State that holds only the picked folders, so it cannot depend on
  // the link or the uploads.
  picked_only.picked = state.picked;
  EXPECT_EQ(source_.asked().back(), picked_only);
}

// A real pass against the fake server uploads the two saved files and publishes `last_synced` as
// kNow from the fixed clock. The check request carries the app version. `stop_watcher` returns
// only once the watcher is idle and the syncing flag is clear.
TEST_F(RunnerTest, TheWatcherSyncsAndPublishesEveryPass) {
  save_state(linked_state());
  save_token();
  auto r = runner(quick_loop());
  r.start();
  const auto synced = wait_for([](const Status& s) { return s.last_synced.has_value(); });
  ASSERT_TRUE(synced.has_value());
  EXPECT_EQ(synced->last_synced, kNow);
  EXPECT_EQ(synced->line, "Synced just now");
  EXPECT_EQ(keys_of(*synced), (std::vector<std::string>{"Ana-Realm", "Bo-Realm"}));
  for (const auto& c : synced->characters) EXPECT_EQ(c.uploaded, kNow) << c.key;
  EXPECT_EQ(synced->games.size(), 1u);
  EXPECT_EQ(server_.requests_to("/v1/upload").size(), 2u);
  ASSERT_FALSE(server_.requests_to("/v1/check").empty());
  EXPECT_EQ(server_.requests_to("/v1/check")[0].param("app"), "0.1.18");
  EXPECT_FALSE(r.watcher_idle());
  r.stop_watcher();
  EXPECT_TRUE(r.watcher_idle());
  EXPECT_FALSE(r.syncing().get());
}

TEST_F(RunnerTest, AFailedPassKeepsTheFoldersAndAPassThatFindsThePCUnlinkedEndsTheWatcher) {
  save_state(linked_state());
  save_token();
  // Every check answers 503, so the pass fails and the status turns offline while keeping the
  // games it found.
  server_.script("GET", "/v1/check", swl_test::Reply::text("down", 503));
  auto r = runner(quick_loop());
  r.start();
  const auto offline = wait_for([](const Status& s) { return s.offline; });
  ASSERT_TRUE(offline.has_value());
  EXPECT_EQ(offline->games.size(), 1u);
  EXPECT_EQ(offline->line, "Can't reach the server, trying again");
  r.stop_watcher();

  server_.clear_scripts();
  // Every request now answers 401. The watcher clears the account, ends by itself and sets the
  // unlinked flag that `unlinked()` exposes.
  server_.on([](const swl_test::Recorded&) { return swl_test::Reply::text("unknown device", 401); });
  r.start();
  ASSERT_TRUE(wait_for([](const Status& s) { return !s.linked_to.has_value() && s.offline; }).has_value());
  EXPECT_TRUE(swl_test::eventually([&] { return r.watcher_idle(); }, 60s));
  EXPECT_TRUE(r.unlinked().get());
}

TEST_F(RunnerTest, AWatcherThatFailsEndsAloneAndCountsAsFinished) {
  save_state(linked_state());
  save_token();
  // A loop that throws at once. The thread ends, and the Runner counts it as idle instead of
  // treating it as running.
  auto r = runner([](const Client&, State, const fsys::path&, const fsys::path&, const watch::FolderSource&, StopFlag,
                     SyncingFlag, UnlinkedFlag, const watch::ReportCallback&) { throw std::runtime_error("broken"); });
  r.start();
  EXPECT_TRUE(swl_test::eventually([&] { return r.watcher_idle(); }, 60s));
  r.start();  // what the 30-s restart does: the finished thread is joined and a new one started
  EXPECT_TRUE(swl_test::eventually([&] { return r.watcher_idle(); }, 60s));
}

TEST_F(RunnerTest, TheDefaultLoopSyncsToo) {
  save_state(linked_state());
  save_token();
  // Built without hooks, the Runner uses its default loop, which syncs both saved files against
  // the fake server.
  Runner r(server_.base(), data_, std::ref(source_), notifier_);
  r.start();
  ASSERT_TRUE(wait_for([](const Status& s) { return s.last_synced.has_value(); }).has_value());
  EXPECT_EQ(server_.requests_to("/v1/upload").size(), 2u);
}

TEST_F(RunnerTest, ADamagedStateAtStartIsSetAsideAndTheTokenDeleted) {
  // The pc field holds a number, so the file parses but is damaged. It is moved to
  // state.json.damaged, over the older copy there. A default state is saved in its place, the
  // token is deleted, kDamaged is the only problem, and no watcher starts.
  swl_test::write(data_ / "state.json", "{\"pc\": 12}");
  swl_test::write(data_ / "state.json.damaged", "an older one");
  save_token();
  auto r = runner(parked_loop());
  r.start();
  EXPECT_EQ(swl_test::read(data_ / "state.json.damaged"), "{\"pc\": 12}");
  EXPECT_EQ(stored(), State{});
  EXPECT_EQ(token(), std::nullopt);
  const Status s = notifier_.get();
  EXPECT_EQ(s.problems, std::vector<std::string>{kDamaged});
  EXPECT_EQ(s.linked_to, std::nullopt);
  EXPECT_EQ(s.line, "Not linked");
  EXPECT_TRUE(r.watcher_idle());
}

TEST_F(RunnerTest, ABusyStateAtStartKeepsEverythingUntilALaterStartReadsIt) {
  save_token();
  // With state.json busy, start publishes once, replacing every earlier problem with kBusyAtStart
  // and showing no games. It keeps the token and the unreadable path, sets nothing aside and
  // starts no watcher.
  make_busy();
  notifier_.update([](Status& s) { s.problems = {"Older", kBusyForAction}; });
  auto r = runner(parked_loop());
  const auto before = publications();
  r.start();
  EXPECT_EQ(publications(), before + 1);
  EXPECT_EQ(notifier_.get().problems, std::vector<std::string>{kBusyAtStart});
  EXPECT_EQ(notifier_.get().games, std::vector<Game>{});
  EXPECT_EQ(token(), token_);
  EXPECT_TRUE(fsys::is_directory(data_ / "state.json"));
  EXPECT_FALSE(fsys::exists(data_ / "state.json.damaged"));
  EXPECT_TRUE(r.watcher_idle());

  fsys::remove_all(data_ / "state.json");
  save_state(linked_state());
  // A later start that reads the state removes its own busy text but keeps the problem added after
  // it, "Another".
  notifier_.update([](Status& s) { s.problems.push_back("Another"); });
  r.start();
  EXPECT_EQ(notifier_.get().problems, std::vector<std::string>{"Another"});
  EXPECT_FALSE(r.watcher_idle());
}

// Pausing stops the watcher before it returns and keeps the account shown. Resuming starts a new
// watcher, the second loop call. A repeated resume leaves the status unpaused and gives a third
// loop call.
TEST_F(RunnerTest, PausingStopsTheWatcherAndResumingStartsIt) {
  save_state(linked_state());
  save_token();
  auto r = runner(parked_loop());
  r.start();
  ASSERT_FALSE(r.watcher_idle());
  r.set_paused(true);
  EXPECT_TRUE(r.watcher_idle());
  EXPECT_TRUE(notifier_.get().paused);
  EXPECT_EQ(notifier_.get().line, "Syncing paused");
  EXPECT_EQ(notifier_.get().linked_to, "Player#1234");
  r.set_paused(false);
  EXPECT_FALSE(notifier_.get().paused);
  EXPECT_FALSE(r.watcher_idle());
  ASSERT_TRUE(wait_for_loops(2));
  // Asked twice, it stays what was asked.
  r.set_paused(false);
  EXPECT_FALSE(notifier_.get().paused);
  EXPECT_FALSE(r.watcher_idle());
  ASSERT_TRUE(wait_for_loops(3));
  r.set_paused(true);
  EXPECT_TRUE(notifier_.get().paused);
  EXPECT_TRUE(r.watcher_idle());
}

// The LinkResponse fields here are the account token, the pc and the battletag, as the checks
// below show.
const swl_sync::api::LinkResponse kLink{"account-token-9", "pc-9", "Newname#99"};

// The second argument tells `linked` whether this link attempt is still current. Here it is, so
// the pc and battletag are stored, uploaded entries dropped while refused ones are kept, the
// journeys folder removed and the token written. The unlinked flag is cleared, the link code, link
// URL and problems are cleared, and a watcher starts.
TEST_F(RunnerTest, LinkedStoresTheLinkForgetsUploadsAndStarts) {
  State state = linked_state();
  state.uploaded = {{retail_ / "x.lua", "ab"}};
  state.refused = {{retail_ / "y.lua", {"cd", "Ana-Realm", "Too big to back up"}}};
  save_state(state);
  swl_test::write(data_ / "journeys" / "12.lua", "cached");
  auto r = runner(parked_loop());
  r.unlinked().set();
  notifier_.update([](Status& s) {
    s.link_code = "WDJB-MJHT";
    s.link_url = "https://example/link";
    s.problems = {"Old"};
  });

  ASSERT_TRUE(r.linked(kLink, [] { return true; }).has_value());
  State expected = state;
  expected.pc = "pc-9";
  expected.battletag = "Newname#99";
  expected.uploaded.clear();
  EXPECT_EQ(stored(), expected);
  EXPECT_FALSE(fsys::exists(data_ / "journeys"));
  EXPECT_EQ(token(), "account-token-9");
  EXPECT_FALSE(r.unlinked().get());
  const Status s = notifier_.get();
  EXPECT_EQ(s.link_code, std::nullopt);
  EXPECT_EQ(s.link_url, std::nullopt);
  EXPECT_EQ(s.problems, std::vector<std::string>{});
  EXPECT_EQ(s.linked_to, "Newname#99");
  EXPECT_EQ(s.pc, "pc-9");
  EXPECT_FALSE(r.watcher_idle());
}

TEST_F(RunnerTest, LinkedOverADamagedStateStoresTheLinkInANewOne) {
  // A JSON array is damaged state: it is moved aside and the link is stored in a new state holding
  // nothing else. No sleep is taken, so damaged data is not retried.
  swl_test::write(data_ / "state.json", "[]");
  auto r = runner(parked_loop());
  ASSERT_TRUE(r.linked(kLink, [] { return true; }).has_value());
  EXPECT_EQ(swl_test::read(data_ / "state.json.damaged"), "[]");
  State expected;
  expected.pc = "pc-9";
  expected.battletag = "Newname#99";
  EXPECT_EQ(stored(), expected);
  EXPECT_EQ(token(), "account-token-9");
  EXPECT_EQ(notifier_.get().problems, std::vector<std::string>{});
  EXPECT_TRUE(sleeps().empty());
}

// 40 sleeps of 250 ms mean 41 reads of the busy state. The token and the path stay as they were.
// The link code and URL are cleared even though the link failed.
TEST_F(RunnerTest, LinkedWithABusyStateFailsAfterFortyOneReadsAndTouchesNothing) {
  save_token();
  make_busy();
  notifier_.update([](Status& s) {
    s.link_code = "WDJB-MJHT";
    s.link_url = "https://example/link";
    s.problems = {"Old"};
  });
  auto r = runner(parked_loop());
  const auto result = r.linked(kLink, [] { return true; });
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), kBusyLink);
  EXPECT_EQ(sleeps(), std::vector<std::chrono::milliseconds>(40, 250ms));
  EXPECT_EQ(token(), token_);
  EXPECT_TRUE(fsys::is_directory(data_ / "state.json"));
  const Status s = notifier_.get();
  EXPECT_EQ(s.link_code, std::nullopt);
  EXPECT_EQ(s.link_url, std::nullopt);
  EXPECT_EQ(s.problems, std::vector<std::string>{"Old"});  // the caller sets the error as the problem
  EXPECT_TRUE(r.watcher_idle());
}

TEST_F(RunnerTest, LinkedThatCannotSaveFailsTheSameWay) {
  save_state(linked_state());
  // A directory at state.tmp makes the save fail, as the add_folder cases also show. The state
  // stays as it was and no token is written, so the token is written only after the state is
  // saved.
  fsys::create_directories(data_ / "state.tmp" / "in-the-way");
  auto r = runner(parked_loop());
  const auto result = r.linked(kLink, [] { return true; });
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), kBusyLink);
  EXPECT_EQ(stored(), linked_state());
  EXPECT_EQ(token(), std::nullopt);
}

// The callable says this attempt is no longer current. `linked` then reports success and publishes
// nothing, so the newer link code and the old problem stay, and no token is written.
TEST_F(RunnerTest, LinkedForAStaleAttemptPublishesNothingOnFailure) {
  make_busy();
  notifier_.update([](Status& s) {
    s.link_code = "NEWER-CODE";
    s.problems = {"Old"};
  });
  auto r = runner(parked_loop());
  const auto before = publications();
  EXPECT_TRUE(r.linked(kLink, [] { return false; }).has_value());
  EXPECT_EQ(publications(), before);
  EXPECT_EQ(notifier_.get().link_code, "NEWER-CODE");
  EXPECT_EQ(notifier_.get().problems, std::vector<std::string>{"Old"});
  EXPECT_EQ(token(), std::nullopt);
}

TEST_F(RunnerTest, LinkedWhoseTokenCannotBeWrittenKeepsTheLinkInTheState) {
  save_state(linked_state());
  // A directory at the token path makes the token write fail with the EISDIR message, after the
  // state already holds pc-9. No watcher is started.
  fsys::create_directories(data_ / "token" / "in-the-way");
  auto r = runner(parked_loop());
  const auto result = r.linked(kLink, [] { return true; });
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), swl_sync::IoError::from_errno(EISDIR).message);
  EXPECT_EQ(stored()->pc, "pc-9");
  EXPECT_TRUE(r.watcher_idle());
}

// The DELETE for the device carries the old token as a bearer header. Afterwards the token and the
// journeys folder are gone, only the picked folders stay in state.json, the unlinked flag is
// cleared and the watcher is stopped. The account, pc, last sync and problems are cleared from the
// status.
TEST_F(RunnerTest, UnlinkTellsTheServerForgetsTheLinkAndKeepsThePickedFolders) {
  State state = linked_state();
  state.uploaded = {{retail_ / "x.lua", "ab"}};
  state.refused = {{retail_ / "y.lua", {"cd", "Ana-Realm", "Too big to back up"}}};
  save_state(state);
  save_token();
  swl_test::write(data_ / "journeys" / "12.lua", "cached");
  auto r = runner(parked_loop());
  r.start();
  notifier_.update([](Status& s) {
    s.last_synced = kNow;
    s.problems = {"Old"};
  });
  r.unlinked().set();

  ASSERT_TRUE(r.unlink().has_value());
  const auto deletes = server_.requests_to("/v1/devices/pc-1");
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_EQ(deletes[0].method, "DELETE");
  EXPECT_EQ(deletes[0].header("authorization"), "Bearer " + token_);
  EXPECT_EQ(token(), std::nullopt);
  EXPECT_FALSE(fsys::exists(data_ / "journeys"));
  State kept;
  kept.picked = state.picked;
  EXPECT_EQ(stored(), kept);
  EXPECT_FALSE(r.unlinked().get());
  EXPECT_TRUE(r.watcher_idle());
  const Status s = notifier_.get();
  EXPECT_EQ(s.linked_to, std::nullopt);
  EXPECT_EQ(s.pc, std::nullopt);
  EXPECT_EQ(s.last_synced, std::nullopt);
  EXPECT_EQ(s.problems, std::vector<std::string>{});
  // The local characters come back with the next start.
  EXPECT_EQ(keys_of(s), (std::vector<std::string>{"Ana-Realm", "Bo-Realm"}));
  EXPECT_EQ(s.games.size(), 1u);
}

// The DELETE is sent only with a token and a pc made of ASCII letters, digits, '-' and '_'. A
// missing or empty pc, a path, a slash, a space, a percent sign, a query or a non-ASCII byte sends
// nothing, and the token is deleted in every case.
TEST_F(RunnerTest, UnlinkSendsTheDeleteOnlyForATokenAndASafeDeviceId) {
  struct Case {
    std::optional<std::string> pc;
    bool token;
    bool sent;
  };
  const std::vector<Case> cases = {
      {"pc-1", true, true},         {"Pc_1-x", true, true},     {"pc-1", false, false},
      {std::nullopt, true, false},  {"", true, false},          {"../v1/export", true, false},
      {"pc/1", true, false},        {"pc 1", true, false},      {"pc%2F1", true, false},
      {"pc-1?x=1", true, false},    {"p\xc3\xa9", true, false},
  };
  for (const auto& c : cases) {
    // The fake server's requests are cleared for each case, so the count covers only this case's
    // unlink.
    server_.clear_requests();
    save_state(linked_state(c.pc));
    if (c.token) save_token();
    auto r = runner(parked_loop());
    ASSERT_TRUE(r.unlink().has_value()) << c.pc.value_or("(none)");
    const auto requests = server_.requests();
    EXPECT_EQ(requests.size(), c.sent ? 1u : 0u) << c.pc.value_or("(none)");
    if (c.sent && !requests.empty()) {
      EXPECT_EQ(requests[0].method, "DELETE");
      EXPECT_EQ(requests[0].target, "/v1/devices/" + *c.pc);
    }
    EXPECT_EQ(token(), std::nullopt);
  }
}

TEST_F(RunnerTest, UnlinkWithADamagedStateGoesOnWithoutSettingItAside) {
  // The JSON is cut short, so no pc can be read and no DELETE is sent. Unlike start, linked and
  // add_folder, unlink does not move the damaged file aside, yet it still saves a default state
  // and deletes the token.
  swl_test::write(data_ / "state.json", "{\"pc\": \"pc-1\"");
  save_token();
  auto r = runner(parked_loop());
  ASSERT_TRUE(r.unlink().has_value());
  EXPECT_EQ(server_.count(), 0u);
  EXPECT_FALSE(fsys::exists(data_ / "state.json.damaged"));
  EXPECT_EQ(stored(), State{});
  EXPECT_EQ(token(), std::nullopt);
}

// Four 250-ms sleeps mean five reads, the retry count of actions other than linked. Then unlink
// fails with kBusyForAction and changes nothing: the token stays, nothing is published and nothing
// is sent.
TEST_F(RunnerTest, UnlinkWithABusyStateGivesUpAfterFiveReadsAndChangesNothing) {
  save_token();
  make_busy();
  auto r = runner(parked_loop());
  const auto before = publications();
  const auto result = r.unlink();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), kBusyForAction);
  EXPECT_EQ(sleeps(), std::vector<std::chrono::milliseconds>(4, 250ms));
  EXPECT_EQ(token(), token_);
  EXPECT_EQ(publications(), before);
  EXPECT_EQ(server_.count(), 0u);
}

// A directory at the token path makes the deletion fail with the EISDIR message. The state and the
// cached journey stay as they were, so the token is removed before either of them.
TEST_F(RunnerTest, UnlinkWhoseTokenCannotBeDeletedStopsThere) {
  save_state(linked_state(std::nullopt));
  fsys::create_directories(data_ / "token" / "in-the-way");
  swl_test::write(data_ / "journeys" / "12.lua", "cached");
  auto r = runner(parked_loop());
  const auto result = r.unlink();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), swl_sync::IoError::from_errno(EISDIR).message);
  EXPECT_EQ(stored(), linked_state(std::nullopt));
  EXPECT_TRUE(fsys::exists(data_ / "journeys" / "12.lua"));
}

// The new install is appended to the picked folders, its game folder shows in the status, earlier
// problems stay and a watcher starts. A second spelling of the same path with a trailing "//" is
// recognised and not added again, yet the watcher is still running.
TEST_F(RunnerTest, AddFolderPicksItOnceAndStarts) {
  TempDir other;
  swl_test::GameTree second(other / "Games" / "WoW");
  second.with_addon("_classic_");
  save_state(linked_state());
  save_token();
  auto r = runner(parked_loop());
  notifier_.update([](Status& s) { s.problems = {"Old"}; });

  ASSERT_TRUE(r.add_folder(second.path()).has_value());
  EXPECT_EQ(stored()->picked, (std::vector<fsys::path>{tree_.path(), second.path()}));
  EXPECT_EQ(notifier_.get().games.size(), 2u);
  EXPECT_EQ(notifier_.get().problems, std::vector<std::string>{"Old"});
  EXPECT_FALSE(r.watcher_idle());

  // The same folder written another way is not added again, and still starts.
  ASSERT_TRUE(r.add_folder(second.path().string() + "//").has_value());
  EXPECT_EQ(stored()->picked, (std::vector<fsys::path>{tree_.path(), second.path()}));
  EXPECT_FALSE(r.watcher_idle());
}

// A folder with no game folder in it is still added to the picked folders, and a problem naming it
// is published.
TEST_F(RunnerTest, AddFolderWithoutAGameFolderSaysSoAndKeepsIt) {
  const auto empty = tmp_ / "Downloads";
  fsys::create_directories(empty);
  save_state(linked_state());
  auto r = runner(parked_loop());
  ASSERT_TRUE(r.add_folder(empty).has_value());
  EXPECT_EQ(stored()->picked, (std::vector<fsys::path>{tree_.path(), empty}));
  EXPECT_EQ(notifier_.get().problems,
            std::vector<std::string>{"No WoW game folder with Stridewell in " + empty.string() +
                                     ". Pick the World of Warcraft folder itself."});
}

TEST_F(RunnerTest, AddFolderWithADamagedStateResetsItAndAsksAgain) {
  // An empty file counts as damaged state. It is moved aside, a default state is saved, the token
  // is deleted and no retry is taken. The error asks for the folder to be added again.
  swl_test::write(data_ / "state.json", "");
  save_token();
  auto r = runner(parked_loop());
  const auto result = r.add_folder(tree_.path());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), std::string(kDamaged) + " Then add the folder again.");
  EXPECT_EQ(swl_test::read(data_ / "state.json.damaged"), "");
  EXPECT_EQ(stored(), State{});
  EXPECT_EQ(token(), std::nullopt);
  EXPECT_TRUE(sleeps().empty());
}

// Four retries without success end in kBusyForAction with nothing published and state.json left as
// it was.
TEST_F(RunnerTest, AddFolderWithABusyStateGivesUpWithoutStarting) {
  make_busy();
  auto r = runner(parked_loop());
  const auto before = publications();
  const auto result = r.add_folder(tree_.path());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), kBusyForAction);
  EXPECT_EQ(sleeps(), std::vector<std::chrono::milliseconds>(4, 250ms));
  EXPECT_EQ(publications(), before);
  EXPECT_TRUE(fsys::is_directory(data_ / "state.json"));
}

// A save blocked by a directory at state.tmp gives the EISDIR message. A folder name that is not
// UTF-8 gives an invalid-UTF-8 message. In both cases nothing is published and the stored state
// stays as it was.
TEST_F(RunnerTest, AddFolderThatCannotSaveGivesTheErrorWithoutStarting) {
  struct Case {
    std::string name;
    fsys::path folder;
    std::function<void()> make;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"a folder in the way of the temporary file", tmp_ / "Other",
       [this] { fsys::create_directories(data_ / "state.tmp" / "in-the-way"); },
       swl_sync::IoError::from_errno(EISDIR).message},
      {"a folder name that is not UTF-8", tmp_ / "W\xffW", [] {}, "path contains invalid UTF-8 characters"},
  };
  for (const auto& c : cases) {
    // The data folder is removed for each case, so the directory blocking state.tmp in the first
    // case does not reach the second.
    fsys::remove_all(data_);
    save_state(linked_state());
    c.make();
    auto r = runner(parked_loop());
    const auto before = publications();
    const auto result = r.add_folder(c.folder);
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error(), c.error) << c.name;
    EXPECT_EQ(publications(), before) << c.name;
    EXPECT_EQ(stored(), linked_state()) << c.name;
  }
}

}  // namespace
