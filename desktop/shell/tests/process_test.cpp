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

TEST(RestartCommand, StartsTheAppImageWhenOneRuns) {
  struct Case {
    std::optional<std::string> appimage;
    bool is_appimage;
  };
  const Case cases[] = {{"/opt/apps/Stridewell.AppImage", true}, {"", false}, {std::nullopt, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.appimage.value_or("(unset)"));
    swl_test::ScopedEnv appimage("APPIMAGE", c.appimage);
    auto command = stridewell_shell::process::restart_command();
    ASSERT_TRUE(command.has_value()) << command.error();
    if (c.is_appimage)
      EXPECT_EQ(command->program, *c.appimage);
    else
      EXPECT_EQ(command->program, std::filesystem::read_symlink("/proc/self/exe"));
    EXPECT_EQ(command->arguments, given_arguments);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // The arguments as started, before the test framework takes its own out.
  given_program = argv[0];
  given_arguments.assign(argv + 1, argv + argc);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
