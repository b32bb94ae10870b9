// The program as a player gets it: the test build packed as an AppImage and
// started from that file, in a display, a session bus and a home folder of
// the test's own, against the fake server in a process of its own and the
// fake tray. The AppImages come from the build (test_appimages.sh): the
// running version, and a newer build of the same program, signed with the
// build's test key, with its release description for the fake server.

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e_fixture.hpp"
#include "game_tree.hpp"
#include "hiding.hpp"
#include "minisign_tool.hpp"
#include "process.hpp"
#include "program.hpp"
#include "runner_fixture.hpp"
#include "swl_sync/state.hpp"
#include "temp_dir.hpp"
#include "tray_host.hpp"

namespace fsys = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using app_test::popover_shown;
using app_test::Probe;
using app_test::Program;
using swl_test::eventually;
using swl_test::slurp;

namespace {

using app_test::kLimit;

const std::string kVersion = SWL_APP_VERSION;
const std::string kNewer = SWL_TEST_NEWER_VERSION;
const fsys::path kImages = SWL_TEST_APPIMAGES;

std::string image_name(const std::string& version) { return "Stridewell-" + version + "-x86_64.AppImage"; }

// The variables a process was started with, "NAME=value" each.
std::vector<std::string> environment_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> entries;
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = text.find('\0', start);
    entries.push_back(text.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return entries;
}

std::string variable_of(pid_t pid, const std::string& name) {
  for (const auto& entry : environment_of(pid))
    if (entry.starts_with(name + "=")) return entry.substr(name.size() + 1);
  return {};
}

std::string executable_of(pid_t pid) {
  std::error_code ec;
  return fsys::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string();
}

class AppImageTest : public app_test::ProgramFixture {
 protected:
  AppImageTest() : tree_(home_ / "World of Warcraft") {
    // A program that restarts itself starts its successor and ends: the
    // successor comes to this process, which can then wait for it.
    if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) ADD_FAILURE() << "cannot become the subreaper";
    tree_.with_addon("_retail_", "1.2.0");
    tree_.saved_file("_retail_", "ACC", "Realm", "Ana", app_test::saved_text("Ana-Realm"));
    fsys::create_directories(mounts_);
    fsys::create_directories(image_.parent_path());
    fsys::copy_file(kImages / "current" / image_name(kVersion), image_);
  }

  // The runtime mounts the image under TMPDIR, here a folder of the test's;
  // the update's idle wait looks every 250 ms instead of every 5 s.
  std::vector<std::string> env() const {
    return {"SWL_TEST_PROBE=1", "SWL_TEST_TIME_SCALE=20", "TMPDIR=" + mounts_.string()};
  }

  // The image mounts the runtimes made, by folder name.
  std::vector<std::string> mounts() const {
    std::vector<std::string> names;
    for (const auto& entry : fsys::directory_iterator(mounts_))
      if (entry.path().filename().string().starts_with(".mount_")) names.push_back(entry.path().filename());
    return names;
  }

  // Runs from a mount of an image under TMPDIR, with APPIMAGE naming `image`.
  void expect_runs_from(pid_t pid, const fsys::path& image) {
    EXPECT_TRUE(executable_of(pid).starts_with((mounts_ / ".mount_").string())) << executable_of(pid);
    EXPECT_EQ(variable_of(pid, "APPIMAGE"), image.string());
  }

  // Runs from a copy of an image unpacked under TMPDIR, with APPIMAGE naming
  // `image`.
  void expect_runs_unpacked_from(pid_t pid, const fsys::path& image) {
    EXPECT_TRUE(executable_of(pid).starts_with((mounts_ / "appimage_extracted_").string())) << executable_of(pid);
    EXPECT_EQ(variable_of(pid, "APPIMAGE"), image.string());
  }

  // The unpacked copies the runtimes made, by folder name.
  std::vector<std::string> unpacked() const {
    std::vector<std::string> names;
    for (const auto& entry : fsys::directory_iterator(mounts_))
      if (entry.path().filename().string().starts_with("appimage_extracted_")) names.push_back(entry.path().filename());
    return names;
  }

