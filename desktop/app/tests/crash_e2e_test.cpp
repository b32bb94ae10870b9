// Crash safety of the real program: it is killed with SIGKILL right after
// each step of its file writes in (a) a sync pass, which writes state.json,
// the journey cache and the inbox addon, and (b) an addon swap, which writes
// the release cache, unpacks the archive, swaps the folders and saves
// addon.json; then it is started again. Every file must then be its old or
// its new whole self, state.json must load, the addon folder must be whole,
// and no upload may be lost.
//
// The kill points come from a seam of test builds (SWL_TEST_WRITE_STEPS,
// SWL_TEST_STOP_AT_STEP), not from timing. The program takes the same steps
// in the same order every time, so a first run lists them all, and one run
// per step stops the program right after that step and kills it there: every
// point is hit once, exactly, whatever the machine's load. Kills timed over
// many runs would mostly land between writes and could never show which
// points they missed.

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "addon_release.hpp"
#include "fake_server_process.hpp"
#include "game_tree.hpp"
#include "process.hpp"
#include "program.hpp"
#include "runner_fixture.hpp"
#include "stridewell_app/addons.hpp"
#include "swl_sync/inbox.hpp"
#include "swl_sync/state.hpp"
#include "swl_sync/sync.hpp"
#include "temp_dir.hpp"

namespace fsys = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using app_test::Program;
using swl_test::eventually;

namespace {

constexpr auto kLimit = 60s;

using Files = std::map<std::string, std::string>;  // relative path -> bytes

// Every regular file below `dir` but the temporary files of replacements.
// It is also read while the program renames folders under it, so nothing
// here may throw when an entry goes away between two looks.
Files files_in(const fsys::path& dir) {
  Files out;
  std::error_code ec;
  for (fsys::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_error;
    if (!it->is_regular_file(type_error) || it->path().extension() == ".tmp") continue;
    out[it->path().lexically_relative(dir).string()] = swl_test::read(it->path()).value_or("");
  }
  return out;
}

std::vector<std::string> lines_of(const fsys::path& file) {
  std::vector<std::string> out;
  std::istringstream in(swl_test::read(file).value_or(""));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Whether the process is stopped (by SIGSTOP), as /proc tells it.
bool stopped(pid_t pid) {
  const auto stat = swl_test::read("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return false;
  const auto close = stat->rfind(')');
  return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] == 'T';
}

class CrashSweep : public ::testing::Test {
 protected:
  CrashSweep() { fsys::create_directories(steps_); }

  // The program's environment: waits twenty times shorter, and the seam.
  static std::vector<std::string> env(const fsys::path& log, std::optional<std::size_t> stop_at) {
    std::vector<std::string> out = {"SWL_TEST_TIME_SCALE=20", "SWL_TEST_WRITE_STEPS=" + log.string()};
    if (stop_at) out.push_back("SWL_TEST_STOP_AT_STEP=" + std::to_string(*stop_at));
    return out;
  }

  // A fresh fake server: nothing received, nothing stored.
  swl_test::FakeServerProcess& fresh_server() {
    server_.reset();
    server_.emplace(SWL_FAKE_SERVER, SWL_TEST_SERVER_PORT);
    return *server_;
  }

  // Runs the program until `finished` holds, which it must only once the
  // last write of the run is done, and answers the steps it logged.
  std::vector<std::string> record(const std::function<bool()>& finished) {
    const fsys::path log = steps_ / "all";
    Program program({SWL_PROGRAM, "--hidden"}, env(log, std::nullopt));
    EXPECT_TRUE(eventually(finished, kLimit)) << "the program never finished the writes";
    ended(program);
    const auto steps = lines_of(log);
    // The kill points, for the log of the run.
    for (const auto& step : steps) std::cout << "step " << step << "\n";
    return steps;
  }

  // Runs the program until it has done step `n` and kills it there; false
  // when it never got there or did more.
  bool kill_at(std::size_t n) {
    const fsys::path log = steps_ / std::to_string(n);
    Program program({SWL_PROGRAM, "--hidden"}, env(log, n));
    const bool reached =
        eventually([&] { return lines_of(log).size() >= n && stopped(program.pid()); }, kLimit);
    ended(program);
    return reached && lines_of(log).size() == n;
  }

  // A program started again without stopping, run until `finished` holds.
  bool restart_until(const std::function<bool()>& finished) {
    Program program({SWL_PROGRAM, "--hidden"}, env(steps_ / "again", std::nullopt));
    const bool done = eventually(finished, kLimit);
    ended(program);
    return done;
  }

  // Kills the program and waits until its bus name is free, so the next one
  // is not taken for a second launch.
  void ended(Program& program) {
    program.kill();
    EXPECT_TRUE(eventually([&] { return !probe_.owner().has_value(); }, kLimit));
  }

  const fsys::path home_ = std::getenv("HOME");
  const fsys::path data_ = swl_sync::state::data_dir();
  const fsys::path steps_ = home_ / "steps";
  std::optional<swl_test::FakeServerProcess> server_;
  app_test::Probe probe_;
};

// The steps of the sweep: those of the files the sweep is about (the marker
// file `version` is rewritten at every start and is not).
std::vector<std::size_t> sweep_points(const std::vector<std::string>& steps) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < steps.size(); ++i)
    if (steps[i].find(" version: ") == std::string::npos) out.push_back(i + 1);
  return out;
}

