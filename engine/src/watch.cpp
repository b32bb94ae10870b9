#include "swl_sync/watch.hpp"

#include <glib.h>
#include <sys/stat.h>

#include <algorithm>
#include <string_view>
#include <thread>

#include "swl_sync/text.hpp"

namespace swl_sync::watch {
namespace {

using namespace std::chrono_literals;

// A file changed again within this time of its last change waits for it anew,
// so a game writing in bursts is read once the burst is over.
constexpr auto kQuiet = 10s;
// While the game runs in its folder, a file is sent at most this often.
constexpr auto kRunningResend = 900s;
constexpr auto kLookEvery = 5s;
constexpr auto kScanEvery = 300s;
// A pass runs at least this often, so that journeys uploaded from other PCs
// arrive here even while nothing changes locally.
constexpr auto kPassEvery = 300s;
// After a failed pass, the server or the network gets this long to recover.
constexpr auto kRetryPause = 60s;
// retry_soon: due 60 s after the pass; retry_late: due 900 s after it (each
// plus the quiet time of 10 s).
constexpr auto kRetrySoon = 50s;
constexpr auto kRetryLate = 890s;
constexpr auto kCycle = 1s;

void append_utf8(std::string& out, gunichar c) {
  gchar buffer[6];
  out.append(buffer, static_cast<std::size_t>(g_unichar_to_utf8(c, buffer)));
}

// Lower-cases valid UTF-8 by the Unicode rules, whatever the process locale:
// g_utf8_strdown follows LC_CTYPE, and under a Turkish locale turns "I" into
// a dotless "ı", so "_CLASSIC_" would no longer match "_classic_". Character
// by character, with the two full mappings that hold in every language:
// "İ" gives "i" and a combining dot, and a capital sigma not followed by a
// letter gives a final sigma.
std::string unicode_lower(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  const gchar* p = text.c_str();
  const gchar* const end = p + text.size();
  while (p < end) {
    const gunichar c = g_utf8_get_char(p);
    p = g_utf8_next_char(p);
    if (c == 0x0130) {
      out += "i\xCC\x87";
    } else if (c == 0x03A3) {
      append_utf8(out, p < end && g_unichar_isalpha(g_utf8_get_char(p)) ? 0x03C3 : 0x03C2);
    } else {
      append_utf8(out, g_unichar_tolower(c));
    }
  }
  return out;
}

}  // namespace

// ---- Schedule, Pace, Starts ------------------------------------------------

void Schedule::changed(const std::filesystem::path& path, Time at) { changed_at.insert_or_assign(path, at); }

void Schedule::sent(const std::vector<std::filesystem::path>& sent_paths, Time at) {
  for (const auto& path : sent_paths) {
    changed_at.erase(path);
    sent_at.insert_or_assign(path, at);
  }
}

std::vector<std::filesystem::path> Schedule::due(Time now, const PathSet& running) const {
  std::vector<std::filesystem::path> out;
  for (const auto& [path, at] : changed_at) {
    // A change time in the future gives a negative span, so it is not due.
    if (now - at < kQuiet) continue;
    const auto holder = std::find_if(running.begin(), running.end(), [&](const std::filesystem::path& folder) {
      return paths::path_within(path, folder);
    });
    if (holder != running.end()) {
      const auto sent = sent_at.find(path);
      if (sent != sent_at.end() && now - sent->second < kRunningResend) continue;
    }
    out.push_back(path);
  }
  return out;
}

bool Pace::look(Time now) {
  if (last_look && now - *last_look < kLookEvery) return false;
  last_look = now;
  return true;
}

bool Pace::scan(Time now, bool force) {
  if (!force && now - last_scan < kScanEvery) return false;
  last_scan = now;
  return true;
}

bool Starts::saw(PathSet now_running) {
  const bool started = std::any_of(now_running.begin(), now_running.end(),
                                   [&](const std::filesystem::path& folder) { return !running.contains(folder); });
  running = std::move(now_running);
  return started;
}

Stamp stamp_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Stamp{};
  const auto since_epoch = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  return Stamp{static_cast<std::uint64_t>(st.st_size),
               std::chrono::system_clock::time_point(
                   std::chrono::duration_cast<std::chrono::system_clock::duration>(since_epoch))};
}