  // The process of the new version that a restart into the update started,
  // once it is the one instance, under the one tray item left, and says it
  // was updated (status and tray); nullopt when none came.
  std::optional<pid_t> restarted_as_newer(std::uint32_t old_pid) {
    std::uint32_t new_pid = 0;
    const bool came = eventually(
        [&] {
          const auto items = watcher_.items();
          if (items.size() != 1) return false;
          const auto pid = swl_tray_test::Item(items.front()).pid();
          if (!pid || *pid == old_pid) return false;
          new_pid = *pid;
          return true;
        },
        kLimit);
    if (!came || !probe_.wait_ready(kLimit)) return std::nullopt;
    const json after = probe_.command("status", json::object());
    EXPECT_TRUE(after.contains("ok")) << after.dump();
    const json status = after.value("ok", json::object());
    EXPECT_EQ(status.value("version", ""), kNewer);
    const json update = status.value("update", json::object());
    EXPECT_EQ(update.value("state", ""), "updated");
    EXPECT_EQ(update.value("version", ""), kNewer);
    const swl_tray_test::Item item(watcher_.items().front());
    EXPECT_TRUE(item.wait_for_entry("update", "Updated to " + kNewer, true, kLimit));
    return static_cast<pid_t>(new_pid);
  }

  // Serves the newer build and its release description at the fake server.
  std::string serve_newer_build() {
    const std::string build_path = "/app/" + image_name(kNewer);
    server_.call({{"cmd", "script"},
                  {"method", "GET"},
                  {"path", "/app/latest.json"},
                  {"reply", {{"status", 200}, {"body", slurp(kImages / "newer" / "latest.json")}}}});
    server_.call({{"cmd", "script"},
                  {"method", "GET"},
                  {"path", build_path},
                  {"reply", {{"status", 200}, {"body_base64", swl_test::base64(slurp(kImages / "newer" / image_name(kNewer)))}}}});
    return build_path;
  }

  // Waits for the tray item of `program` and its page.
  std::optional<swl_tray_test::Item> started(Program& program) {
    auto item = ProgramFixture::started(program);
    // The runtime runs the program in its own process.
    if (item) EXPECT_EQ(item->pid(), static_cast<std::uint32_t>(program.pid()));
    return item;
  }

  // Quits from the tray; the watcher then drops its item.
  void quit(Program& program, const swl_tray_test::Item& item) {
    app_test::quit(program, item);
    if (!HasFatalFailure()) EXPECT_TRUE(watcher_.wait_for_items(0, kLimit));
  }

  const fsys::path mounts_ = home_ / "tmp";
  // A folder and a name that need quoting and escaping in a login entry.
  // (No "%": GLib's reader of desktop entries looks for the program before
  // it turns the entry's "%%" back into "%", so it would refuse the entry.)
  fsys::path image_ = home_ / "My Apps" / "Stride$well \"1\".AppImage";
  swl_test::GameTree tree_;
};

TEST_F(AppImageTest, StartsFromItsFileThroughAMountRegistersItsTrayItemAndLeavesNoMountBehind) {
  Program program({image_.string(), "--hidden"}, env());
  auto item = started(program);
  ASSERT_TRUE(item.has_value());
  expect_runs_from(program.pid(), image_);
  EXPECT_EQ(mounts().size(), 1u);
  EXPECT_EQ(app_test::tray_line(*item), "Not linked");

  quit(program, *item);
  EXPECT_TRUE(eventually([&] { return mounts().empty(); }, kLimit));
}

// Started through the image's AppRun link, the program still goes by its own
// name: docks match the popover to the image's desktop entry by the window's
// class (StartupWMClass), and process lists show the process's name.
TEST_F(AppImageTest, ThePopoverAndTheProcessGoByTheProgramsNameAndTheEntryNamesItsClass) {
  Program program({image_.string()}, env());
  auto item = started(program);
  ASSERT_TRUE(item.has_value());
  expect_runs_from(program.pid(), image_);
  ASSERT_TRUE(eventually([&] { return popover_shown(program.pid()) == true; }, kLimit));
  const auto window_class = app_test::popover_class(program.pid());
  EXPECT_EQ(window_class, (swl_x_test::WindowClass{"stridewell", "Stridewell"}));
  // The mount's root holds the desktop entry, above usr/bin/stridewell.
  const fsys::path root = fsys::path(executable_of(program.pid())).parent_path().parent_path().parent_path();
  std::istringstream entry(swl_test::read(root / "stridewell.desktop").value_or(""));
  std::string startup_class;
  for (std::string line; std::getline(entry, line);)
    if (line.starts_with("StartupWMClass=")) startup_class = line.substr(line.find('=') + 1);
  EXPECT_EQ(startup_class, window_class.value_or(swl_x_test::WindowClass{}).klass);
  std::ifstream comm("/proc/" + std::to_string(program.pid()) + "/comm");
  std::string name;
  std::getline(comm, name);
  EXPECT_EQ(name, "stridewell");
  quit(program, *item);
}

