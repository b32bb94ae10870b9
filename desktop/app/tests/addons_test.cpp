/*
 * Tests the addon side of the app. The first tests cover how a Folder row serialises to JSON. The
 * rest drive the addon manager, Addons, through a World: a game install with classic era and
 * retail flavours, a state.json picking it, and a fake download server serving signed release
 * archives. The World also has a switchable list of running programs and an atomic clock. The
 * tests cover the rules that choose each folder's state, and installs and updates across ticks and
 * game runs. They also cover the on-disk release cache and its checks at start, the commands, the
 * exact bytes of addon.json and how it is parsed, and which work holds the manager's lock.
 */
#include "stridewell_app/addons.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fake_server.hpp"
#include "game_tree.hpp"
#include "minisign_tool.hpp"
#include "runner_fixture.hpp"
#include "stridewell_app/runner.hpp"
#include "stridewell_app/status.hpp"
#include "swl_sync/fs.hpp"
#include "swl_sync/state.hpp"
#include "temp_dir.hpp"
#include "zip_maker.hpp"

using stridewell_app::Folder;
using stridewell_app::FolderState;
namespace folder_state = stridewell_app::folder_state;

namespace {

// Dumps with no indent and no ASCII escaping, and replaces invalid UTF-8 instead of throwing, so
// that tests can compare exact bytes.
std::string text(const Folder& folder) {
  return stridewell_app::folder_json(folder).dump(-1, ' ', false, swl_sync::json::Ordered::error_handler_t::replace);
}

// Each state adds "state" and then only its own member: "latest" for waiting, missing and behind,
// and "why" for failed.
TEST(FolderJson, StateNameWithLatestOrWhyRightAfterIt) {
  const std::vector<std::pair<FolderState, std::string>> cases = {
      {folder_state::Current{}, R"("state":"current"})"},
      {folder_state::Waiting{"1.3.0"}, R"("state":"waiting","latest":"1.3.0"})"},
      {folder_state::Missing{"1.3.0"}, R"("state":"missing","latest":"1.3.0"})"},
      {folder_state::Developer{}, R"("state":"developer"})"},
      {folder_state::Failed{"the disk is full"}, R"("state":"failed","why":"the disk is full"})"},
      {folder_state::Behind{"1.3.0"}, R"("state":"behind","latest":"1.3.0"})"},
      {folder_state::OtherClient{}, R"("state":"otherClient"})"},
  };
  for (const auto& [state, tail] : cases) {
    // The fields are path, flavour name, character count, installed addon version, install time in
    // seconds, and state.
    const Folder folder{"/g/_retail_", "_retail_", 3, "1.2.0", 1700000000, state};
    EXPECT_EQ(text(folder),
              R"({"path":"/g/_retail_","name":"_retail_","characters":3,"addon":"1.2.0","updatedAt":1700000000,)" + tail);
  }
}

// A missing addon version and a missing install time are written as null, not left out.
TEST(FolderJson, NoAddonAndNoInstallAreNull) {
  const Folder folder{"/g/_classic_", "_classic_", 0, std::nullopt, std::nullopt, folder_state::Missing{"1.3.0"}};
  EXPECT_EQ(text(folder),
            R"({"path":"/g/_classic_","name":"_classic_","characters":0,"addon":null,"updatedAt":null,"state":"missing","latest":"1.3.0"})");
}

}  // namespace

// ---- The addon manager ----------------------------------------------------------


namespace {

namespace addons = stridewell_app::addons;
namespace fsys = std::filesystem;
using stridewell_app::AddonUpdated;
using stridewell_app::Addons;
using stridewell_app::Notifier;
using stridewell_app::Status;
using swl_sync::addon::Latest;
using swl_test::FakeServer;
using swl_test::MinisignKey;
using swl_test::Reply;
using swl_test::TempDir;
using namespace std::chrono_literals;

// The starting value of the World's clock, in seconds since the epoch.
constexpr std::uint64_t kNow = 1'700'000'000;
// A success value, so that results can be compared with EXPECT_EQ.
const std::expected<void, std::string> kOk;

// The interface number of releases built for the classic era game (1.15).
constexpr std::uint32_t kEra = 11507;

std::expected<void, std::string> failure(std::string text) { return std::unexpected(std::move(text)); }

// A release archive as the download server publishes it.
std::string release_zip(const std::string& version) {
  // Holds a folder entry, a .toc carrying kEra as its interface, and core.lua whose text names the
  // version; tests read core.lua back to tell which release is installed.
  return swl_test::make_zip({
      {"Stridewell/", "", swl_test::ZipEntry::Folder},
      {"Stridewell/Stridewell.toc", swl_test::addon_toc_text(version, std::to_string(kEra))},
      {"Stridewell/core.lua", "-- " + version + "\n"},
  });
}

// One player's PC: a game install picked in state.json with a classic era
// flavour (game 1.15) and a retail one (game 11.0), a data directory, the
// download server with its signing key, the running programs and a clock.
class World {
 public:
  World() {
    // Maps each product to a game build: classic era 1.15, retail 11.0, and a 1.15 PTR that
    // InstallAddon links to a flavour folder of its own.
    game.build_info({{"wow_classic_era", "1.15.7.61582"}, {"wow", "11.0.2.56313"}, {"wow_classic_ptr", "1.15.8.1"}});
    game.flavor_info("_classic_era_", "wow_classic_era");
    game.flavor_info("_retail_", "wow");
    // Canonical, so that it matches the paths the manager reports in its rows.
    install = fsys::canonical(game.path());
    swl_sync::state::State state;
    state.picked = {game.path()};
    // Lists the game as picked in state.json; a failed write stops the test at once.
    if (!state.save(data / "state.json")) throw std::runtime_error("cannot write state.json");
  }