// ---- The queue and the watcher's handler ------------------------------------

void PathQueue::send(std::filesystem::path path) {
  const std::lock_guard lock(mutex_);
  if (closed_) return;
  paths_.push_back(std::move(path));
}

std::vector<std::filesystem::path> PathQueue::drain() {
  const std::lock_guard lock(mutex_);
  std::vector<std::filesystem::path> out(std::make_move_iterator(paths_.begin()),
                                         std::make_move_iterator(paths_.end()));
  paths_.clear();
  return out;
}

void PathQueue::close() {
  const std::lock_guard lock(mutex_);
  closed_ = true;
  paths_.clear();
}

std::pair<PathSender, PathReceiver> path_queue() {
  auto queue = std::make_shared<PathQueue>();
  return {PathSender(queue), PathReceiver(queue)};
}

void on_event(const std::expected<inotify::Event, IoError>& event, const PathSender& sender, const RescanFlag& rescan) {
  if (!event || event->need_rescan) {
    rescan.set();
    return;
  }
  for (const auto& path : event->paths) {
    const auto parts = paths::components(path.native());
    const std::string_view last = parts.empty() ? std::string_view() : parts.back();
    if (last == "Stridewell.lua") {
      sender.send(path);
    } else if (last == "WTF" || std::find(parts.begin(), parts.end(), "WTF") == parts.end()) {
      // The WTF folder itself, or the game folder or install around it: the
      // set of watched folders or saved files may have changed.
      rescan.set();
    }
  }
}

// ---- The watcher over the game folders and the stamps -------------------------

Watching watcher(const std::vector<installs::GameFolder>& folders, const PathSender& sender, const RescanFlag& rescan) {
  return detail::watcher(folders, sender, rescan, [](inotify::Watcher& w, const std::filesystem::path& dir, bool recursive) {
    return w.add(dir, recursive);
  });
}

Watching detail::watcher(const std::vector<installs::GameFolder>& folders, const PathSender& sender,
                         const RescanFlag& rescan, const AddWatch& add) {
  auto created = inotify::Watcher::create(
      [sender, rescan](const std::expected<inotify::Event, IoError>& event) { on_event(event, sender, rescan); });
  if (!created) {
    return Watching{std::nullopt, {sync::Problem{"", "Couldn't watch for saved games: " + created.error().message}}};
  }
  Watching out{std::move(*created), {}};
  for (const auto& wtf : sync::watched(folders)) {
    const auto added = add(*out.watcher, wtf, true);
    if (!added) {
      out.problems.push_back(
          sync::Problem{"", "Couldn't watch " + text::lossy_utf8(wtf.native()) + ": " + added.error().message});
    }
  }
  // The game folders and their installs without recursion: these show a WTF
  // folder being created and flavour folders coming and going.
  std::vector<std::filesystem::path> around;
  for (const auto& folder : folders) {
    around.push_back(folder.path);
    around.push_back(folder.path.parent_path());
  }
  std::stable_sort(around.begin(), around.end(), paths::PathLess{});
  around.erase(std::unique(around.begin(), around.end(), paths::path_eq), around.end());
  for (const auto& dir : around) (void)add(*out.watcher, dir, false);  // a failure here only costs rescans
  return out;
}

Stamps stamps(const std::vector<installs::GameFolder>& folders) {
  Stamps out;
  for (const auto& folder : folders) {
    for (const auto& saved : installs::saved_files(folder)) out.insert_or_assign(saved.path, stamp_of(saved.path));
  }
  return out;
}

// ---- Running programs -------------------------------------------------------

