// Cost of a full discovery (find_installs, then game_folders and saved_files
// of every install) over a synthetic home: three Steam libraries holding 400
// compatibility-data prefixes between them (~/.steam/steam linking to the
// first, as native Steam sets it up), 20 Bottles bottles, and four installs
// (Proton, Bottles, ~/Games, picked) with four flavour folders of 50
// characters each. A full discovery runs in the setup step before the
// popover shows, so this is start-up latency; it should stay a small multiple
// of what merely reading the directories it needs costs.
//
// Baselines over the same tree:
// - BM_ListSameFolders: opendir/readdir of exactly the folders one discovery
//   lists, in-process, nothing else;
// - BM_FindSameFolders: `find` over those folders, one level each;
// - BM_FindWholeTree: `find` over the whole synthetic tree (the prefixes'
//   contents included); BM_FindStartOnly is what starting `find` costs;
// - BM_ReadWholeTree: every directory of the tree listed in-process.
//
// Counters per discovery: dirs_listed (folders opened), entries (directory
// entries read, "." and ".." excluded; a case-insensitive lookup stops at its
// match) and stats (stat/fstatat calls). They are counted by wrapping those
// libc functions in this program: the engine library is linked in
// statically, so its calls land here first. Run it as it is; the tree is
// built once (a few seconds) and removed at exit.

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "game_tree.hpp"
#include "swl_sync/installs.hpp"
#include "temp_dir.hpp"

namespace stdfs = std::filesystem;
namespace installs = swl_sync::installs;

