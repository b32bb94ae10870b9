#include "swl_sync/watch.hpp"

#include <glib.h>
#include <sys/stat.h>

#include <algorithm>
#include <string_view>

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

struct GFree {
  void operator()(gchar* p) const { g_free(p); }
};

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
    const auto holder = std::find_if(running.begin(), running.end(),
                                     [&](const std::filesystem::path& folder) { return paths::path_within(path, folder); });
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

void on_event(const std::expected<inotify::Event, IoError>& event, const PathSender& sender,
              const RescanFlag& rescan) {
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
    const std::string decoded = text::lossy_utf8(*it);
    const std::unique_ptr<gchar, GFree> lower(g_utf8_strdown(decoded.data(), static_cast<gssize>(decoded.size())));
    names.emplace_back(lower ? lower.get() : decoded);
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

}  // namespace swl_sync::watch