std::vector<std::filesystem::path> running_programs(procs::ProcessList& list) {
  list.refresh();
  std::vector<std::filesystem::path> out;
  for (const auto& process : list.processes()) {
    if (process.exe) out.push_back(*process.exe);
    for (const auto& arg : process.cmd) {
      if (arg.size() < 4 || !text::iequals(std::string_view(arg).substr(arg.size() - 4), ".exe")) continue;
      if (!text::utf8_valid(arg)) continue;
      std::string windows = arg;
      std::replace(windows.begin(), windows.end(), '\\', '/');
      out.emplace_back(std::move(windows));
    }
  }
  return out;
}

std::vector<std::string> folder_names(const std::filesystem::path& path) {
  const auto parts = paths::components(path.native());
  std::vector<std::string> names;
  for (auto it = parts.rbegin(); it != parts.rend() && names.size() < 2; ++it) {
    names.push_back(unicode_lower(text::lossy_utf8(*it)));
  }
  return names;
}

bool wine_runs(const std::vector<std::string>& names, const std::filesystem::path& program) {
  if (!text::iequals(program.extension().native(), ".exe")) return false;
  if (!program.has_parent_path()) return false;
  return folder_names(program.parent_path()) == names;
}

bool game_running(const std::filesystem::path& folder, const std::vector<std::filesystem::path>& programs) {
  const auto names = folder_names(folder);
  return std::any_of(programs.begin(), programs.end(), [&](const std::filesystem::path& program) {
    return paths::path_within(program, folder) || wine_runs(names, program);
  });
}

// ---- The loop ------------------------------------------------------------------

namespace {

bool same_paths(const std::vector<std::filesystem::path>& a, const std::vector<std::filesystem::path>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), paths::path_eq);
}

// The working state of one run; dropped when the run returns.
class Loop {
 public:
  Loop(const Hooks& hooks, const FolderSource& source, StopFlag stop, SyncingFlag syncing, UnlinkedFlag unlinked,
       const ReportCallback& report)
      : hooks_(hooks),
        source_(source),
        stop_(std::move(stop)),
        syncing_(std::move(syncing)),
        unlinked_(std::move(unlinked)),
        report_(report),
        queue_(path_queue()) {}

  void run() {
    folders_ = source_();
    watched_ = sync::watched(folders_);
    watching_ = hooks_.watcher(folders_, queue_.first, rescan_);
    stamps_ = stamps(folders_);
    const Time t0 = hooks_.now();
    // Every saved file found at start is due at the first cycle.
    const Time before = t0 >= Time::min() + kQuiet ? t0 - kQuiet : t0;
    for (const auto& entry : stamps_) schedule_.changed(entry.first, before);
    pace_ = Pace{std::nullopt, t0};
    retry_at_ = t0;
    if (stop_.get()) return;

    for (;;) {
      if (!cycle()) return;  // the server no longer knows this PC, or a stop cut a pass short
      hooks_.sleep(kCycle);
      if (stop_.get()) return;
    }
  }

 private:
  // One cycle up to its sleep; false when the run must end at once.
  bool cycle() {
    const Time now = hooks_.now();
    const bool periodic = !last_pass_ || now - *last_pass_ >= kPassEvery;
    if (pace_.scan(now, rescan_.take())) rescan(now);
    for (const auto& path : queue_.second.drain()) schedule_.changed(path, now);

    bool started = false;
    if (pace_.look(now)) {
      const auto programs = hooks_.programs();
      PathSet now_running;
      for (const auto& folder : folders_) {
        if (game_running(folder.path, programs)) now_running.insert(folder.path);
      }
      running_ = now_running;
      started = starts_.saw(std::move(now_running));
    }

    const auto due = schedule_.due(now, running_);
    if (now < retry_at_ || !(started || periodic || !due.empty())) return true;
    return pass(now, due);
  }