  TempDir root;
  // Discovery also looks for Wine prefixes in the home folder: an empty one.
  swl_test::ScopedEnv home{"HOME", (root / "home").string()};
  fsys::path data = root / "data";
  FakeServer server;
  MinisignKey key;
  swl_test::GameTree game{root / "World of Warcraft"};
  fsys::path install;
  // Seconds since the epoch, read by both hooks.now and the notifier's time source, so one +=
  // moves both.
  std::atomic<std::uint64_t> clock{kNow};
  // Counts the notifier's publishes; InstallAddon uses it to see that a refused command still
  // ticked.
  std::atomic<int> published{0};
  Notifier notifier{[this](const Status&) { ++published; },
                    [this] { return std::chrono::system_clock::time_point(std::chrono::seconds(clock.load())); }};

  fsys::path classic() const { return install / "_classic_era_"; }
  fsys::path retail() const { return install / "_retail_"; }
  fsys::path addon_file(const fsys::path& folder, std::string_view name) const {
    return folder / "Interface/AddOns/Stridewell" / name;
  }

  // The game runs from `folder`; nullopt: the programs can't be listed.
  void run_game(std::optional<fsys::path> folder) {
    const std::lock_guard lock(mutex_);
    // One executable inside the folder, so the game counts as running there.
    if (folder)
      programs_ = swl_sync::watch::Programs{(*folder / "WowClassic.exe").native()};
    else
      programs_ = std::nullopt;
  }
  void stop_game() {
    const std::lock_guard lock(mutex_);
    // An empty list: the programs can be read, and no game runs.
    programs_ = swl_sync::watch::Programs{};
  }

  addons::Hooks hooks() {
    addons::Hooks hooks;
    hooks.latest_address = server.base() + "/addon/latest.json";
    // Copies the list under the mutex, since locking tests tick on other threads while the test
    // thread changes it.
    hooks.programs = [this] {
      const std::lock_guard lock(mutex_);
      return programs_;
    };
    hooks.now = [this] { return clock.load(); };
    return hooks;
  }
  std::unique_ptr<Addons> open() { return open(key.public_base64()); }
  // An empty key makes a manager without a key, as
  // WithoutAKeyNothingIsTrustedButReleasesStillDownload uses.
  std::unique_ptr<Addons> open(std::string public_key) {
    return std::make_unique<Addons>(data, std::move(public_key), hooks());
  }

  // Serves a release signed by `signer` (this world's key when null);
  // returns the description's bytes.
  std::string publish(const std::string& version, std::uint32_t interface = kEra, const MinisignKey* signer = nullptr,
                      Reply archive_reply = {}) {
    const std::string archive = release_zip(version);
    const std::string zip_path = "/addon/Stridewell-" + version + ".zip";
    // The signature is always made over the real archive, even when the archive's reply is
    // replaced below.
    const nlohmann::json latest = {{"version", version},
                                   {"interface", interface},
                                   {"zip", server.base() + zip_path},
                                   {"signature", (signer ? *signer : key).sign_base64(archive)}};
    const std::string body = latest.dump(1);  // kept byte for byte, spaces and all
    server.script("GET", "/addon/latest.json", Reply::json_bytes(body));
    // A default Reply serves the real archive. A reply with a body of its own, such as a 404 text,
    // is served as given.
    if (archive_reply.body.empty()) archive_reply.body = archive;
    server.script("GET", zip_path, archive_reply);
    return body;
  }

  // Ticks with the game install as the only picked folder.
  void tick(Addons& addons) { addons.tick({game.path()}, notifier); }

  // The classic era folder holds 1.0.0, release 1.1.0 is cached and
  // automatic updates are off.
  std::unique_ptr<Addons> one_behind() {
    game.with_addon("_classic_era_", "1.0.0");
    publish("1.1.0");
    auto addons = open();
    // If either step fails, setup stops with an exception instead of testing against a half-made
    // cache.
    if (!addons::set_addon_updates(*addons, notifier, data, false) || !addons->check())
      throw std::runtime_error("cannot set up the cache");
    return addons;
  }

  // The published row of a flavour folder of the install.
  std::optional<stridewell_app::Folder> row(std::string_view name) const {
    // Looks in the latest published status. Nullopt means no row was published for that flavour,
    // as happens when nothing is offered there.
    for (const auto& folder : notifier.get().folders) {
      if (folder.name == name) return folder;
    }
    return std::nullopt;
  }
  FolderState state_of(std::string_view name) const {
    const auto found = row(name);
    if (!found) throw std::runtime_error("no row for " + std::string(name));
    return found->state;
  }

  // Runs `look` on the manager's state with its lock held (a tick follows).
  void inspect(Addons& addons, const std::function<void(addons::Inner&)>& look) {
    (void)addons::with_addons(addons, notifier, data, [&](Addons&, addons::Inner& inner) {
      look(inner);
      // Returns success so that with_addons finishes normally and runs its tick.
      return kOk;
    });
  }