TEST_F(CrashSweep, AKillAtAnyWriteOfASyncPassLeavesWholeFilesALoadableStateAndLosesNoUpload) {
  // This PC is linked; Ana was played since her last upload, and Bo's
  // journey from the other PC waits at the server. The inbox holds what an
  // earlier pass wrote.
  swl_test::GameTree tree(home_ / "World of Warcraft");
  tree.with_addon("_retail_", "1.2.0");
  const std::string ana_before = app_test::saved_text("Ana-Realm", "  level = 10,\n");
  const std::string ana_played = app_test::saved_text("Ana-Realm", "  level = 11,\n");
  const std::string bo = app_test::saved_text("Bo-Realm", "  level = 30,\n");
  const fsys::path ana = tree.saved_file("_retail_", "ACC", "Realm", "Ana", ana_played);
  const fsys::path inbox = tree.path() / "_retail_/Interface/AddOns/Stridewell_Sync";

  Files old;
  const auto reset = [&] {
    swl_test::FakeServerProcess& server = fresh_server();
    const std::string token = server.call({{"cmd", "add_device"}, {"name", "Desk"}})["token"];
    server.call({{"cmd", "put_journey"}, {"game", "_retail_"}, {"realm", "Realm"}, {"name", "Ana"},
                 {"text", ana_before}, {"from", "Desk"}});
    server.call({{"cmd", "put_journey"}, {"game", "_retail_"}, {"realm", "Realm"}, {"name", "Bo"}, {"text", bo},
                 {"from", "Laptop"}});
    fsys::remove_all(data_);
    fsys::remove_all(inbox);
    swl_sync::state::State state = app_test::linked_pc_state({tree.path()});
    state.uploaded[ana] = swl_sync::sync::fingerprint(ana_before);
    ASSERT_TRUE(app_test::save_link(state, data_, token));
    swl_test::write(data_ / "version", "0.1.18");
    swl_test::write(inbox / "Stridewell_Sync.toc", "## Interface: 100207\n## Title: Stridewell Sync\ndata.lua\n");
    swl_test::write(inbox / "data.lua", "StridewellSync = {\n    pc = \"pc-1\",\n    chars = {\n    },\n}\n");
    old = files_in(data_);
    for (const auto& [name, bytes] : files_in(inbox)) old["inbox/" + name] = bytes;
  };
  const auto now_files = [&] {
    Files out = files_in(data_);
    for (const auto& [name, bytes] : files_in(inbox)) out["inbox/" + name] = bytes;
    return out;
  };
  const auto pass_done = [&] {
    const auto state = swl_sync::state::State::load(data_ / "state.json");
    const auto lua_text = swl_test::read(inbox / "data.lua").value_or("");
    return state && state->uploaded.contains(ana) &&
           state->uploaded.at(ana) == swl_sync::sync::fingerprint(ana_played) &&
           lua_text.find(swl_sync::inbox::lua_quote(ana_played)) != std::string::npos &&
           lua_text.find(swl_sync::inbox::lua_quote(bo)) != std::string::npos;
  };
  const auto server_has_ana = [&] {
    const json answer = server_->call({{"cmd", "characters"}});
    for (const auto& c : answer["characters"])
      if (c["name"] == "Ana" && c["current"] == ana_played) return true;
    return false;
  };

  // The whole pass once, without a kill: its steps, and the files it leaves.
  reset();
  const auto steps = record([&] { return now_files().at("inbox/data.lua").find("Bo-Realm") != std::string::npos; });
  const Files fresh = now_files();
  ASSERT_TRUE(server_has_ana());
  const auto points = sweep_points(steps);
  ASSERT_FALSE(points.empty());
  for (const std::string file : {"state.json", "data.lua", "Stridewell_Sync.toc"}) {
    EXPECT_TRUE(std::any_of(steps.begin(), steps.end(),
                            [&](const std::string& s) { return s.find(" " + file + ": replaced") != std::string::npos; }))
        << file << " is not written by the pass";
  }
  // Each state.json reaches the disk before it replaces the old one.
  std::string last_state_step;
  for (const auto& step : steps) {
    if (step.find(" state.json: ") == std::string::npos) continue;
    if (step.find(" state.json: replaced") != std::string::npos) {
      EXPECT_NE(last_state_step.find(" state.json: temporary file written, flushed"), std::string::npos)
          << step << " follows " << last_state_step;
    }
    last_state_step = step;
  }

  for (const std::size_t n : points) {
    SCOPED_TRACE("killed after step " + steps[n - 1]);
    reset();
    ASSERT_TRUE(kill_at(n));

    // Each file is as it was or as the pass leaves it, whole.
    Files killed = now_files();
    for (const auto& [name, bytes] : killed) {
      const bool as_old = old.contains(name) && old.at(name) == bytes;
      const bool as_new = fresh.contains(name) && fresh.at(name) == bytes;
      EXPECT_TRUE(as_old || as_new) << name << " is neither the old nor the new file:\n" << bytes;
    }
    for (const auto& [name, bytes] : old)
      EXPECT_TRUE(killed.contains(name) || !fresh.contains(name)) << name << " is gone";
    EXPECT_TRUE(swl_sync::state::State::load(data_ / "state.json").has_value());

    // Started again, it finishes the pass: Ana's session is at the server
    // (sent twice when the kill came before state.json recorded it), and the
    // game's inbox holds both journeys.
    EXPECT_TRUE(restart_until([&] { return pass_done() && server_has_ana(); }));
  }
  EXPECT_EQ(app_test::lua(inbox / "data.lua", "StridewellSync.chars['Bo-Realm'].journey"), bo);
}