  void rescan(Time now) {
    auto fresh = source_();
    auto fresh_watched = sync::watched(fresh);
    if (fresh != folders_ || !same_paths(fresh_watched, watched_)) {
      folders_ = std::move(fresh);
      watched_ = std::move(fresh_watched);
      // The new watcher exists before the old one goes, so no change between
      // the two is missed.
      Watching next = hooks_.watcher(folders_, queue_.first, rescan_);
      watching_ = std::move(next);
    }
    auto fresh_stamps = stamps(folders_);
    for (const auto& [path, stamp] : fresh_stamps) {
      const auto old = stamps_.find(path);
      if (old == stamps_.end() || old->second != stamp) schedule_.changed(path, now);
    }
    stamps_ = std::move(fresh_stamps);
  }

  bool pass(Time now, const std::vector<std::filesystem::path>& due) {
    const PathSet due_set(due.begin(), due.end());
    syncing_.set(true);
    Outcome outcome = hooks_.pass(folders_, [&due_set](const std::filesystem::path& p) { return due_set.contains(p); });
    if (outcome) {
      auto& problems = outcome->pass_problems;
      problems.insert(problems.end(), watching_.problems.begin(), watching_.problems.end());
    }
    syncing_.set(false);

    // A pass whose transfer our own stop ended (the client's stop follows the
    // stop flag) failed through no fault of the server or the network:
    // nothing of it is reported, and its files are looked at again by the
    // next run.
    if (!outcome && outcome.error().kind == api::ApiError::Kind::Network && stop_.get()) return false;

    bool not_linked = false;
    if (!outcome) {
      retry_at_ = now + kRetryPause;
      not_linked = outcome.error().kind == api::ApiError::Kind::NotLinked;
      if (not_linked) unlinked_.set(true);
    } else {
      schedule_.sent(due, now);
      for (const auto& p : outcome->retry_soon) schedule_.changed(p, now + kRetrySoon);
      for (const auto& p : outcome->retry_late) schedule_.changed(p, now + kRetryLate);
      last_pass_ = now;
    }
    report_(outcome);
    return !not_linked;
  }

  const Hooks& hooks_;
  const FolderSource& source_;
  StopFlag stop_;
  SyncingFlag syncing_;
  UnlinkedFlag unlinked_;
  const ReportCallback& report_;

  std::pair<PathSender, PathReceiver> queue_;
  RescanFlag rescan_;
  std::vector<installs::GameFolder> folders_;
  std::vector<std::filesystem::path> watched_;
  Watching watching_;
  Stamps stamps_;
  Schedule schedule_;
  Pace pace_;
  Starts starts_;
  PathSet running_;
  std::optional<Time> last_pass_;
  Time retry_at_;
};

}  // namespace

void run(const Hooks& hooks, const FolderSource& folders, StopFlag stop, SyncingFlag syncing, UnlinkedFlag unlinked,
         const ReportCallback& report) {
  Loop(hooks, folders, std::move(stop), std::move(syncing), std::move(unlinked), report).run();
}

Hooks standard_hooks(const api::Client& client, state::State& state, const std::filesystem::path& state_path,
                     const std::filesystem::path& journeys, procs::ProcessList& list) {
  Hooks hooks;
  hooks.now = [] { return Clock::now(); };
  hooks.sleep = [](Clock::duration d) { std::this_thread::sleep_for(d); };
  hooks.pass = [&client, &state, &state_path, &journeys](const std::vector<installs::GameFolder>& game_folders,
                                                           const sync::DueTest& due) {
    return sync::pass(client, state, state_path, game_folders, journeys, due);
  };
  hooks.programs = [&list] { return running_programs(list); };
  hooks.watcher = watcher;
  return hooks;
}

void run(const api::Client& client, state::State state, const std::filesystem::path& state_path,
         const std::filesystem::path& journeys, const FolderSource& folders, StopFlag stop, SyncingFlag syncing,
         UnlinkedFlag unlinked, const ReportCallback& report) {
  // Opened once per run; nothing is read from it before the first look.
  procs::ProcessList list;
  run(standard_hooks(client, state, state_path, journeys, list), folders, std::move(stop), std::move(syncing),
      std::move(unlinked), report);
}

}  // namespace swl_sync::watch