TEST_F(AppImageTest, TheLoginEntryStartsTheAppImageFileHiddenAndFollowsItWhenMoved) {
  const fsys::path entry = home_ / ".config/autostart/Stridewell.desktop";
  const auto exec_line = [](const fsys::path& folder, const std::string& escaped_name) {
    return "Exec=\"" + folder.string() + "/" + escaped_name + "\" --hidden";
  };
  const auto exec_lines = [&] {
    std::vector<std::string> lines;
    std::istringstream text(swl_test::read(entry).value_or(""));
    for (std::string line; std::getline(text, line);)
      if (line.starts_with("Exec=")) lines.push_back(line);
    return lines;
  };
  {
    Program program({image_.string(), "--hidden"}, env());
    auto item = started(program);
    ASSERT_TRUE(item.has_value());
    ASSERT_EQ(probe_.command("set_starts_at_login", {{"on", true}}), json({{"ok", nullptr}}));
    // "$" and '"' are escaped within the quotes, and those backslashes
    // again as the entry's string.
    EXPECT_EQ(exec_lines(),
              std::vector<std::string>{exec_line(image_.parent_path(), R"(Stride\\$well \\"1\\".AppImage)")});
    quit(program, *item);
  }

  // The desktop's own reader of desktop entries starts what the entry says.
  std::vector<std::string> launch = {"env"};
  for (const auto& variable : env()) launch.push_back(variable);
  launch.insert(launch.end(), {"gio", "launch", entry.string()});
  ASSERT_EQ(swl_test::run(launch), 0);
  ASSERT_TRUE(watcher_.wait_for_items(1, kLimit));
  auto item = swl_tray_test::Item::only(1s);
  ASSERT_TRUE(item.has_value()) << item.error();
  const auto pid = item->pid();
  ASSERT_TRUE(pid.has_value()) << pid.error();
  Program launched(static_cast<pid_t>(*pid));
  ASSERT_TRUE(probe_.wait_ready(kLimit));
  expect_runs_from(launched.pid(), image_);
  std::this_thread::sleep_for(1s);
  EXPECT_NE(popover_shown(launched.pid()), true);
  quit(launched, *item);

  // Started from where the player moved the file, the program points the
  // entry there.
  const fsys::path moved = home_ / "Applications" / "Stridewell.AppImage";
  fsys::create_directories(moved.parent_path());
  fsys::rename(image_, moved);
  Program program({moved.string(), "--hidden"}, env());
  auto again = started(program);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(exec_lines(), std::vector<std::string>{exec_line(moved.parent_path(), "Stridewell.AppImage")});
  quit(program, *again);
}

TEST_F(AppImageTest, ANewerBuildAtTheServerInstallsOnceThePopoverClosesAndStartsAsTheOneInstance) {
  app_test::link_pc(server_, data_, tree_.path());
  const fsys::path newer = kImages / "newer" / image_name(kNewer);
  const std::string build_path = serve_newer_build();

  Program program({image_.string()}, env());
  auto item = started(program);
  ASSERT_TRUE(item.has_value());
  const auto old_pid = static_cast<std::uint32_t>(program.pid());

  // Downloaded: the tray's update item and the status say it is ready ...
  ASSERT_TRUE(item->wait_for_entry("update", "Restart to update to " + kNewer, true, kLimit))
      << swl_tray_test::printed(item->layout().value_or(std::vector<swl_tray_test::MenuEntry>{}));
  const json status = probe_.command("status", json::object());
  ASSERT_TRUE(status.contains("ok")) << status.dump();
  EXPECT_EQ(status["ok"]["update"], json({{"state", "ready"}, {"version", kNewer}}));
  // ... and so does the page, on its account tab.
  ASSERT_TRUE(eventually([&] { return probe_.click("Account"); }, kLimit));
  EXPECT_TRUE(probe_.wait_for_text("Version " + kNewer + " is ready. It installs when you close this window.", kLimit))
      << probe_.text();

  // It waits while the popover is open.
  EXPECT_EQ(popover_shown(program.pid()), true);
  EXPECT_TRUE(program.running());
  EXPECT_EQ(slurp(image_), slurp(kImages / "current" / image_name(kVersion)));

  // Closed: the new build replaces the file and the old instance ends.
  ASSERT_TRUE(app_test::request_close(program.pid()));
  EXPECT_EQ(program.wait_exit(kLimit), 0);
  EXPECT_EQ(slurp(image_), slurp(newer));
  EXPECT_EQ(fsys::status(image_).permissions(), static_cast<fsys::perms>(0755));
  std::vector<std::string> beside;
  for (const auto& e : fsys::directory_iterator(image_.parent_path())) beside.push_back(e.path().filename());
  EXPECT_EQ(beside, std::vector<std::string>{image_.filename().string()});
  const json requests = server_.call({{"cmd", "requests"}})["requests"];
  EXPECT_EQ(std::count_if(requests.begin(), requests.end(), [&](const json& r) { return r["path"] == build_path; }),
            1);

  // The new build runs as the one instance, from the same file, under the
  // one tray item left.
  const auto new_pid = restarted_as_newer(old_pid);
  ASSERT_TRUE(new_pid.has_value()) << "the new version never came back";
  Program restarted(*new_pid);
  swl_tray_test::Item new_item(watcher_.items().front());
  expect_runs_from(restarted.pid(), image_);
  EXPECT_EQ(swl_test::read(data_ / "version"), kNewer);
  // The old instance's mount went with it.
  EXPECT_TRUE(eventually([&] { return mounts().size() == 1; }, kLimit));
  EXPECT_NE(popover_shown(restarted.pid()), true);

  // A second launch hands over to it.
  Program second({image_.string(), "--hidden"}, env());
  EXPECT_EQ(second.wait_exit(kLimit), 0);
  EXPECT_TRUE(eventually([&] { return popover_shown(restarted.pid()) == true; }, kLimit));
  EXPECT_EQ(watcher_.items().size(), 1u);

  quit(restarted, new_item);
  EXPECT_TRUE(eventually([&] { return mounts().empty(); }, kLimit));
}

