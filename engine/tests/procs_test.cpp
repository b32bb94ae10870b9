#include "swl_sync/procs.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "temp_dir.hpp"

namespace {

using swl_test::TempDir;

TEST(ReadCmdline, SplitsAtEachNul) {
  struct Case {
    const char* what;
    std::string bytes;
    std::vector<std::string> args;
  };
  using namespace std::string_literals;
  const Case cases[] = {
      {"final NUL ends the last argument", "wow\0-x\0"s, {"wow", "-x"}},
      {"no final NUL", "wow\0-x"s, {"wow", "-x"}},
      {"empty argument in the middle", "wow\0\0-x\0"s, {"wow", "", "-x"}},
      {"empty last argument", "wow\0\0"s, {"wow", ""}},
      {"one argument", "wow\0"s, {"wow"}},
      {"nothing (a kernel thread)", ""s, {}},
      {"spaces stay inside an argument", "C:\\Program Files\\wow.exe\0a b\0"s, {"C:\\Program Files\\wow.exe", "a b"}},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    swl_test::write(dir / "cmdline", c.bytes);
    const auto args = swl_sync::procs::read_cmdline(dir / "cmdline");
    ASSERT_TRUE(args.has_value());
    EXPECT_EQ(*args, c.args);
  }
}

TEST(ReadCmdline, NothingWhenTheProcessHasGone) {
  TempDir dir;
  EXPECT_FALSE(swl_sync::procs::read_cmdline(dir / "4242" / "cmdline").has_value());
}

TEST(ReadCmdline, ReadsThisProcess) {
  const auto args = swl_sync::procs::read_cmdline("/proc/self/cmdline");
  ASSERT_TRUE(args.has_value());
  ASSERT_FALSE(args->empty());
  EXPECT_NE(args->front().find("engine_procs_test"), std::string::npos);
}

}  // namespace
