// What a restart starts.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "stridewell_shell/process.hpp"
#include "temp_dir.hpp"

namespace {

std::string given_program;
std::vector<std::string> given_arguments;

TEST(CommandLine, IsTheProgramAndItsArgumentsAsStarted) {
  auto line = stridewell_shell::process::command_line();
  ASSERT_TRUE(line.has_value()) << line.error();
  ASSERT_FALSE(line->empty());
  EXPECT_EQ(line->front(), given_program);
  EXPECT_EQ(std::vector<std::string>(line->begin() + 1, line->end()), given_arguments);
}

TEST(RestartCommand, StartsThisProgramWithItsArguments) {
  swl_test::ScopedEnv no_appimage("APPIMAGE", std::nullopt);
  auto command = stridewell_shell::process::restart_command();
  ASSERT_TRUE(command.has_value()) << command.error();
  EXPECT_EQ(command->program, std::filesystem::read_symlink("/proc/self/exe"));
  EXPECT_EQ(command->arguments, given_arguments);
}

// The AppImage is this process's only when the executable lies inside the
// AppImage's folder, a folder other than the root that holds an AppRun: an
// APPIMAGE inherited from another AppImage's program names a file that is not
// to be restarted (nor replaced, nor started at login), and APPDIR=/ holds
// every program. The file comes back by its absolute path.
TEST(RestartCommand, StartsTheAppImageOnlyWhenThisProcessRunsFromIt) {
  namespace fs = std::filesystem;
  swl_test::TempDir dir;
  const fs::path image = dir / "Stridewell.AppImage";
  swl_test::write(image, "an AppImage");
  fs::create_directory(dir / "other-mount");
  fs::create_directory(dir / "folder.AppImage");
  const fs::path here = swl_test::appimage_folder_of("/proc/self/exe");
  fs::create_directory_symlink(here, dir / "link-to-here");
  fs::create_directory_symlink("/", dir / "link-to-root");
  // A folder beside this program's whose name begins its folder's name:
  // a text prefix of the executable's path, but not a folder holding it.
  const fs::path prefix = here.parent_path() / here.filename().string().substr(0, here.filename().string().size() - 1);
  const bool made_prefix = fs::create_directory(prefix);
  if (made_prefix) swl_test::write(prefix / "AppRun", "");
  // The program's folder always holds this program, but no AppRun.
  ASSERT_FALSE(fs::exists(here.parent_path() / "AppRun"));

  struct Case {
    const char* what;
    std::optional<std::string> appimage;
    std::optional<std::string> appdir;
    bool runs_from_it;
    fs::path cwd = {};
  };
  const Case cases[] = {
      {"the executable inside the AppImage's folder", image.string(), here.string(), true},
      {"the folder with a trailing separator", image.string(), here.string() + "/", true},
      {"the folder through a link", image.string(), (dir / "link-to-here").string(), true},
      {"a file name relative to the folder started in", "./Stridewell.AppImage", here.string(), true, dir.path()},
      {"a file name relative through a subfolder", "other-mount/../Stridewell.AppImage", here.string(), true,
       dir.path()},
      {"a folder further up, without AppRun", image.string(), here.parent_path().string(), false},
      {"the root", image.string(), "/", false},
      {"the root through a link", image.string(), (dir / "link-to-root").string(), false},
      {"another AppImage's folder", image.string(), (dir / "other-mount").string(), false},
      {"a folder whose name only begins alike", image.string(), prefix.string(), false},
      {"no AppImage's folder", image.string(), std::nullopt, false},
      {"an empty folder name", image.string(), "", false},
      {"a file that isn't there", (dir / "gone.AppImage").string(), here.string(), false},
      {"a relative name of a file that isn't there", "./Stridewell.AppImage", here.string(), false, here},
      {"a folder for the file", (dir / "folder.AppImage").string(), here.string(), false},
      {"an empty file name", "", here.string(), false},
      {"no file at all", std::nullopt, here.string(), false},
  };
  const fs::path started_in = fs::current_path();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    swl_test::ScopedEnv appimage("APPIMAGE", c.appimage);
    swl_test::ScopedEnv appdir("APPDIR", c.appdir);
    if (!c.cwd.empty()) fs::current_path(c.cwd);
    const auto running = stridewell_shell::process::appimage();
    auto command = stridewell_shell::process::restart_command();
    fs::current_path(started_in);
    ASSERT_TRUE(command.has_value()) << command.error();
    if (c.runs_from_it) {
      ASSERT_TRUE(running.has_value());
      EXPECT_TRUE(running->is_absolute()) << *running;
      EXPECT_TRUE(fs::equivalent(*running, image)) << *running;
      EXPECT_EQ(command->program, *running);
    } else {
      EXPECT_EQ(running, std::nullopt);
      EXPECT_EQ(command->program, std::filesystem::read_symlink("/proc/self/exe"));
    }
    EXPECT_EQ(command->arguments, given_arguments);
  }
  if (made_prefix) fs::remove_all(prefix);
}

// A program started for the player (a browser, a file manager) gets neither
// the toolkit settings nor the AppImage runtime's mode, which would make
// every AppImage started from there unpack itself.
TEST(ChildEnvironment, WithholdsTheRuntimesModeAndKeepsTheRest) {
  swl_test::ScopedEnv mode("APPIMAGE_EXTRACT_AND_RUN", "1");
  swl_test::ScopedEnv look_alike("APPIMAGE_EXTRACT_AND_RUNNER", "kept");
  swl_test::ScopedEnv marker("SWL_PROCESS_TEST", "kept");
  const auto environment = stridewell_shell::process::child_environment();
  const auto has = [&](const std::string& entry) {
    return std::find(environment.begin(), environment.end(), entry) != environment.end();
  };
  EXPECT_FALSE(has("APPIMAGE_EXTRACT_AND_RUN=1"));
  EXPECT_TRUE(has("APPIMAGE_EXTRACT_AND_RUNNER=kept"));
  EXPECT_TRUE(has("SWL_PROCESS_TEST=kept"));
  const auto withheld = stridewell_shell::process::withheld_from_players_programs();
  EXPECT_NE(std::find(withheld.begin(), withheld.end(), "APPIMAGE_EXTRACT_AND_RUN"), withheld.end());
}

}  // namespace

int main(int argc, char** argv) {
  // The arguments as started, before the test framework takes its own out.
  given_program = argv[0];
  given_arguments.assign(argv + 1, argv + argc);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