// A player without FUSE starts the AppImage with --appimage-extract-and-run,
// as its message says. A restart into an update starts the AppImage file
// again, without that option: it must come back the same way, or on this
// system the new version would not start at all and nothing would run.
TEST_F(AppImageTest, StartedWithoutFuseItUpdatesAndComesBackAsTheNewVersionWithoutFuse) {
  if (!appimage_test::Hiding::possible()) GTEST_SKIP() << "taking FUSE away needs root";
  // A mount namespace where /dev/fuse can't be used and fusermount3 isn't
  // installed; the program and whatever it starts stay in it.
  const appimage_test::Hiding no_fusermount({"/usr/bin/fusermount3"});
  const auto without_fuse = [&](const std::vector<std::string>& argv) {
    std::vector<std::string> command = {"unshare", "--mount", "--propagation", "private", "sh", "-c",
                                        "mount --bind /dev/null /dev/fuse && exec \"$@\"", "sh"};
    const auto hidden = no_fusermount.command(argv);
    command.insert(command.end(), hidden.begin(), hidden.end());
    return command;
  };
  // There, the AppImage does not start by itself.
  {
    Program plain(without_fuse({image_.string(), "--hidden"}), env());
    ASSERT_EQ(plain.wait_exit(kLimit), 127);
  }

  app_test::link_pc(server_, data_, tree_.path());
  serve_newer_build();
  Program program(without_fuse({image_.string(), "--appimage-extract-and-run"}), env());
  auto item = started(program);
  ASSERT_TRUE(item.has_value());
  expect_runs_unpacked_from(program.pid(), image_);
  const auto old_pid = static_cast<std::uint32_t>(program.pid());
  ASSERT_TRUE(item->wait_for_entry("update", "Restart to update to " + kNewer, true, kLimit))
      << swl_tray_test::printed(item->layout().value_or(std::vector<swl_tray_test::MenuEntry>{}));

  // The player restarts into the update from the tray.
  ASSERT_TRUE(item->click("update").has_value());
  EXPECT_EQ(program.wait_exit(kLimit), 0);
  EXPECT_EQ(slurp(image_), slurp(kImages / "newer" / image_name(kNewer)));

  const auto new_pid = restarted_as_newer(old_pid);
  ASSERT_TRUE(new_pid.has_value()) << "the new version never came back";
  Program restarted(*new_pid);
  swl_tray_test::Item new_item(watcher_.items().front());
  expect_runs_unpacked_from(restarted.pid(), image_);
  EXPECT_TRUE(restarted.running());
  // The old instance's copy went with it.
  EXPECT_TRUE(eventually([&] { return unpacked().size() == 1; }, kLimit));

  quit(restarted, new_item);
  EXPECT_TRUE(eventually([&] { return unpacked().empty(); }, kLimit));
}

}  // namespace