namespace {

std::atomic<long> g_opendirs{0};
std::atomic<long> g_entries{0};
std::atomic<long> g_stats{0};
// While set, opendir records the folders it opens (one thread only).
std::vector<std::string>* g_opened = nullptr;

template <class F>
F next_symbol(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

DIR* opendir(const char* name) {
  static const auto real = next_symbol<DIR* (*)(const char*)>("opendir");
  DIR* dir = real(name);
  if (dir != nullptr) {
    g_opendirs.fetch_add(1, std::memory_order_relaxed);
    if (g_opened != nullptr) g_opened->emplace_back(name);
  }
  return dir;
}

dirent* readdir(DIR* dir) {
  static const auto real = next_symbol<dirent* (*)(DIR*)>("readdir");
  dirent* entry = real(dir);
  if (entry != nullptr && std::string_view(entry->d_name) != "." && std::string_view(entry->d_name) != "..") {
    g_entries.fetch_add(1, std::memory_order_relaxed);
  }
  return entry;
}

int stat(const char* __restrict path, struct stat* __restrict buf) noexcept {
  static const auto real = next_symbol<int (*)(const char*, struct stat*)>("stat");
  g_stats.fetch_add(1, std::memory_order_relaxed);
  return real(path, buf);
}

int fstatat(int fd, const char* __restrict path, struct stat* __restrict buf, int flags) noexcept {
  static const auto real = next_symbol<int (*)(int, const char*, struct stat*, int)>("fstatat");
  g_stats.fetch_add(1, std::memory_order_relaxed);
  return real(fd, path, buf, flags);
}

}  // extern "C"

namespace {

constexpr int kPrefixes = 400;  // compatibility-data prefixes over the three Steam libraries
constexpr int kBottles = 20;
constexpr int kRealms = 5;
constexpr int kCharactersPerRealm = 10;  // 50 characters per flavour folder
const char* const kFlavours[] = {"_retail_", "_classic_", "_classic_era_", "_ptr_"};

void touch(const stdfs::path& p, std::string_view bytes = "x") { swl_test::write(p, bytes); }

// The skeleton Wine gives a prefix: enough entries that `find` has the kind
// of work a real prefix gives it (real ones hold thousands of files more).
void prefix_skeleton(const stdfs::path& prefix) {
  swl_test::wine_prefix(prefix);
  for (const char* f : {"system.reg", "user.reg", "userdef.reg", ".update-timestamp"}) touch(prefix / f);
  const auto c = prefix / "drive_c";
  for (int i = 0; i < 10; ++i) {
    touch(c / "windows" / "system32" / ("lib" + std::to_string(i) + ".dll"));
    touch(c / "windows" / "syswow64" / ("lib" + std::to_string(i) + ".dll"));
  }
  touch(c / "windows" / "win.ini");
  stdfs::create_directories(c / "users" / "steamuser" / "Documents");
  stdfs::create_directories(c / "users" / "steamuser" / "AppData" / "Roaming");
  stdfs::create_directories(c / "Program Files" / "Common Files");
  stdfs::create_directories(c / "Program Files (x86)" / "Common Files");
  stdfs::create_directories(c / "ProgramData" / "Microsoft");
}

// An install as the launcher leaves it: four flavour folders holding the
// addon among others, 50 characters each with several addons' saved files.
void game_install(const stdfs::path& dir) {
  swl_test::GameTree game(dir);
  game.build_info({{"wow", "11.0.2.56421"}, {"wow_classic", "4.4.1.57916"}, {"wow_classic_era", "1.15.7.61582"},
                   {"wowt", "11.0.5.56500"}});
  for (const char* name : {"Data", "Utils", "Launcher"}) stdfs::create_directories(dir / name);
  for (const char* flavour : kFlavours) {
    const auto f = game.with_addon(flavour);
    for (int i = 0; i < 10; ++i) touch(f / "Interface" / "AddOns" / ("Other" + std::to_string(i)) / "Other.toc");
    for (const char* name : {"Cache", "Logs", "Screenshots"}) stdfs::create_directories(f / name);
    touch(f / "WTF" / "Config.wtf");
    const auto account = f / "WTF" / "Account" / "PLAYER";
    for (int i = 0; i < 10; ++i) touch(account / "SavedVariables" / ("Addon" + std::to_string(i) + ".lua"));
    for (int r = 0; r < kRealms; ++r) {
      const std::string realm = "Realm" + std::to_string(r);
      for (int c = 0; c < kCharactersPerRealm; ++c) {
        const std::string character = "Char" + std::to_string(c);
        game.saved_file(flavour, "PLAYER", realm, character, "StridewellDB = {}\n");
        const auto sv = account / realm / character / "SavedVariables";
        for (int i = 0; i < 4; ++i) touch(sv / ("Addon" + std::to_string(i) + ".lua"));
        touch(account / realm / character / "config-cache.wtf");
      }
    }
  }
}

struct SyntheticHome {
  swl_test::TempDir dir;
  stdfs::path home = dir / "home";
  std::vector<stdfs::path> picked;

