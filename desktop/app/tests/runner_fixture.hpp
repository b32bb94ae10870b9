#pragma once
// Helpers shared by the tests that run a Runner: saved files that name a
// character, a linked PC's data folder, and the engine's watch loop on a
// quick clock.

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "stridewell_app/runner.hpp"
#include "swl_sync/state.hpp"
#include "swl_sync/sync.hpp"
#include "swl_sync/watch.hpp"

namespace app_test {

// A saved file's text naming the character `key` ("Name-Realm").
inline std::string saved_text(std::string_view key, std::string_view extra = "") {
  return "StridewellDB = {\n  [\"rosterKey\"] = \"" + std::string(key) + "\",\n" + std::string(extra) + "}\n";
}

// This PC linked as device "pc-1" of "Player#1234", with `picked` as its game
// folders: the state to adjust before save_link writes it.
inline swl_sync::state::State linked_pc_state(std::vector<std::filesystem::path> picked = {}) {
  swl_sync::state::State state;
  state.pc = "pc-1";
  state.battletag = "Player#1234";
  state.picked = std::move(picked);
  return state;
}

// Writes `state` as state.json and `token` as the device token into the data
// folder `data`, made when missing; false when either can't be written.
inline bool save_link(const swl_sync::state::State& state, const std::filesystem::path& data,
                      const std::string& token) {
  std::error_code ignored;
  std::filesystem::create_directories(data, ignored);
  return state.save(data / "state.json").has_value() &&
         swl_sync::state::TokenFile{data / "token"}.set(token).has_value();
}

// The engine's loop with real passes against the client's server, 5-ms
// cycles, no file-system watcher and no running games. `on_start` runs first
// on the watcher thread with what the loop was given.
inline stridewell_app::WatchLoop quick_loop(
    std::function<void(const swl_sync::api::Client&, const swl_sync::state::State&,
                       const swl_sync::watch::FolderSource&)> on_start = {}) {
  namespace watch = swl_sync::watch;
  return [on_start](const swl_sync::api::Client& client, swl_sync::state::State state,
                    const std::filesystem::path& state_path, const std::filesystem::path& journeys,
                    const watch::FolderSource& folders, stridewell_app::StopFlag stop,
                    stridewell_app::SyncingFlag syncing, stridewell_app::UnlinkedFlag unlinked,
                    const watch::ReportCallback& report) {
    if (on_start) on_start(client, state, folders);
    watch::Hooks hooks;
    hooks.now = [] { return watch::Clock::now(); };
    hooks.sleep = [](watch::Clock::duration) { std::this_thread::sleep_for(std::chrono::milliseconds(5)); };
    hooks.pass = [&](const std::vector<swl_sync::installs::GameFolder>& game_folders,
                     const swl_sync::sync::DueTest& due) {
      return swl_sync::sync::pass(client, state, state_path, game_folders, journeys, due);
    };
    hooks.programs = [] { return watch::Programs{}; };
    hooks.watcher = [](const std::vector<swl_sync::installs::GameFolder>&, const watch::PathSender&,
                       const watch::RescanFlag&) { return watch::Watching{}; };
    watch::run(hooks, folders, std::move(stop), std::move(syncing), std::move(unlinked), report);
  };
}

}  // namespace app_test