TEST_F(CrashSweep, AKillAtAnyWriteOfAnAddonSwapLeavesAWholeAddonAfterTheNextStart) {
  // The game in the default Wine prefix holds the addon 1.0.0 (with a file
  // that 1.1.0 drops); 1.1.0 is published and updates are on. This PC is
  // not linked, so nothing but the addon is written.
  const auto prefix = swl_test::wine_prefix(home_ / ".wine");
  swl_test::GameTree tree(swl_test::default_wine_install(prefix));
  tree.build_info({{"wow", "11.0.2.57000"}});
  tree.flavor_info("_retail_", "wow");
  const fsys::path addons = tree.path() / "_retail_/Interface/AddOns";
  const fsys::path folder = addons / "Stridewell";
  const Files old_addon = {{"Stridewell.toc", swl_test::addon_toc_text("1.0.0")},
                           {"Stridewell.lua", "-- Stridewell 1.0.0\n"},
                           {"Old.lua", "-- only in 1.0.0\n"}};
  Files new_addon;
  for (const auto& [name, text] : app_test::addon_files("1.1.0")) new_addon[name] = text;
  // The record of another game folder, which a save must keep.
  const std::string other = "/games/World of Warcraft/_classic_era_";
  const std::string addon_json = json({{"updates", true},
                                       {"folders", {{other, {{"updated_at", 1700000000}, {"failed", nullptr}}}}}})
                                     .dump(2);
  std::string latest;

  const auto reset = [&] {
    latest = app_test::publish_addon(fresh_server(), SWL_TEST_KEY_DIR, "1.1.0");
    fsys::remove_all(data_);
    fsys::remove_all(addons);
    for (const auto& [name, text] : old_addon) swl_test::write(folder / name, text);
    swl_test::write(data_ / "version", "0.1.18");
    swl_test::write(data_ / "addon/addon.json", addon_json);
  };
  const auto keeps_other_record = [&] {
    const auto text = swl_test::read(data_ / "addon/addon.json");
    const auto saved = text ? stridewell_app::addons::Saved::parse(*text) : std::nullopt;
    return saved && saved->updates && saved->folders.contains(other) &&
           saved->folders.at(other).updated_at == std::optional<std::uint64_t>(1700000000);
  };
  const auto cache_whole = [&] {
    const auto check = [&](const char* name, const std::string& fresh) {
      const auto bytes = swl_test::read(data_ / "addon" / name);
      EXPECT_TRUE(!bytes || *bytes == fresh) << name << " is neither missing nor the new file";
    };
    check("latest.json", latest);
    check("Stridewell.zip", app_test::addon_zip("1.1.0"));
  };

  // The install's record in addon.json is the swap's last write.
  const auto records_the_install = [&] {
    const auto text = swl_test::read(data_ / "addon/addon.json");
    const auto saved = text ? stridewell_app::addons::Saved::parse(*text) : std::nullopt;
    return saved && std::any_of(saved->folders.begin(), saved->folders.end(), [&](const auto& record) {
             return record.first != other && record.second.updated_at.has_value();
           });
  };

  reset();
  const auto steps =
      record([&] { return files_in(folder) == new_addon && keeps_other_record() && records_the_install(); });
  const auto points = sweep_points(steps);
  for (const std::string step : {"Stridewell: old folder set aside", "Stridewell: new folder in place"}) {
    EXPECT_TRUE(std::any_of(steps.begin(), steps.end(),
                            [&](const std::string& s) { return s.find(step) != std::string::npos; }))
        << step;
  }

  for (const std::size_t n : points) {
    SCOPED_TRACE("killed after step " + steps[n - 1]);
    reset();
    ASSERT_TRUE(kill_at(n));

    // The addon is whole where the game looks, or set aside whole between
    // the two renames of the swap; the other files are old or new, whole.
    const Files in_place = files_in(folder);
    const bool whole = in_place == old_addon || in_place == new_addon ||
                       (!fsys::exists(folder) && files_in(addons / ".Stridewell-old") == old_addon);
    EXPECT_TRUE(whole) << "the addon folder holds " << json(in_place).dump();
    EXPECT_TRUE(keeps_other_record()) << swl_test::read(data_ / "addon/addon.json").value_or("(none)");
    cache_whole();

    // Started again, it puts a set-aside folder back and finishes the update.
    EXPECT_TRUE(restart_until([&] { return files_in(folder) == new_addon && keeps_other_record(); }))
        << json(files_in(folder)).dump();
  }
}

}  // namespace