 private:
  std::mutex mutex_;
  // Starts as an empty list: readable, with no game running.
  std::optional<swl_sync::watch::Programs> programs_ = swl_sync::watch::Programs{};
};

std::optional<std::string> read(const fsys::path& path) { return swl_test::read(path); }

// ---- folder_state ---------------------------------------------------------------

TEST(FolderStateRules, TheFirstRuleThatMatchesWins) {
  enum class Copy { None, Installed, Link, NoVersion };
  struct Case {
    std::string what;
    Copy copy;
    std::string installed;                      // the installed version, for Installed
    std::optional<std::uint32_t> release;       // the cached release's interface; its version is 1.2.0
    std::optional<swl_sync::installs::GameVersion> game;
    std::optional<std::string> failed;
    bool updates;
    bool wanted;
    std::optional<FolderState> expected;
  };
  // Game 1.15, the one that kEra releases are built for.
  const swl_sync::installs::GameVersion era{1, 15};
  // The cases follow the order of the rules. A linked copy or a .toc without a version is
  // Developer, even with a failure recorded. Without a release, a failure gives Failed and
  // otherwise Current. A release for another game, or an unknown game version, gives OtherClient
  // ahead of a failure. Next comes Failed. A newer release is Waiting when updates are on or it
  // was asked for, and otherwise Behind. Everything else is Current: 1.2.0-beta, 1.10.0 and 2.0
  // all count as up to date against 1.2.0. Without an addon, a row appears only as Missing, for a
  // release made for this game.
  const std::vector<Case> cases = {
      {"no addon, a release for this game", Copy::None, "", kEra, era, std::nullopt, true, false,
       folder_state::Missing{"1.2.0"}},
      {"no addon, a release for another game", Copy::None, "", 110002, era, std::nullopt, true, false, std::nullopt},
      {"no addon, the game version unknown", Copy::None, "", kEra, std::nullopt, std::nullopt, true, false,
       std::nullopt},
      {"no addon, no release", Copy::None, "", std::nullopt, era, std::nullopt, true, false, std::nullopt},
      {"a linked developer copy", Copy::Link, "", kEra, era, "the disk is full", true, true, folder_state::Developer{}},
      {"a .toc without a usable version", Copy::NoVersion, "", kEra, era, std::nullopt, true, true,
       folder_state::Developer{}},
      {"no release, a failure", Copy::Installed, "1.0.0", std::nullopt, era, "the disk is full", true, false,
       folder_state::Failed{"the disk is full"}},
      {"no release", Copy::Installed, "1.0.0", std::nullopt, era, std::nullopt, true, false, folder_state::Current{}},
      {"a release for another game beats a failure", Copy::Installed, "1.0.0", 11404, era, "the disk is full", true,
       false, folder_state::OtherClient{}},
      {"the game version unknown", Copy::Installed, "1.0.0", kEra, std::nullopt, std::nullopt, true, false,
       folder_state::OtherClient{}},
      {"a failure beats a newer release", Copy::Installed, "1.0.0", kEra, era, "the disk is full", true, true,
       folder_state::Failed{"the disk is full"}},
      {"newer, updates on", Copy::Installed, "1.0.0", kEra, era, std::nullopt, true, false,
       folder_state::Waiting{"1.2.0"}},
      {"newer, updates off, asked for", Copy::Installed, "1.1.9", kEra, era, std::nullopt, false, true,
       folder_state::Waiting{"1.2.0"}},
      {"newer, updates off", Copy::Installed, "1.0.0", kEra, era, std::nullopt, false, false,
       folder_state::Behind{"1.2.0"}},
      {"the release installed", Copy::Installed, "1.2.0-beta", kEra, era, std::nullopt, true, false,
       folder_state::Current{}},
      {"installed newer than the release", Copy::Installed, "1.10.0", kEra, era, std::nullopt, true, false,
       folder_state::Current{}},
      {"installed without three numbers", Copy::Installed, "2.0", kEra, era, std::nullopt, true, false,
       folder_state::Current{}},
  };
  for (const auto& c : cases) {
    // A fresh directory per case, so no case's files reach the next.
    TempDir dir;
    const fsys::path folder = dir / "_classic_era_";
    const fsys::path addon = folder / "Interface/AddOns/Stridewell";
    fsys::create_directories(folder);
    switch (c.copy) {
      case Copy::None: break;
      case Copy::Installed: swl_test::write(addon / "Stridewell.toc", swl_test::addon_toc_text(c.installed)); break;
      case Copy::NoVersion: swl_test::write(addon / "Stridewell.toc", "## Title: Stridewell\n"); break;
      case Copy::Link:
        swl_test::write(dir / "dev/Stridewell/Stridewell.toc", swl_test::addon_toc_text("1.0.0"));
        fsys::create_directories(addon.parent_path());
        // The addon folder is a directory symlink to a copy outside the game.
        fsys::create_directory_symlink(dir / "dev/Stridewell", addon);
        break;
    }
    addons::Inner inner;
    if (c.release) inner.release = Latest{"1.2.0", *c.release, "https://example.invalid/a.zip", "sig"};
    inner.saved.updates = c.updates;
    if (c.failed) inner.saved.folders[folder].failed = c.failed;
    // Asked for through "." and with a trailing separator: the same folder.
    if (c.wanted) inner.wanted.insert((dir / "." / "_classic_era_").string() + "/");
    // folder_state is static and needs only the state, the folder and the game version, so no
    // server or World is needed here.
    EXPECT_EQ(Addons::folder_state(inner, folder, c.game), c.expected) << c.what;
  }
}

// ---- A folder's life ------------------------------------------------------------

TEST(AddonLife, MissingThenInstalledThenKeptUpToDate) {
  World w;
  w.publish("1.1.0");
  auto addons = w.open();
  ASSERT_EQ(addons->check(), kOk);
  // The first tick publishes the rows.
  w.tick(*addons);
  ASSERT_EQ(w.row("_classic_era_"),
            (stridewell_app::Folder{w.classic().string(), "_classic_era_", 0, std::nullopt, std::nullopt,
                                    folder_state::Missing{"1.1.0"}}));
  // Retail gets no row: it has no addon, and the release is for another game.
  EXPECT_EQ(w.row("_retail_"), std::nullopt);  // no addon, and the release is for another game

  ASSERT_EQ(addons::install_addon(*addons, w.notifier, w.data, w.classic().string()), kOk);
  // updated_at is the clock at install, kNow, and the version comes from the installed .toc.
  EXPECT_EQ(w.row("_classic_era_"), (stridewell_app::Folder{w.classic().string(), "_classic_era_", 0, "1.1.0", kNow,
                                                            folder_state::Current{}}));
  EXPECT_EQ(read(w.addon_file(w.classic(), "core.lua")), "-- 1.1.0\n");

  // A new release while the game runs there: it waits, however often the tick comes.
  w.clock += 100;
  w.publish("1.2.0");
  w.run_game(w.classic());
  // The check only fetches the new release; the ticks decide what to do with it.
  ASSERT_EQ(addons->check(), kOk);
  w.tick(*addons);
  w.tick(*addons);
  EXPECT_EQ(w.state_of("_classic_era_"), FolderState(folder_state::Waiting{"1.2.0"}));
  EXPECT_EQ(read(w.addon_file(w.classic(), "core.lua")), "-- 1.1.0\n");
  // The game exits: the first tick after installs it.
  w.stop_game();
  w.tick(*addons);
  // The install time is kNow + 100, the clock at the tick that installed.
  EXPECT_EQ(w.row("_classic_era_"), (stridewell_app::Folder{w.classic().string(), "_classic_era_", 0, "1.2.0",
                                                            kNow + 100, folder_state::Current{}}));

  // With automatic updates off a new release is behind until the player asks.
  ASSERT_EQ(addons::set_addon_updates(*addons, w.notifier, w.data, false), kOk);
  // The switch shows in the published status straight away.
  EXPECT_FALSE(w.notifier.get().addon_updates);
  w.publish("1.3.0");
  ASSERT_EQ(addons->check(), kOk);
  w.tick(*addons);
  EXPECT_EQ(w.state_of("_classic_era_"), FolderState(folder_state::Behind{"1.3.0"}));
  // With the game not running, asking installs at once, with no tick needed.
  addons::update_addon(*addons, w.notifier, w.data, w.classic().string());
  EXPECT_EQ(w.state_of("_classic_era_"), FolderState(folder_state::Current{}));
  EXPECT_EQ(w.row("_classic_era_")->addon, "1.3.0");

  // Asked once is not asked for good: the next release is behind again.
  w.publish("1.4.0");
  ASSERT_EQ(addons->check(), kOk);
  w.tick(*addons);
  // Asking applied to 1.3.0 alone, so 1.4.0 is behind again.
  EXPECT_EQ(w.state_of("_classic_era_"), FolderState(folder_state::Behind{"1.4.0"}));
}

TEST(AddonLife, AnUpdateAskedForWaitsUntilTheGameExits) {
  World w;
  auto addons = w.one_behind();

  w.run_game(w.classic());
  addons::update_addon(*addons, w.notifier, w.data, w.classic().string());
  // Asked for while the game runs, the folder shows Waiting at once.
  EXPECT_EQ(w.state_of("_classic_era_"), FolderState(folder_state::Waiting{"1.1.0"}));
  w.run_game(std::nullopt);  // the process list can't be read: nothing is installed either
  w.tick(*addons);
  EXPECT_EQ(w.state_of("_classic_era_"), FolderState(folder_state::Waiting{"1.1.0"}));
  // The old version is still in place.
  EXPECT_EQ(w.row("_classic_era_")->addon, "1.0.0");

  w.stop_game();
  w.tick(*addons);
  EXPECT_EQ(w.state_of("_classic_era_"), FolderState(folder_state::Current{}));
  EXPECT_EQ(w.row("_classic_era_")->addon, "1.1.0");
}

TEST(AddonLife, AFailedInstallIsKeptUntilTheNextCheck) {
  World w;
  w.game.with_addon("_classic_era_", "1.0.0");
  const MinisignKey stranger;
  // Signed by a key other than the World's, so the signature check fails.
  w.publish("1.1.0", kEra, &stranger);
  auto addons = w.open();
  ASSERT_EQ(addons->check(), kOk);
  w.tick(*addons);  // updates are on and the game is not running: it tries at once
  const FolderState failed = folder_state::Failed{"the download isn't signed by Stridewell"};
  EXPECT_EQ(w.state_of("_classic_era_"), failed);
  EXPECT_EQ(w.row("_classic_era_")->addon, "1.0.0");
  const auto saved = read(w.data / "addon/addon.json");
  ASSERT_TRUE(saved);
  // The failure is saved in addon.json along with the folder.
  EXPECT_NE(saved->find("\"failed\": \"the download isn't signed by Stridewell\""), std::string::npos) << *saved;

  // Not tried again by later ticks: it stays failed even where it would otherwise wait.
  w.run_game(w.classic());
  w.tick(*addons);
  // With the game running this folder would otherwise show Waiting.
  EXPECT_EQ(w.state_of("_classic_era_"), failed);

  // A check clears the failure (in memory; the file keeps it until the next save),
  // and the tick after it tries again once the game is gone.
  ASSERT_EQ(addons->check(), kOk);
  // The file is byte for byte as before; only memory changed.
  EXPECT_EQ(read(w.data / "addon/addon.json"), saved);
  w.tick(*addons);
  // Waiting, because the game still runs in that folder.
  EXPECT_EQ(w.state_of("_classic_era_"), FolderState(folder_state::Waiting{"1.1.0"}));
  w.stop_game();
  w.tick(*addons);
  // The same wrongly signed archive fails again once the game has gone.
  EXPECT_EQ(w.state_of("_classic_era_"), failed);
}

TEST(AddonLife, ATickFinishesAnInterruptedSwapBeforeLookingAtTheFolder) {
  World w;
  // A leftover .Stridewell-old holding 1.1.0, and no Stridewell folder.
  swl_test::write(w.classic() / "Interface/AddOns/.Stridewell-old/Stridewell.toc",
                  swl_test::addon_toc_text("1.1.0"));
  w.publish("1.1.0");
  auto addons = w.open();
  ASSERT_EQ(addons->check(), kOk);
  w.tick(*addons);
  EXPECT_EQ(w.state_of("_classic_era_"), FolderState(folder_state::Current{}));
  EXPECT_EQ(w.row("_classic_era_")->addon, "1.1.0");
  // The swap was finished first: the addon is in place, and the row reads it as current.
  EXPECT_TRUE(fsys::is_regular_file(w.addon_file(w.classic(), "Stridewell.toc")));
}

TEST(AddonLife, AddonUpdatedIsSetAtTheTickAfterAnInstallAndKeptByLaterTicks) {
  World w;
  auto addons = w.one_behind();

  const auto result = addons::with_addons(*addons, w.notifier, w.data, [&](Addons& self, addons::Inner& inner) {
    auto put = self.put(inner, w.classic());
    // The install alone publishes nothing.
    EXPECT_EQ(w.notifier.get().addon_updated, std::nullopt);
    return put;
  });
  ASSERT_EQ(result, kOk);
  // The value appears once with_addons has ended and its tick has published.
  EXPECT_EQ(w.notifier.get().addon_updated, (AddonUpdated{"1.1.0", kNow}));

  w.clock += 60;
  w.tick(*addons);
  // A later tick keeps the old install time, even with the clock moved on.
  EXPECT_EQ(w.notifier.get().addon_updated, (AddonUpdated{"1.1.0", kNow}));

  // An automatic install is published by the tick that made it.
  ASSERT_EQ(addons::set_addon_updates(*addons, w.notifier, w.data, true), kOk);
  w.publish("1.2.0");
  ASSERT_EQ(addons->check(), kOk);
  w.tick(*addons);
  // The tick that installed publishes kNow + 60, the clock at that tick.
  EXPECT_EQ(w.notifier.get().addon_updated, (AddonUpdated{"1.2.0", kNow + 60}));
}

TEST(AddonLife, EachRowCountsItsOwnSavedFilesThatNameACharacter) {
  World w;
  w.game.with_addon("_classic_era_", "1.0.0");
  w.game.with_addon("_retail_", "1.0.0");
  w.game.saved_file("_classic_era_", "ACC", "Realm", "Ana", app_test::saved_text("Ana-Realm"));
  w.game.saved_file("_classic_era_", "ACC", "Realm", "Bob", app_test::saved_text("Bob-Realm"));
  // A saved file that names no character is not counted.
  w.game.saved_file("_classic_era_", "ACC", "Realm", "Nobody", "StridewellDB = {}\n");
  w.game.saved_file("_retail_", "ACC", "Realm", "Cat", app_test::saved_text("Cat-Realm"));
  auto addons = w.open();
  w.tick(*addons);
  EXPECT_EQ(w.row("_classic_era_")->characters, 2u);
  EXPECT_EQ(w.row("_retail_")->characters, 1u);
}

// ---- The release cache ----------------------------------------------------------

TEST(Check, KeepsTheDescriptionAndArchiveAsReceivedForTheNextStart) {
  World w;
  const std::string description = w.publish("1.1.0");
  auto addons = w.open();
  ASSERT_EQ(addons->check(), kOk);
  // The description is kept byte for byte as the server sent it.
  EXPECT_EQ(read(w.data / "addon/latest.json"), description);
  EXPECT_EQ(read(w.data / "addon/Stridewell.zip"), release_zip("1.1.0"));
  EXPECT_FALSE(fsys::exists(w.data / "addon/addon.json"));  // nothing to save yet

  // The next start installs from the cache, without the server.
  addons.reset();
  // With the scripts cleared, the server has nothing to serve.
  w.server.clear_scripts();
  auto again = w.open();
  w.tick(*again);
  w.server.clear_requests();
  ASSERT_EQ(addons::install_addon(*again, w.notifier, w.data, w.classic().string()), kOk);
  EXPECT_EQ(w.row("_classic_era_")->addon, "1.1.0");
  // Requests were cleared after the tick, so zero shows the install itself didn't contact the
  // server.
  EXPECT_EQ(w.server.count(), 0u);
}

TEST(Check, AReleaseIsHeldOnceACheckFetchedOneAndFromTheCacheAtTheNextStart) {
  World w;
  auto addons = w.open();
  EXPECT_FALSE(addons->holds_release());
  // Fails, because the server has nothing scripted yet.
  ASSERT_NE(addons->check(), kOk);  // nothing published yet
  EXPECT_FALSE(addons->holds_release());
  w.publish("1.1.0");
  ASSERT_EQ(addons->check(), kOk);
  EXPECT_TRUE(addons->holds_release());
  addons.reset();
  EXPECT_TRUE(w.open()->holds_release());
}

TEST(Check, AnUnchangedDescriptionDownloadsAndWritesNothing) {
  World w;
  w.publish("1.1.0");
  auto addons = w.open();
  ASSERT_EQ(addons->check(), kOk);
  fsys::remove(w.data / "addon/latest.json");
  fsys::remove(w.data / "addon/Stridewell.zip");
  // The cache files are gone, so a second check that wrote them would be seen.
  w.server.clear_requests();

  ASSERT_EQ(addons->check(), kOk);
  const auto requests = w.server.requests();
  // Only the description is fetched. It is unchanged, so the archive is not downloaded and the
  // removed files stay gone.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/addon/latest.json");
  EXPECT_FALSE(fsys::exists(w.data / "addon/latest.json"));
  EXPECT_FALSE(fsys::exists(w.data / "addon/Stridewell.zip"));
}

TEST(Check, AFailedCheckKeepsTheOldCache) {
  struct Case {
    std::string what;
    std::function<void(World&)> serve;  // what the server answers the second time
    std::function<std::string(World&)> error;
  };
  // Each case changes what the server answers at the second check. An empty expected error means
  // that case doesn't compare the message.
  const std::vector<Case> cases = {
      {"the archive is gone",
       [](World& w) { w.publish("1.2.0", kEra, nullptr, Reply::text("gone", 404)); },
       [](World&) { return std::string(); }},
      {"the description is gone",
       [](World& w) { w.server.script("GET", "/addon/latest.json", Reply::text("gone", 404)); },
       [](World&) { return std::string(); }},
      {"the description is no release",
       [](World& w) { w.server.script("GET", "/addon/latest.json", Reply::json_bytes(R"({"version":"1.2.0"})")); },
       [](World&) { return Latest::parse(R"({"version":"1.2.0"})").error(); }},
  };
  for (const auto& c : cases) {
    World w;
    const std::string description = w.publish("1.1.0");
    auto addons = w.open();
    ASSERT_EQ(addons->check(), kOk);
    c.serve(w);
    const auto result = addons->check();
    ASSERT_FALSE(result.has_value()) << c.what;
    if (const auto text = c.error(w); !text.empty()) {
      EXPECT_EQ(result.error(), text) << c.what;
    }
    EXPECT_EQ(read(w.data / "addon/latest.json"), description) << c.what;
    EXPECT_EQ(read(w.data / "addon/Stridewell.zip"), release_zip("1.1.0")) << c.what;
    // Memory still holds the 1.1.0 release and its archive.
    w.inspect(*addons, [&](addons::Inner& inner) {
      ASSERT_TRUE(inner.release) << c.what;
      EXPECT_EQ(inner.release->version, "1.1.0") << c.what;
      EXPECT_EQ(inner.archive, release_zip("1.1.0")) << c.what;
    });
  }
}

TEST(Check, AWriteFailureKeepsTheCacheInMemoryAsItWas) {
  World w;
  // A regular file where the cache folder goes makes creating that folder fail.
  swl_test::write(w.data / "addon", "a file where the cache folder goes");
  w.publish("1.1.0");
  auto addons = w.open();
  const auto result = addons->check();
  ASSERT_FALSE(result.has_value());
  // The error is exactly what create_dirs reports for that path.
  EXPECT_EQ(result.error(), swl_sync::fs::create_dirs(w.data / "addon").error().message);
  // The fetched release is not kept in memory when it can't be written.
  w.inspect(*addons, [](addons::Inner& inner) {
    EXPECT_EQ(inner.release, std::nullopt);
    EXPECT_EQ(inner.archive, std::nullopt);
  });
}

TEST(AddonsStart, ACacheThatDoesNotCheckOutIsNotUsed) {
  enum What { Good, OtherKey, DamagedArchive, NotALatest, NoArchive, NoDescription };
  const std::vector<std::pair<What, std::string>> cases = {
      {Good, "a good cache"},
      {OtherKey, "signed with another key"},
      {DamagedArchive, "the archive changed after signing"},
      {NotALatest, "latest.json is not a release"},
      {NoArchive, "no archive"},
      {NoDescription, "no description"},
  };
  const MinisignKey stranger;
  for (const auto& [what, name] : cases) {
    World w;
    std::string archive = release_zip("1.1.0");
    const nlohmann::json latest = {{"version", "1.1.0"},
                                   {"interface", kEra},
                                   {"zip", "https://example.invalid/Stridewell.zip"},
                                   {"signature", (what == OtherKey ? stranger : w.key).sign_base64(archive)}};
    // Changes one byte of core.lua's text after the signature was made.
    if (what == DamagedArchive) archive[archive.find("-- 1.1.0")] = '+';
    if (what != NoDescription)
      swl_test::write(w.data / "addon/latest.json", what == NotALatest ? R"({"version":"1.1.0"})" : latest.dump());
    if (what != NoArchive) swl_test::write(w.data / "addon/Stridewell.zip", archive);

    auto addons = w.open();
    w.tick(*addons);
    const auto result = addons::install_addon(*addons, w.notifier, w.data, w.classic().string());
    if (what == Good) {
      EXPECT_EQ(result, kOk) << name;
    } else {
      EXPECT_EQ(w.row("_classic_era_"), std::nullopt) << name;  // nothing fits without a release
      EXPECT_EQ(result, failure("that game folder isn't offered the addon")) << name;
      w.inspect(*addons, [&](addons::Inner& inner) {
        EXPECT_EQ(inner.release, std::nullopt) << name;
        // put refuses and asks the player to try again, since no release is held.
        EXPECT_EQ(addons->put(inner, w.classic()), failure("the addon hasn't downloaded yet; try again in a minute"))
            << name;
        EXPECT_EQ(inner.saved.folders.count(w.classic()), 0u) << name;  // nothing recorded
      });
      // The files stay for the next check.
      EXPECT_EQ(fsys::exists(w.data / "addon/Stridewell.zip"), what != NoArchive) << name;
      // The bad cache is neither deleted nor replaced at start.
      EXPECT_EQ(fsys::exists(w.data / "addon/latest.json"), what != NoDescription) << name;
    }
  }
}

TEST(AddonsStart, WithoutAKeyNothingIsTrustedButReleasesStillDownload) {
  World w;
  w.game.with_addon("_classic_era_", "1.0.0");
  w.publish("1.1.0");
  ASSERT_EQ(w.open()->check(), kOk);  // a good cache on disk

  // With an empty key, the good cache on disk is not loaded.
  auto addons = w.open("");
  w.inspect(*addons, [](addons::Inner& inner) { EXPECT_EQ(inner.release, std::nullopt); });

  const std::string description = w.publish("1.2.0");
  // A check still downloads and caches the new release.
  ASSERT_EQ(addons->check(), kOk);
  EXPECT_EQ(read(w.data / "addon/latest.json"), description);
  w.tick(*addons);
  // With updates on and no game running, the tick tries to install, and fails because the key
  // can't be read; the old version stays.
  EXPECT_EQ(w.state_of("_classic_era_"), FolderState(folder_state::Failed{"the app's key can't be read"}));
  EXPECT_EQ(w.row("_classic_era_")->addon, "1.0.0");
}

// ---- The commands ---------------------------------------------------------------

TEST(InstallAddon, OnlyAFolderOfferedAtTheLastTick) {
  World w;
  w.game.with_addon("_retail_", "1.0.0");
  // A developer's own copy, linked into the game.
  swl_test::write(w.root / "dev/Stridewell/Stridewell.toc", swl_test::addon_toc_text("9.9.9"));
  // A PTR flavour whose addon folder is a symlink to the developer's copy.
  w.game.flavor_info("_classic_ptr_", "wow_classic_ptr");
  const fsys::path ptr = w.install / "_classic_ptr_";
  fsys::create_directories(ptr / "Interface/AddOns");
  fsys::create_directory_symlink(w.root / "dev/Stridewell", ptr / "Interface/AddOns/Stridewell");
  w.publish("1.1.0");
  auto addons = w.open();
  ASSERT_EQ(addons->check(), kOk);

  // Before the first tick nothing is offered.
  EXPECT_EQ(addons::install_addon(*addons, w.notifier, w.data, w.classic().string()),
            failure("that game folder isn't offered the addon"));
  std::vector<std::string> names;
  for (const auto& row : w.notifier.get().folders) names.push_back(row.name);
  // The rows are classic era missing its addon, the PTR as a developer copy, and retail with
  // 1.0.0.
  EXPECT_EQ(names, (std::vector<std::string>{"_classic_era_", "_classic_ptr_", "_retail_"}));

  addons::update_addon(*addons, w.notifier, w.data, ptr.string());
  // Asking to update a developer copy leaves it a developer copy.
  EXPECT_EQ(w.state_of("_classic_ptr_"), FolderState(folder_state::Developer{}));
  // Refused: retail, which is current; the PTR, a developer copy; and a folder outside the
  // install.
  for (const auto& path : {w.retail().string(), ptr.string(), (w.root / "elsewhere/_classic_era_").string()}) {
    const int before = w.published;
    EXPECT_EQ(addons::install_addon(*addons, w.notifier, w.data, path),
              failure("that game folder isn't offered the addon"))
        << path;
    EXPECT_EQ(w.published, before + 1) << path;  // the tick runs all the same
  }
  EXPECT_EQ(read(w.addon_file(w.retail(), "Stridewell.toc")), swl_test::addon_toc_text("1.0.0"));
  EXPECT_TRUE(fsys::is_symlink(ptr / "Interface/AddOns/Stridewell"));
  // Nothing was written, not even through the symlink into the developer's copy.
  EXPECT_EQ(read(w.root / "dev/Stridewell/Stridewell.toc"), swl_test::addon_toc_text("9.9.9"));
  EXPECT_EQ(w.state_of("_classic_ptr_"), FolderState(folder_state::Developer{}));

  // The offered folder, written with a trailing slash, is recorded under its own path.
  ASSERT_EQ(addons::install_addon(*addons, w.notifier, w.data, w.classic().string() + "/"), kOk);
  EXPECT_EQ(w.row("_classic_era_")->addon, "1.1.0");
  // Recorded without the trailing slash, in the exact bytes and key order of addon.json.
  EXPECT_EQ(read(w.data / "addon/addon.json"),
            "{\n  \"updates\": true,\n  \"folders\": {\n    \"" + w.classic().string() +
                "\": {\n      \"updated_at\": 1700000000,\n      \"failed\": null\n    }\n  }\n}");
  // Installed, it is offered no more.
  EXPECT_EQ(addons::install_addon(*addons, w.notifier, w.data, w.classic().string()),
            failure("that game folder isn't offered the addon"));
}

TEST(SetAddonUpdates, AFailedSaveStillChangesTheSwitch) {
  World w;
  auto addons = w.open();
  swl_test::write(w.data / "addon", "a file where the cache folder goes");
  const auto result = addons::set_addon_updates(*addons, w.notifier, w.data, false);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), swl_sync::fs::create_dirs(w.data / "addon").error().message);
  // The switch changes and is published even though saving it failed.
  EXPECT_FALSE(w.notifier.get().addon_updates);
}

