#include "stridewell_app/runner.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>

#include "stridewell_app/account.hpp"
#include "stridewell_config/config.hpp"
#include "swl_sync/fs.hpp"
#include "swl_sync/paths.hpp"
#include "swl_sync/text.hpp"

namespace stridewell_app {

namespace fsys = std::filesystem;
using swl_sync::IoKind;
using swl_sync::api::LinkResponse;
using swl_sync::installs::GameFolder;
using swl_sync::installs::SavedFile;
using swl_sync::state::State;
using swl_sync::state::TokenFile;

namespace {

constexpr const char* kDamaged = "The app's settings were damaged, so they were reset. Link this PC again.";
constexpr const char* kBusyAtStart = "Couldn't read the app's settings just now. Trying again.";
constexpr const char* kBusyForAction = "Couldn't read the app's settings just now. Try again in a moment.";
constexpr const char* kBusyLink = "Couldn't save the link: the app's settings were busy. Link this PC again.";

// A busy state.json is read again after this wait: a sync pass replacing it
// takes well under a second.
constexpr std::chrono::milliseconds kRetryWait{250};
// The link is worth waiting for (about 10 s); the player's other actions give
// up after about 1 s and say so.
constexpr unsigned kLinkRetries = 40;
constexpr unsigned kActionRetries = 4;

[[noreturn]] void fatal(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

// A thread that can't be started means the system is out of resources; the
// program does not go on without its watcher.
template <class F>
std::thread spawn(F&& body) {
  try {
    return std::thread(std::forward<F>(body));
  } catch (const std::system_error&) {
    fatal("failed to spawn thread");
  }
}

bool contains(const std::vector<std::string>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// A damaged state.json stays beside the new one as state.json.damaged,
// replacing an older damaged copy; a failure leaves it where it is.
void set_aside(const fsys::path& state_path) {
  fsys::path damaged = state_path;
  damaged.replace_extension("json.damaged");
  std::error_code ec;
  fsys::rename(state_path, damaged, ec);
}

void remove_journeys(const fsys::path& journeys) {
  std::error_code ec;
  fsys::remove_all(journeys, ec);
}

// One walk over the saved files of a list of game folders, each file listed
// and read once: the local characters of them all, and how many files of
// each folder name a character.
struct Walk {
  runner::LocalCharacters local;
  std::vector<std::size_t> counts;  // one per folder, in order
};

Walk walk(const std::vector<GameFolder>& folders) {
  std::vector<std::pair<std::string, bool>> pairs;  // key, read from a test journey
  Walk out;
  out.counts.reserve(folders.size());
  for (const auto& folder : folders) {
    const std::size_t before = pairs.size();
    for (const auto& file : swl_sync::installs::saved_files(folder)) {
      const auto read = runner::read_of(file);
      if (read && read->roster) pairs.emplace_back(swl_sync::sync::key(read->roster->name, read->roster->realm), read->test);
    }
    out.counts.push_back(pairs.size() - before);
  }
  std::set<std::string> real;  // keys with a file that is not a test journey
  for (const auto& [key, test] : pairs) {
    out.local.keys.push_back(key);
    if (!test) real.insert(key);
  }
  for (const auto& [key, test] : pairs) {
    if (test && !real.contains(key)) out.local.test_only.push_back(key);
  }
  return out;
}

// One Game row per folder with the walk's count of its characters.
std::vector<Game> rows(const std::vector<GameFolder>& folders, const std::vector<std::size_t>& counts) {
  std::vector<Game> games;
  games.reserve(folders.size());
  for (std::size_t i = 0; i < folders.size(); ++i) {
    games.push_back(Game{swl_sync::text::lossy_utf8(folders[i].path.native()), folders[i].name,
                         swl_sync::installs::addon_version(folders[i].path), counts[i]});
  }
  return games;
}

void real_sleep(std::chrono::milliseconds wait) { std::this_thread::sleep_for(wait); }

void real_loop(const swl_sync::api::Client& client, State state, const fsys::path& state_path,
               const fsys::path& journeys, const swl_sync::watch::FolderSource& folders, StopFlag stop,
               SyncingFlag syncing, UnlinkedFlag unlinked, const swl_sync::watch::ReportCallback& report) {
  swl_sync::watch::run(client, std::move(state), state_path, journeys, folders, std::move(stop), std::move(syncing),
                       std::move(unlinked), report);
}

// The pass callback: publishes one pass's outcome with the game folders and
// local characters of that pass. The disk is read before the Notifier's
// locks are taken.
void on_pass(const Notifier& notifier, const status::Outcome& outcome) {
  const std::vector<GameFolder> folders = outcome ? outcome->pass_folders : std::vector<GameFolder>{};
  const auto found = walk(folders);
  std::optional<std::vector<Game>> games;
  if (outcome) games = rows(folders, found.counts);
  notifier.update([&](Status& s) {
    if (games) s.games = std::move(*games);
    status::apply(s, outcome, found.local.keys, found.local.test_only, notifier.now());
  });
}

struct WatchJob {
  std::string base;
  std::string token;
  State state;
  fsys::path state_path;
  fsys::path journeys;
  GameFolderSource source;
  Notifier notifier;
  StopFlag stop;
  SyncingFlag syncing;
  UnlinkedFlag unlinked;
  WatchLoop loop;
};

void run_watcher(WatchJob job) {
  // The stop also ends a transfer under way, so that a stalled server never
  // keeps pausing, unlinking or an update waiting for its answer.
  const auto client = swl_sync::api::Client(job.base, job.token)
                          .app(std::string(stridewell_config::version()))
                          .stop_when([stop = job.stop] { return stop.get(); });
  // The folder source sees the picked install folders as they were read at
  // the start, and nothing else of the state.
  State picked_only;
  picked_only.picked = job.state.picked;
  const swl_sync::watch::FolderSource folders = [&job, picked_only] { return job.source(picked_only); };
  const swl_sync::watch::ReportCallback report = [&job](const status::Outcome& outcome) {
    on_pass(job.notifier, outcome);
  };
  job.loop(client, std::move(job.state), job.state_path, job.journeys, folders, job.stop, job.syncing, job.unlinked,
           report);
}

}  // namespace

// ---- Notifier -------------------------------------------------------------------

struct Notifier::Shared {
  std::mutex gate;  // held across a whole update, so publications leave in order
  std::mutex current_mutex;
  Status current;
  Callback callback;
  Clock clock;
};

Notifier::Notifier(Callback callback) : Notifier(std::move(callback), [] { return std::chrono::system_clock::now(); }) {}

Notifier::Notifier(Callback callback, Clock clock) : shared_(std::make_shared<Shared>()) {
  shared_->callback = std::move(callback);
  shared_->clock = std::move(clock);
}

void Notifier::update(const std::function<void(Status&)>& change) const {
  const std::lock_guard gate(shared_->gate);
  Status copy;
  {
    const std::lock_guard lock(shared_->current_mutex);
    change(shared_->current);
    status::refresh(shared_->current, now());
    copy = shared_->current;
  }
  // The callback may wait for the event-loop thread, which reads the status
  // through `get`: the Status mutex is free by now.
  if (shared_->callback) shared_->callback(copy);
}

Status Notifier::get() const {
  const std::lock_guard lock(shared_->current_mutex);
  return shared_->current;
}

std::uint64_t Notifier::now() const { return status::epoch_seconds(shared_->clock()); }

// ---- Runner ---------------------------------------------------------------------

Runner::Runner(std::string base, const fsys::path& data_dir, GameFolderSource source, Notifier notifier,
               RunnerHooks hooks)
    : base_(std::move(base)),
      state_path_(data_dir / "state.json"),
      journeys_dir_(data_dir / "journeys"),
      token_path_(data_dir / "token"),
      source_(std::move(source)),
      notifier_(std::move(notifier)),
      hooks_(std::move(hooks)) {
  if (!hooks_.loop) hooks_.loop = real_loop;
  if (!hooks_.sleep) hooks_.sleep = real_sleep;
}

Runner::Runner(Runner&& other) noexcept
    : base_(std::move(other.base_)),
      state_path_(std::move(other.state_path_)),
      journeys_dir_(std::move(other.journeys_dir_)),
      token_path_(std::move(other.token_path_)),
      source_(std::move(other.source_)),
      notifier_(other.notifier_),
      syncing_(other.syncing_),
      unlinked_(other.unlinked_),
      hooks_(std::move(other.hooks_)),
      watcher_(std::exchange(other.watcher_, std::nullopt)) {}

Runner::~Runner() { stop_watcher(); }

void Runner::stop_watcher() {
  if (!watcher_) return;
  Watcher watcher = std::move(*watcher_);
  watcher_.reset();
  watcher.stop.set();
  if (watcher.thread.joinable()) watcher.thread.join();
}

bool Runner::watcher_idle() const { return !watcher_ || watcher_->finished->load(); }

void Runner::start() {
  stop_watcher();

  State state;
  if (auto loaded = State::load(state_path_)) {
    notifier_.update([](Status& s) {
      std::erase_if(s.problems, [](const std::string& p) { return p == kBusyAtStart || p == kBusyForAction; });
    });
    state = std::move(*loaded);
  } else if (loaded.error().kind == IoKind::InvalidData) {
    set_aside(state_path_);
    (void)TokenFile{token_path_}.clear();
    (void)State{}.save(state_path_);
    notifier_.update([](Status& s) { s.problems = {kDamaged}; });
  } else {
    // Passing (another writer, a folder in the way): nothing is reset, and
    // the next start reads it again.
    notifier_.update([](Status& s) { s.problems = {kBusyAtStart}; });
    return;
  }

  const auto folders = source_(state);
  const auto token = TokenFile{token_path_}.get();
  const auto found = walk(folders);
  const auto& local = found.local;
  auto games = rows(folders, found.counts);
  bool paused = false;
  notifier_.update([&](Status& s) {
    s.linked_to = token ? state.battletag : std::nullopt;
    s.pc = token ? state.pc : std::nullopt;
    s.games = std::move(games);
    for (const auto& key : local.keys) {
      if (contains(local.test_only, key)) continue;
      if (std::any_of(s.characters.begin(), s.characters.end(), [&](const Character& c) { return c.key == key; }))
        continue;
      Character c;
      c.key = key;
      c.here = true;
      s.characters.push_back(std::move(c));
    }
    std::sort(s.characters.begin(), s.characters.end(),
              [](const Character& a, const Character& b) { return a.key < b.key; });
    paused = s.paused;
  });

  if (token && state.pc && !paused && !folders.empty()) spawn_watcher(*token, std::move(state));
}

void Runner::spawn_watcher(std::string token, State state) {
  StopFlag stop;
  auto finished = std::make_shared<std::atomic<bool>>(false);
  WatchJob job{base_,  std::move(token), std::move(state), state_path_, journeys_dir_, source_,
               notifier_, stop,           syncing_,         unlinked_,   hooks_.loop};
  std::thread thread = spawn([job = std::move(job), finished]() mutable {
    // A failure inside the loop ends this thread alone; the restart of a
    // finished watcher picks syncing up again.
    try {
      run_watcher(std::move(job));
    } catch (...) {
    }
    finished->store(true);
  });
  watcher_ = Watcher{std::move(thread), std::move(stop), std::move(finished)};
}

void Runner::set_paused(bool paused) {
  notifier_.update([paused](Status& s) { s.paused = paused; });
  stop_watcher();
  start();
}

std::expected<void, std::string> Runner::linked(const LinkResponse& response,
                                                const std::function<bool()>& still_current) {
  stop_watcher();
  unlinked_.set(false);

  // Only the newest attempt may show its failure; the code on screen goes away with it.
  const auto fail = [&](std::string why) -> std::expected<void, std::string> {
    if (!still_current()) return {};
    notifier_.update([](Status& s) {
      s.link_code.reset();
      s.link_url.reset();
    });
    return std::unexpected(std::move(why));
  };

  State state;
  if (auto loaded = runner::load_for_action(state_path_, kLinkRetries, hooks_.sleep)) {
    state = std::move(*loaded);
  } else if (loaded.error().kind == IoKind::InvalidData) {
    set_aside(state_path_);
  } else {
    return fail(kBusyLink);
  }

  state.pc = response.pc;
  state.battletag = response.battletag;
  // Uploads were made for another link: everything is sent again, and the
  // cached journeys of that account go.
  state.uploaded.clear();
  remove_journeys(journeys_dir_);
  if (!state.save(state_path_)) return fail(kBusyLink);
  if (auto set = TokenFile{token_path_}.set(response.token); !set) return fail(set.error());

  notifier_.update([](Status& s) {
    s.link_code.reset();
    s.link_url.reset();
    s.problems.clear();
  });
  start();
  return {};
}

std::expected<void, std::string> Runner::unlink() {
  stop_watcher();
  unlinked_.set(false);

  State state;
  if (auto loaded = runner::load_for_action(state_path_, kActionRetries, hooks_.sleep)) {
    state = std::move(*loaded);
  } else if (loaded.error().kind != IoKind::InvalidData) {
    return std::unexpected(kBusyForAction);
  }

  const TokenFile token_file{token_path_};
  // An id that could change the server path is not sent.
  if (const auto token = token_file.get(); token && state.pc && account::segment(*state.pc)) {
    // Best effort: the PC is unlinked here whatever the server answers.
    const swl_sync::api::Client client(base_, *token);
    (void)client.account("DELETE", "/v1/devices/" + *state.pc, std::nullopt);
  }
  if (auto cleared = token_file.clear(); !cleared) return std::unexpected(cleared.error());
  remove_journeys(journeys_dir_);
  State kept;
  kept.picked = state.picked;
  if (auto saved = kept.save(state_path_); !saved) return std::unexpected(saved.error().message);

  notifier_.update([](Status& s) {
    s.characters.clear();
    s.pc.reset();
    s.last_synced.reset();
    s.problems.clear();
  });
  start();
  return {};
}

std::expected<void, std::string> Runner::add_folder(const fsys::path& folder) {
  stop_watcher();

  auto loaded = runner::load_for_action(state_path_, kActionRetries, hooks_.sleep);
  if (!loaded) {
    if (loaded.error().kind == IoKind::InvalidData) {
      start();  // sets the damaged file aside and says so
      if (contains(notifier_.get().problems, kDamaged)) {
        return std::unexpected(std::string(kDamaged) + " Then add the folder again.");
      }
    }
    return std::unexpected(kBusyForAction);
  }

  State state = std::move(*loaded);
  const bool known = std::any_of(state.picked.begin(), state.picked.end(),
                                 [&](const fsys::path& p) { return swl_sync::paths::path_eq(p, folder); });
  if (!known) {
    state.picked.push_back(folder);
    if (auto saved = state.save(state_path_); !saved) return std::unexpected(saved.error().message);
  }
  const auto found = swl_sync::installs::game_folders(folder).size();
  start();
  if (found == 0) {
    const std::string problem = "No WoW game folder with Stridewell in " +
                                swl_sync::text::lossy_utf8(folder.native()) +
                                ". Pick the World of Warcraft folder itself.";
    notifier_.update([&problem](Status& s) { s.problems = {problem}; });
  }
  return {};
}

// ---- The runner module's helpers --------------------------------------------------

namespace runner {

std::expected<State, swl_sync::IoError> load_for_action(const fsys::path& path, unsigned retries,
                                                        const Sleep& sleep) {
  for (unsigned repeated = 0;; ++repeated) {
    auto loaded = State::load(path);
    if (loaded || loaded.error().kind == IoKind::InvalidData || repeated == retries) return loaded;
    sleep(kRetryWait);
  }
}

namespace {

struct ReadEntry {
  swl_sync::watch::Stamp stamp;
  SavedRead read;
};

// READS: what was last read from each saved file. Entries are replaced,
// never removed; the lock is held around the lookup, the read and the
// insertion, and no other lock is taken under it.
struct ReadCache {
  std::mutex mutex;
  std::map<fsys::path, ReadEntry, swl_sync::paths::PathLess> entries;
};

ReadCache& reads() {
  static ReadCache cache;
  return cache;
}

}  // namespace

std::optional<SavedRead> read_of(const SavedFile& file) {
  // A file whose metadata can be read always has a modification time.
  const auto stamp = swl_sync::watch::stamp_of(file.path);
  if (!stamp.modified) return std::nullopt;
  auto& cache = reads();
  const std::lock_guard lock(cache.mutex);
  if (const auto it = cache.entries.find(file.path); it != cache.entries.end() && it->second.stamp == stamp) {
    return it->second.read;
  }
  const auto bytes = swl_sync::fs::read_file(file.path);
  if (!bytes) return std::nullopt;
  SavedRead read{swl_sync::sync::roster_key(*bytes), swl_sync::sync::test_journey(file.folder, *bytes)};
  cache.entries.insert_or_assign(file.path, ReadEntry{stamp, read});
  return read;
}

LocalCharacters local_characters(const std::vector<GameFolder>& folders) { return walk(folders).local; }

std::vector<Game> shown(const std::vector<GameFolder>& folders) { return rows(folders, walk(folders).counts); }

}  // namespace runner

}  // namespace stridewell_app