  SyntheticHome() {
    // Native Steam: ~/.steam/steam links to ~/.local/share/Steam, whose
    // library file lists itself and two more libraries.
    const auto steam = home / ".local" / "share" / "Steam";
    const stdfs::path libraries[] = {steam, dir / "mnt" / "ssd" / "SteamLibrary", dir / "mnt" / "hdd" / "SteamLibrary"};
    stdfs::create_directories(home / ".steam");
    stdfs::create_directories(steam);
    stdfs::create_directory_symlink(steam, home / ".steam" / "steam");
    std::string vdf = "\"libraryfolders\"\n{\n";
    for (std::size_t i = 0; i < std::size(libraries); ++i) {
      vdf += "\t\"" + std::to_string(i) + "\"\n\t{\n\t\t\"path\"\t\t\"" + libraries[i].string() +
             "\"\n\t\t\"label\"\t\t\"\"\n\t}\n";
    }
    swl_test::write(steam / "steamapps" / "libraryfolders.vdf", vdf + "}\n");

    for (int i = 0; i < kPrefixes; ++i) {
      const auto game = libraries[i % 3] / "steamapps" / "compatdata" / std::to_string(1000 + i);
      for (const char* f : {"version", "tracked_files", "config_info"}) touch(game / f);
      prefix_skeleton(game / "pfx");
    }
    // Battle.net under Proton, listing the default install.
    const auto proton = libraries[1] / "steamapps" / "compatdata" / "1001" / "pfx";
    swl_test::product_db(proton, {"C:\\Program Files (x86)\\World of Warcraft"});
    game_install(swl_test::default_wine_install(proton));

    const auto bottles = home / ".var" / "app" / "com.usebottles.bottles" / "data" / "bottles" / "bottles";
    for (int i = 0; i < kBottles; ++i) {
      const auto bottle = bottles / ("Bottle" + std::to_string(i));
      prefix_skeleton(bottle);
      touch(bottle / "bottle.yml");
    }
    const auto bottle = bottles / "Bottle7";
    swl_test::product_db(bottle, {"C:\\Games\\World of Warcraft"});
    game_install(bottle / "drive_c" / "Games" / "World of Warcraft");

    const auto lutris = home / "Games" / "battlenet";
    prefix_skeleton(lutris);
    game_install(swl_test::default_wine_install(lutris));

    const auto native = dir / "games" / "World of Warcraft";
    game_install(native);
    picked = {native};
  }
};

SyntheticHome& synthetic_home() {
  static SyntheticHome home;
  return home;
}

struct Discovered {
  std::size_t installs = 0;
  std::size_t folders = 0;
  std::size_t saved = 0;
};

Discovered full_discovery(const SyntheticHome& h) {
  Discovered out;
  const auto found = installs::find_installs(h.picked, h.home);
  out.installs = found.size();
  for (const auto& install : found) {
    const auto folders = installs::game_folders(install);
    out.folders += folders.size();
    for (const auto& folder : folders) {
      const auto files = installs::saved_files(folder);
      out.saved += files.size();
      benchmark::DoNotOptimize(files.data());
    }
  }
  return out;
}

void BM_FullDiscovery(benchmark::State& state) {
  const auto& h = synthetic_home();
  g_opendirs = 0;
  g_entries = 0;
  g_stats = 0;
  Discovered last;
  for (auto _ : state) last = full_discovery(h);
  const auto runs = static_cast<double>(state.iterations());
  state.counters["dirs_listed"] = static_cast<double>(g_opendirs.load()) / runs;
  state.counters["entries"] = static_cast<double>(g_entries.load()) / runs;
  state.counters["stats"] = static_cast<double>(g_stats.load()) / runs;
  state.counters["installs"] = static_cast<double>(last.installs);
  state.counters["folders"] = static_cast<double>(last.folders);
  state.counters["saved_files"] = static_cast<double>(last.saved);
  if (last.installs != 4 || last.folders != 16 || last.saved != 16 * kRealms * kCharactersPerRealm) {
    state.SkipWithError("the synthetic home did not yield what it holds");
  }
}
BENCHMARK(BM_FullDiscovery)->Unit(benchmark::kMillisecond);

// A damaged or odd product.db of the given size, read as it is at every
// discovery of its prefix: record after record naming another install path,
// as a launcher that kept appending would leave it. Each path is new, so
// nothing is dropped as a repeat; every fourth record repeats an earlier one.
std::string odd_product_db(std::size_t size) {
  using namespace std::string_literals;
  std::string bytes;
  for (std::size_t i = 0; bytes.size() < size; ++i) {
    const std::string path = "C:\\Games\\World of Warcraft " + std::to_string(i % 4 == 3 ? i / 2 : i);
    bytes += "\x0a"s + static_cast<char>(path.size()) + path + "\x12\x04" + "enUS" + "\x00\x01"s;
  }
  bytes.resize(size);
  return bytes;
}

// installs_in_product_db over such a file of state.range(0) bytes. A full
// discovery before the popover shows reads every prefix's product.db, so
// this is start-up latency too.
void BM_OddProductDb(benchmark::State& state) {
  const std::string bytes = odd_product_db(static_cast<std::size_t>(state.range(0)));
  std::size_t paths = 0;
  for (auto _ : state) {
    const auto found = installs::installs_in_product_db(bytes);
    paths = found.size();
    benchmark::DoNotOptimize(found.data());
  }
  state.counters["paths"] = static_cast<double>(paths);
}
BENCHMARK(BM_OddProductDb)->Arg(16 << 10)->Arg(64 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

// The folders one discovery lists, in the order it lists them.
const std::vector<std::string>& folders_discovery_lists() {
  static const std::vector<std::string> folders = [] {
    std::vector<std::string> opened;
    g_opened = &opened;
    full_discovery(synthetic_home());
    g_opened = nullptr;
    return opened;
  }();
  return folders;
}

void BM_ListSameFolders(benchmark::State& state) {
  // Only opendir/readdir/closedir over exactly the folders discovery lists:
  // what reading those directories costs at all, with no stat, no file read
  // and no path building.
  const auto& folders = folders_discovery_lists();
  long entries = 0;
  for (auto _ : state) {
    entries = 0;
    for (const auto& folder : folders) {
      DIR* d = ::opendir(folder.c_str());
      if (d == nullptr) continue;
      while (const dirent* e = ::readdir(d)) {
        benchmark::DoNotOptimize(e);
        ++entries;
      }
      ::closedir(d);
    }
  }
  state.counters["dirs_listed"] = static_cast<double>(folders.size());
  state.counters["entries"] = static_cast<double>(entries - 2 * static_cast<long>(folders.size()));
}
BENCHMARK(BM_ListSameFolders)->Unit(benchmark::kMillisecond);

// Runs `find` with the given arguments, its output thrown away; false when it
// can't be started or fails.
bool run_find(const std::vector<std::string>& args) {
  std::vector<char*> argv = {const_cast<char*>("find")};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, "find", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void BM_FindSameFolders(benchmark::State& state) {
  // `find` over exactly the folders discovery lists, one level each.
  std::vector<std::string> args = folders_discovery_lists();
  args.insert(args.end(), {"-maxdepth", "1"});
  for (auto _ : state) {
    if (!run_find(args)) {
      state.SkipWithError("find failed");
      break;
    }
  }
}
BENCHMARK(BM_FindSameFolders)->Unit(benchmark::kMillisecond);

long whole_tree_entries(const stdfs::path& root) {
  long n = 0;
  for (auto it = stdfs::recursive_directory_iterator(root); it != stdfs::recursive_directory_iterator(); ++it) ++n;
  return n;
}

void BM_FindWholeTree(benchmark::State& state) {
  const auto& h = synthetic_home();
  for (auto _ : state) {
    if (!run_find({h.dir.path().string()})) {
      state.SkipWithError("find failed");
      break;
    }
  }
  state.counters["entries"] = static_cast<double>(whole_tree_entries(h.dir.path()));
}
BENCHMARK(BM_FindWholeTree)->Unit(benchmark::kMillisecond);

void BM_FindStartOnly(benchmark::State& state) {
  // What starting `find` costs before it reads anything, to subtract from the above.
  for (auto _ : state) run_find({"/nonexistent-swl"});
}
BENCHMARK(BM_FindStartOnly)->Unit(benchmark::kMillisecond);

long read_tree(const std::string& dir) {
  long n = 0;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return 0;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    ++n;
    if (e->d_type == DT_DIR) n += read_tree(dir + "/" + e->d_name);
  }
  ::closedir(d);
  return n;
}

void BM_ReadWholeTree(benchmark::State& state) {
  const auto& h = synthetic_home();
  long entries = 0;
  for (auto _ : state) entries = read_tree(h.dir.path().string());
  state.counters["entries"] = static_cast<double>(entries);
}
BENCHMARK(BM_ReadWholeTree)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