TEST(Picked, TheFoldersOfStateJsonOrNone) {
  TempDir dir;
  // No state.json gives no folders, and so does a truncated one.
  EXPECT_EQ(addons::picked(dir.path()), std::vector<fsys::path>{});
  swl_test::write(dir / "state.json", "{\"picked\": [\"/games/wow\"");
  EXPECT_EQ(addons::picked(dir.path()), std::vector<fsys::path>{});
  swl_test::write(dir / "state.json", R"({"picked": ["/games/wow", "/mnt/wow"]})");
  EXPECT_EQ(addons::picked(dir.path()), (std::vector<fsys::path>{"/games/wow", "/mnt/wow"}));
}

// ---- addon.json -----------------------------------------------------------------

TEST(AddonJson, ExactBytesInPathOrder) {
  TempDir dir;
  // An empty key and default hooks are enough, since only save runs.
  Addons addons(dir.path(), "", addons::Hooks{});
  addons::Saved saved;
  saved.updates = false;
  // By components "/g/a/_retail_" comes first, although "a b" sorts before "a/" byte by byte.
  saved.folders["/g/a b/_retail_"] = {std::nullopt, "the disk is full"};
  saved.folders["/g/a/_retail_"] = {1700000000, std::nullopt};
  // The first component differs: "a" sorts before "a b", so that folder comes first.
  ASSERT_EQ(addons.save(saved), kOk);
  EXPECT_EQ(read(dir / "addon/addon.json"), R"({
  "updates": false,
  "folders": {
    "/g/a/_retail_": {
      "updated_at": 1700000000,
      "failed": null
    },
    "/g/a b/_retail_": {
      "updated_at": null,
      "failed": "the disk is full"
    }
  }
})");
  // A default Saved has updates on and no folders.
  ASSERT_EQ(addons.save(addons::Saved{}), kOk);
  EXPECT_EQ(read(dir / "addon/addon.json"), "{\n  \"updates\": true,\n  \"folders\": {}\n}");
}

