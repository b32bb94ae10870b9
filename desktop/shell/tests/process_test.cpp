// What a restart starts.

#include <gtest/gtest.h>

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
// AppImage's folder: an APPIMAGE inherited from another AppImage's program
// names a file that is not to be restarted (nor replaced, nor started at
// login).
TEST(RestartCommand, StartsTheAppImageOnlyWhenThisProcessRunsFromIt) {
  namespace fs = std::filesystem;
  swl_test::TempDir dir;
  const fs::path image = dir / "Stridewell.AppImage";
  swl_test::write(image, "an AppImage");
  fs::create_directory(dir / "other-mount");
  fs::create_directory(dir / "folder.AppImage");
  const fs::path exe = fs::canonical("/proc/self/exe");
  const fs::path here = exe.parent_path();
  fs::create_directory_symlink(here, dir / "link-to-here");
  // A folder beside this program's whose name begins its folder's name:
  // a text prefix of the executable's path, but not a folder holding it.
  const fs::path prefix = here.parent_path() / here.filename().string().substr(0, here.filename().string().size() - 1);
  const bool made_prefix = fs::create_directory(prefix);

  struct Case {
    const char* what;
    std::optional<std::string> appimage;
    std::optional<std::string> appdir;
    bool runs_from_it;
  };
  const Case cases[] = {
      {"the executable inside the AppImage's folder", image.string(), here.string(), true},
      {"a folder further up", image.string(), here.parent_path().string(), true},
      {"the folder with a trailing separator", image.string(), here.string() + "/", true},
      {"the folder through a link", image.string(), (dir / "link-to-here").string(), true},
      {"another AppImage's folder", image.string(), (dir / "other-mount").string(), false},
      {"a folder whose name only begins alike", image.string(), prefix.string(), false},
      {"no AppImage's folder", image.string(), std::nullopt, false},
      {"an empty folder name", image.string(), "", false},
      {"a file that isn't there", (dir / "gone.AppImage").string(), here.string(), false},
      {"a folder for the file", (dir / "folder.AppImage").string(), here.string(), false},
      {"an empty file name", "", here.string(), false},
      {"no file at all", std::nullopt, here.string(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    swl_test::ScopedEnv appimage("APPIMAGE", c.appimage);
    swl_test::ScopedEnv appdir("APPDIR", c.appdir);
    const auto running = stridewell_shell::process::appimage();
    auto command = stridewell_shell::process::restart_command();
    ASSERT_TRUE(command.has_value()) << command.error();
    if (c.runs_from_it) {
      EXPECT_EQ(running, image);
      EXPECT_EQ(command->program, image);
    } else {
      EXPECT_EQ(running, std::nullopt);
      EXPECT_EQ(command->program, std::filesystem::read_symlink("/proc/self/exe"));
    }
    EXPECT_EQ(command->arguments, given_arguments);
  }
  if (made_prefix) fs::remove(prefix);
}

}  // namespace

int main(int argc, char** argv) {
  // The arguments as started, before the test framework takes its own out.
  given_program = argv[0];
  given_arguments.assign(argv + 1, argv + argc);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