TEST(AddonJson, AFolderPathThatIsNotUtf8CannotBeWritten) {
  TempDir dir;
  Addons addons(dir.path(), "", addons::Hooks{});
  addons::Saved saved;
  saved.folders["/g/\xff/_retail_"] = {1, std::nullopt};
  const auto result = addons.save(saved);
  ASSERT_FALSE(result.has_value());
  // nlohmann's dump refuses the invalid UTF-8 with type_error 316, and no file is created.
  EXPECT_TRUE(result.error().starts_with("[json.exception.type_error.316]")) << result.error();
  EXPECT_FALSE(fsys::exists(dir / "addon/addon.json"));
}

TEST(AddonJson, ReadingTakesDefaultsForMissingKeysAndRefusesTheRest) {
  const auto saved = [](bool updates, std::map<fsys::path, addons::Record, addons::FolderLess> folders) {
    return addons::Saved{updates, std::move(folders)};
  };
  // Missing keys take their defaults, and unknown keys are ignored even when they repeat. A
  // repeated known key at any level, a wrong type, a negative updated_at, trailing text or a
  // non-object refuses the whole file.
  const std::vector<std::pair<std::string, std::optional<addons::Saved>>> cases = {
      {"{}", addons::Saved{}},
      {R"({"updates": false})", saved(false, {})},
      {R"({"folders": {"/g/_retail_": {}}, "other": [1]})", saved(true, {{"/g/_retail_", {}}})},
      {R"({"folders": {"/g/_retail_": {"failed": "x", "updated_at": null}}} )",
       saved(true, {{"/g/_retail_", {std::nullopt, "x"}}})},
      {"", std::nullopt},
      {R"({"updates": false)", std::nullopt},
      {R"({"updates": false} x)", std::nullopt},
      {R"({"updates": false, "updates": true})", std::nullopt},
      {R"({"folders": {"/g/_retail_": {}, "/g/_retail_": {}}})", std::nullopt},
      {R"({"folders": {"/g/_retail_": {"failed": "x", "failed": "y"}}})", std::nullopt},
      {R"({"updates": false, "other": {"a": 1, "a": 2}, "other": 3})", saved(false, {})},
      {R"({"updates": "yes"})", std::nullopt},
      {R"({"folders": []})", std::nullopt},
      {R"({"folders": {"/g/_retail_": 5}})", std::nullopt},
      {R"({"folders": {"/g/_retail_": {"updated_at": -1}}})", std::nullopt},
      {R"({"folders": {"/g/_retail_": {"failed": 5}}})", std::nullopt},
      {"[]", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(addons::Saved::parse(text), expected) << text;
}

TEST(AddonJson, ADamagedFileGivesTheDefaultsAndTheNextSaveRewritesIt) {
  World w;
  swl_test::write(w.data / "addon/addon.json", R"({"updates": false, "folders": {"/g/_retail_": {"updated_at": 1)");
  auto addons = w.open();
  // The truncated file gives the defaults.
  w.inspect(*addons, [](addons::Inner& inner) { EXPECT_EQ(inner.saved, addons::Saved{}); });
  EXPECT_TRUE(w.notifier.get().addon_updates);
  ASSERT_EQ(addons::set_addon_updates(*addons, w.notifier, w.data, false), kOk);
  // The next save rewrites the whole file, so the half-read folder is gone.
  EXPECT_EQ(read(w.data / "addon/addon.json"), "{\n  \"updates\": false,\n  \"folders\": {}\n}");
}

// ---- Locking --------------------------------------------------------------------

TEST(AddonsLocking, ACommandWaitsWhileATickInstalls) {
  World w;
  w.game.with_addon("_classic_era_", "1.0.0");
  w.publish("1.1.0");
  std::promise<void> inside;
  std::promise<void> go_on;
  std::shared_future<void> going = go_on.get_future().share();
  std::atomic<bool> first{true};
  auto hooks = w.hooks();
  // Only the first call blocks, until the test lets it go.
  hooks.now = [&] {
    // Called by the install that succeeded, with the lock held.
    if (first.exchange(false)) {
      inside.set_value();
      going.wait();
    }
    return kNow;
  };
  Addons addons(w.data, w.key.public_base64(), hooks);
  ASSERT_EQ(addons.check(), kOk);

  std::mutex events_mutex;
  std::vector<std::string> events;
  const auto note = [&](std::string event) {
    const std::lock_guard lock(events_mutex);
    events.push_back(std::move(event));
  };
  // The tick blocks inside its install, with the manager's lock held.
  std::thread ticking([&] { w.tick(addons); });
  inside.get_future().wait();
  // Started while the tick holds the lock.
  std::thread command([&] {
    (void)addons::with_addons(addons, w.notifier, w.data, [&](Addons&, addons::Inner&) {
      note("command");
      return kOk;
    });
  });
  // Room for a command that did not wait to go first.
  std::this_thread::sleep_for(200ms);
  // Noted before the tick is released, so "command" can only come after it if the command waited
  // for the lock.
  note("install done");
  go_on.set_value();
  ticking.join();
  command.join();
  EXPECT_EQ(events, (std::vector<std::string>{"install done", "command"}));
}

TEST(AddonsLocking, TheNotifierIsTakenWithTheLockReleased) {
  World w;
  auto addons = w.open();
  // The inner command publishes here, so its publish doesn't run the watching callback again.
  const Notifier elsewhere([](const Status&) {});
  std::future<void> other;
  std::optional<std::future_status> seen;
  const Notifier watching([&](const Status&) {
    // Only the first publish starts a command.
    if (seen) return;
    // Another command while this publish runs: it needs the manager's lock.
    other = std::async(std::launch::async, [&] {
      (void)addons::with_addons(*addons, elsewhere, w.data, [](Addons&, addons::Inner&) { return kOk; });
    });
    // Waits up to 60 s. Ready means with_addons got the lock while tick was still publishing, so
    // tick had let go of it.
    seen = other.wait_for(60s);
  });
  addons->tick({w.game.path()}, watching);
  // Joins the command and passes on any exception it threw.
  other.get();
  EXPECT_EQ(seen, std::future_status::ready);
}

TEST(AddonsLocking, ACheckDownloadsWithoutTheLock) {
  World w;
  w.publish("1.1.0");
  std::promise<void> asked;
  std::promise<void> go_on;
  std::shared_future<void> going = go_on.get_future().share();
  // The archive's answer waits until the test lets it go.
  w.server.on([&](const swl_test::Recorded& request) -> std::optional<Reply> {
    if (request.path.ends_with(".zip")) {
      asked.set_value();
      going.wait();
    }
    // Nullopt lets the scripted reply answer.
    return std::nullopt;
  });
  auto addons = w.open();
  std::atomic<bool> checked{false};
  std::expected<void, std::string> result;
  std::thread checking([&] {
    result = addons->check();
    checked = true;
  });
  asked.get_future().wait();
  // update_addon needs the manager's lock, and it returns while the check is still blocked in its
  // download.
  addons::update_addon(*addons, w.notifier, w.data, w.classic().string());
  // The check is still waiting on the archive, so it held no lock that update_addon needed.
  EXPECT_FALSE(checked);
  go_on.set_value();
  checking.join();
  EXPECT_EQ(result, kOk);
}

}  // namespace
