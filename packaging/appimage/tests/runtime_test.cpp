// The AppImage runtime, run for real: each test builds an AppImage with
// mksquashfs from a small AppDir whose AppRun is a shell script that reports
// what it received, and starts it.
#include <appimage/appimage.h>
#include <elf.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "process.hpp"
#include "support.hpp"
#include "temp_dir.hpp"

namespace fs = std::filesystem;
using appimage_test::exited_with;
using swl_test::slurp;
using swl_test::eventually;
using namespace std::chrono_literals;

namespace {

// Prints its environment and arguments one per line, then the greeting read
// from its own folder. HOLD=1 leaves a process behind whose working folder
// lies in APPDIR; RESTART_TO=<file> starts the AppImage once more (with the
// arguments in RESTART_WITH) as a program restarting itself would, that
// instance holding and reporting to the file; EXIT_WITH sets the exit status.
constexpr const char* kAppRun = R"(#!/bin/sh
printf 'APPIMAGE=%s\n' "$APPIMAGE"
printf 'APPDIR=%s\n' "$APPDIR"
printf 'ARGV0=%s\n' "$ARGV0"
printf 'OWD=%s\n' "$OWD"
for a in "$@"; do printf 'arg=[%s]\n' "$a"; done
cat "$APPDIR/usr/share/greeting.txt"
if [ -n "$HOLD" ]; then
  (cd "$APPDIR/usr" && exec sleep 300) </dev/null >/dev/null 2>&1 &
  printf 'holder=%s\n' "$!"
fi
if [ -n "$RESTART_TO" ]; then
  RESTART_TO= HOLD=1 "$APPIMAGE" $RESTART_WITH >"$RESTART_TO" 2>&1 </dev/null &
fi
exit "${EXIT_WITH:-0}"
)";

constexpr const char* kGreeting = "hello from the image\n";

// An AppDir with the usual kinds of entries: nested folders, an empty file
// and folder, a relative link, a file spanning several compressed blocks, a
// read-only folder.
void make_appdir(const fs::path& dir) {
  swl_test::write(dir / "AppRun", kAppRun);
  fs::permissions(dir / "AppRun", static_cast<fs::perms>(0755));
  swl_test::write(dir / "usr/share/greeting.txt", kGreeting);
  std::string big;
  for (int i = 0; i < 12000; ++i) big += "line " + std::to_string(i) + " of a file that spans several blocks\n";
  swl_test::write(dir / "usr/lib/big.txt", big);
  swl_test::write(dir / "usr/lib/empty", "");
  fs::create_directories(dir / "usr/share/empty folder");
  fs::create_directories(dir / "usr/bin");
  fs::create_symlink("../lib/big.txt", dir / "usr/bin/tool");
  swl_test::write(dir / "usr/share/locked/note.txt", "in a read-only folder\n");
  fs::permissions(dir / "usr/share/locked/note.txt", static_cast<fs::perms>(0640));
  fs::permissions(dir / "usr/share/locked", static_cast<fs::perms>(0555));
}

std::string squash(const fs::path& appdir, const fs::path& out) {
  const int rc = swl_test::run(
      {SWL_MKSQUASHFS, appdir.string(), out.string(), "-comp", "zstd", "-noappend", "-all-root", "-no-progress"});
  if (rc != 0) throw std::runtime_error("mksquashfs failed");
  return slurp(out);
}

void write_image(const fs::path& image, const std::string& payload) {
  swl_test::write(image, slurp(SWL_APPIMAGE_RUNTIME) + payload);
  fs::permissions(image, static_cast<fs::perms>(0755));
}

// The value of the first `key=` line of the AppRun's report.
std::string field(const std::string& report, const std::string& key) {
  std::istringstream lines(report);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
  }
  return {};
}

std::vector<std::string> reported_args(const std::string& report) {
  std::vector<std::string> args;
  std::istringstream lines(report);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("arg=[", 0) == 0 && line.back() == ']') args.push_back(line.substr(5, line.size() - 6));
  }
  return args;
}

// Folders go away asynchronously, once the keeper sees nothing uses them.
constexpr auto kLimit = 60s;

bool mounted(const fs::path& where) {
  std::ifstream info("/proc/self/mountinfo");
  for (std::string line; std::getline(info, line);) {
    std::istringstream fields(line);
    std::string id, parent, dev, root, point;
    fields >> id >> parent >> dev >> root >> point;
    if (point == where.string()) return true;
  }
  return false;
}

// The folder and its mount are gone. (Between the keeper closing its FUSE
// connection and the unmount, a look at the mount point fails with an error;
// that is not gone yet.)
bool gone(const fs::path& folder) {
  std::error_code ec;
  return !fs::exists(folder, ec) && !ec && !mounted(folder);
}

// Ends a process the AppRun left behind, whatever the test's outcome.
struct Holder {
  pid_t pid = 0;
  ~Holder() {
    if (pid > 0) ::kill(pid, SIGKILL);
  }
};

class RuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    make_appdir(appdir_);
    payload_ = squash(appdir_, tmp_ / "payload.squashfs");
    write_image(image_, payload_);
    fs::create_directories(work_);
    fs::create_directories(scratch_);
  }

  swl_test::Finished launch(std::vector<std::string> args, const fs::path& cwd) const {
    args.insert(args.begin(), image_.string());
    return swl_test::run_collecting(args, cwd);
  }

  bool scratch_empty() const { return fs::is_empty(scratch_); }

  // The keepers started by this test: they inherited its TMPDIR.
  std::vector<pid_t> keepers_of_this_test() const {
    std::vector<pid_t> found;
    const std::string marker = "TMPDIR=" + scratch_.string();
    for (const auto& e : fs::directory_iterator("/proc")) {
      const std::string pid = e.path().filename().string();
      if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
      if (swl_test::read(e.path() / "comm").value_or("") != "appimage-keeper\n") continue;
      const std::string nul(1, '\0');
      const std::string env = nul + swl_test::read(e.path() / "environ").value_or("");
      if (env.find(nul + marker + nul) == std::string::npos) continue;
      found.push_back(std::stoi(pid));
    }
    return found;
  }

  swl_test::TempDir tmp_;
  fs::path appdir_ = tmp_ / "AppDir";
  fs::path image_ = tmp_ / "My Apps" / "Stride well.AppImage";
  fs::path work_ = tmp_ / "work dir";
  // Mounts and extracted copies land here, so leftovers show.
  fs::path scratch_ = tmp_ / "scratch";
  swl_test::ScopedEnv tmpdir_{"TMPDIR", scratch_.string()};
  swl_test::ScopedEnv no_extract_{"APPIMAGE_EXTRACT_AND_RUN", std::nullopt};
  std::string payload_;
};

TEST_F(RuntimeTest, runtime_carries_the_type_2_signature_and_empty_reserved_sections) {
  const std::string elf = slurp(SWL_APPIMAGE_RUNTIME);
  ASSERT_GE(elf.size(), sizeof(Elf64_Ehdr));
  EXPECT_EQ(elf.substr(8, 3), std::string("AI\x02", 3));

  Elf64_Ehdr header;
  std::memcpy(&header, elf.data(), sizeof header);
  ASSERT_LE(header.e_shoff + std::uint64_t{header.e_shnum} * header.e_shentsize, elf.size());
  std::vector<Elf64_Shdr> sections(header.e_shnum);
  std::memcpy(sections.data(), elf.data() + header.e_shoff, header.e_shnum * sizeof(Elf64_Shdr));
  const Elf64_Shdr& names = sections.at(header.e_shstrndx);
  for (const char* wanted : {".upd_info", ".sha256_sig"}) {
    SCOPED_TRACE(wanted);
    bool found = false;
    for (const auto& s : sections) {
      if (std::strcmp(elf.data() + names.sh_offset + s.sh_name, wanted) != 0) continue;
      found = true;
      EXPECT_EQ(s.sh_type, static_cast<Elf64_Word>(SHT_PROGBITS));
      EXPECT_GT(s.sh_size, 0u);
      EXPECT_EQ(elf.substr(s.sh_offset, s.sh_size), std::string(s.sh_size, '\0'));
    }
    EXPECT_TRUE(found);
  }
}

TEST_F(RuntimeTest, libappimage_reads_type_2_with_the_payload_right_after_the_runtime) {
  EXPECT_EQ(appimage_get_type(image_.c_str(), false), 2);
  EXPECT_EQ(appimage_get_payload_offset(image_.c_str()), static_cast<off_t>(fs::file_size(SWL_APPIMAGE_RUNTIME)));
  EXPECT_EQ(slurp(image_).substr(fs::file_size(SWL_APPIMAGE_RUNTIME), 4), "hsqs");
}

TEST_F(RuntimeTest, extract_reproduces_the_appdir) {
  const auto done = launch({"--appimage-extract"}, work_);
  ASSERT_TRUE(exited_with(done, 0)) << done.err;

  const fs::path root = work_ / "squashfs-root";
  EXPECT_EQ(swl_test::run({"diff", "-r", "--no-dereference", appdir_.string(), root.string()}), 0);
  EXPECT_EQ(fs::read_symlink(root / "usr/bin/tool"), "../lib/big.txt");
  EXPECT_EQ(fs::status(root / "AppRun").permissions(), static_cast<fs::perms>(0755));
  EXPECT_EQ(fs::status(root / "usr/share/locked").permissions(), static_cast<fs::perms>(0555));
  EXPECT_EQ(fs::status(root / "usr/share/locked/note.txt").permissions(), static_cast<fs::perms>(0640));
  EXPECT_TRUE(scratch_empty());
}

TEST_F(RuntimeTest, extract_replaces_what_is_in_the_way_without_writing_through_links) {
  // A squashfs-root left with links to another folder: extracting must
  // replace the links, not write into what they point at.
  const fs::path elsewhere = tmp_ / "elsewhere";
  swl_test::write(elsewhere / "AppRun", "not to be touched\n");
  fs::create_directories(elsewhere / "share");
  const fs::path root = work_ / "squashfs-root";
  fs::create_directories(root);
  fs::create_symlink(elsewhere / "AppRun", root / "AppRun");
  fs::create_symlink(elsewhere, root / "usr");

  const auto done = launch({"--appimage-extract"}, work_);
  ASSERT_TRUE(exited_with(done, 0)) << done.err;

  EXPECT_EQ(slurp(elsewhere / "AppRun"), "not to be touched\n");
  EXPECT_TRUE(fs::is_empty(elsewhere / "share"));
  EXPECT_FALSE(fs::is_symlink(root / "usr"));
  EXPECT_EQ(swl_test::run({"diff", "-r", "--no-dereference", appdir_.string(), root.string()}), 0);
}

TEST_F(RuntimeTest, rejects_misused_runtime_options) {
  struct Case {
    std::vector<std::string> args;
    const char* says;
  };
  const Case cases[] = {
      {{"--appimage-mount"}, "unknown option --appimage-mount"},
      {{"--appimage-extract", "usr/bin"}, "--appimage-extract takes no further arguments"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    const auto done = launch(c.args, work_);
    EXPECT_TRUE(exited_with(done, 1)) << done.status;
    EXPECT_NE(done.err.find(c.says), std::string::npos) << done.err;
    EXPECT_EQ(done.out, "");
    EXPECT_FALSE(fs::exists(work_ / "squashfs-root"));
  }
}

// Damaged and cut-short images, each started the three ways. The runtime must
// end with a message and a status, never a signal, and leave nothing behind.
TEST_F(RuntimeTest, damaged_images_end_with_a_clear_message) {
  const auto put64 = [](std::string& s, std::size_t at, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) s[at + i] = static_cast<char>(v >> (8 * i));
  };
  const auto get64 = [](const std::string& s, std::size_t at) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
    return v;
  };
  // Superblock fields (little-endian): block size at 12, directory table at 72.
  constexpr std::size_t kBlockSize = 12, kDirectoryTable = 72;
  // The first data block, that of usr/lib/big.txt, starts right after the
  // superblock with the zstd frame signature.
  ASSERT_EQ(payload_.substr(96, 4), std::string("\x28\xb5\x2f\xfd", 4));

  struct Case {
    const char* name;
    std::function<void(std::string&)> damage;
    const char* says;
    bool found_before_running;  // false: only reading the file's data finds it
  };
  const Case cases[] = {
      {"no image after the runtime", [](std::string& s) { s.clear(); }, "no squashfs image follows the runtime",
       true},
      {"cut in half", [](std::string& s) { s.resize(s.size() / 2); }, "cut short", true},
      {"cut inside the superblock", [](std::string& s) { s.resize(40); }, "cut short", true},
      {"signature overwritten", [](std::string& s) { s.replace(0, 4, "XXXX"); }, "hsqs", true},
      {"block size broken", [](std::string& s) { s[kBlockSize] = 7; }, "superblock is damaged", true},
      {"table beyond the end", [&](std::string& s) { put64(s, kDirectoryTable, std::uint64_t{1} << 40); },
       "superblock is damaged", true},
      {"directory table pointing into file data", [&](std::string& s) { put64(s, kDirectoryTable, 200); },
       "superblock is damaged", true},
      {"directory table overwritten",
       [&](std::string& s) { s.replace(get64(s, kDirectoryTable) + 2, 32, std::string(32, '\xa5')); },
       "damaged", true},
      {"file data overwritten", [](std::string& s) { s.replace(96, 4, "XXXX"); },
       "usr/lib/big.txt: its data in the image is damaged", false},
  };
  struct Start {
    std::vector<std::string> args;
    int status;
  };
  const Start starts[] = {{{"--appimage-extract"}, 1}, {{}, 127}, {{"--appimage-extract-and-run"}, 127}};

  for (const auto& c : cases) {
    std::string damaged = payload_;
    c.damage(damaged);
    write_image(image_, damaged);
    for (const auto& start : starts) {
      // Through the mount, damaged file data reaches AppRun as a read error.
      if (start.args.empty() && !c.found_before_running) continue;
      SCOPED_TRACE(std::string(c.name) + " / " + (start.args.empty() ? "run" : start.args.front()));
      fs::remove_all(work_);
      fs::create_directories(work_);
      const auto done = launch(start.args, work_);
      ASSERT_NE(done.status, -1);
      EXPECT_FALSE(WIFSIGNALED(done.status)) << "signal " << WTERMSIG(done.status);
      EXPECT_TRUE(exited_with(done, start.status)) << done.status << " " << done.err;
      EXPECT_NE(done.err.find(c.says), std::string::npos) << done.err;
      EXPECT_EQ(done.out, "");
      EXPECT_TRUE(scratch_empty());
    }
  }
}

TEST_F(RuntimeTest, without_fuse_names_the_way_to_run_it_anyway) {
  // A private mount namespace in which /dev/fuse is /dev/null: FUSE cannot be
  // used there, everything else works as before.
  if (swl_test::run({"unshare", "--mount", "--propagation", "private", "true"}) != 0) {
    GTEST_SKIP() << "no private mount namespace can be made here (unshare --mount needs CAP_SYS_ADMIN)";
  }
  const auto without_fuse = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"unshare", "--mount", "--propagation", "private", "sh", "-c",
                               "mount --bind /dev/null /dev/fuse && exec \"$@\"", "sh", image_.string()});
    return swl_test::run_collecting(args, work_);
  };

  const auto refused = without_fuse({"an argument"});
  EXPECT_TRUE(exited_with(refused, 127)) << refused.status << " " << refused.err;
  EXPECT_NE(refused.err.find("cannot mount the AppImage with FUSE"), std::string::npos) << refused.err;
  EXPECT_NE(refused.err.find("--appimage-extract-and-run"), std::string::npos) << refused.err;
  EXPECT_EQ(refused.out, "");
  EXPECT_TRUE(scratch_empty());

  const auto extracted = without_fuse({"--appimage-extract-and-run", "an argument"});
  EXPECT_TRUE(exited_with(extracted, 0)) << extracted.err;
  EXPECT_EQ(reported_args(extracted.out), std::vector<std::string>{"an argument"});
  EXPECT_NE(extracted.out.find(kGreeting), std::string::npos);
}

// The three ways to run: through the FUSE mount, with the option, with the
// variable.
enum class Way { Mount, ExtractOption, ExtractVariable };

class RuntimeRunTest : public RuntimeTest, public ::testing::WithParamInterface<Way> {
 protected:
  void SetUp() override {
    RuntimeTest::SetUp();
    if (GetParam() == Way::ExtractVariable) by_variable_.emplace("APPIMAGE_EXTRACT_AND_RUN", "1");
    if (GetParam() == Way::Mount) {
      const auto probe = launch({}, work_);
      if (!exited_with(probe, 0)) GTEST_SKIP() << "FUSE cannot be used here: " << probe.err;
      ASSERT_TRUE(eventually([&] { return scratch_empty(); }, kLimit));
    }
  }

  swl_test::Finished run_app(std::vector<std::string> args, const fs::path& cwd,
                             const std::string& argv0) const {
    if (GetParam() == Way::ExtractOption) args.insert(args.begin(), "--appimage-extract-and-run");
    args.insert(args.begin(), argv0);
    return swl_test::run_collecting(args, cwd);
  }

  std::string folder_prefix() const {
    return (fs::canonical(scratch_) / (GetParam() == Way::Mount ? ".mount_" : "appimage_extracted_")).string();
  }

  std::optional<swl_test::ScopedEnv> by_variable_;
};

TEST_P(RuntimeRunTest, runs_apprun_with_its_arguments_environment_and_exit_status) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
  };
  const Case cases[] = {
      {"no arguments", {}, 0},
      {"arguments kept apart and unchanged", {"two words", "", "--hidden", "--appimage-extract", "ü $HOME"}, 0},
      {"exit status passed on", {"x"}, 42},
  };
  const fs::path folder = image_.parent_path();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    swl_test::ScopedEnv status("EXIT_WITH", std::to_string(c.status));
    const auto done = run_app(c.args, folder, "./Stride well.AppImage");

    EXPECT_TRUE(exited_with(done, c.status)) << done.status << " " << done.err;
    EXPECT_EQ(field(done.out, "APPIMAGE"), fs::canonical(image_).string());
    EXPECT_EQ(field(done.out, "ARGV0"), "./Stride well.AppImage");
    EXPECT_EQ(field(done.out, "OWD"), fs::canonical(folder).string());
    EXPECT_EQ(reported_args(done.out), c.args);
    EXPECT_NE(done.out.find(kGreeting), std::string::npos);
    const std::string appdir = field(done.out, "APPDIR");
    EXPECT_EQ(appdir.rfind(folder_prefix(), 0), 0u) << appdir;
    EXPECT_TRUE(eventually([&] { return gone(appdir); }, kLimit)) << appdir;
  }
  EXPECT_TRUE(eventually([&] { return scratch_empty(); }, kLimit));
}

TEST_P(RuntimeRunTest, keeps_the_folder_while_a_process_it_started_uses_it) {
  swl_test::ScopedEnv hold("HOLD", "1");
  const auto done = run_app({}, work_, image_.string());
  ASSERT_TRUE(exited_with(done, 0)) << done.err;
  Holder holder{std::stoi(field(done.out, "holder"))};
  const fs::path appdir = field(done.out, "APPDIR");

  // AppRun has ended; the keeper looks twice a second and must keep the
  // folder for the process still working in it, also when asked to end as
  // at logout.
  std::vector<pid_t> keepers;
  ASSERT_TRUE(eventually([&] { return (keepers = keepers_of_this_test()).size() == 1; }, kLimit)) << keepers.size();
  for (const int sig : {SIGHUP, SIGTERM}) ::kill(keepers.front(), sig);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_EQ(swl_test::read(appdir / "usr/share/greeting.txt"), kGreeting);
  EXPECT_EQ(mounted(appdir), GetParam() == Way::Mount);

  ::kill(holder.pid, SIGKILL);
  EXPECT_TRUE(eventually([&] { return gone(appdir); }, kLimit)) << appdir;
  EXPECT_TRUE(eventually([&] { return scratch_empty(); }, kLimit));
}

TEST_P(RuntimeRunTest, a_restarted_instance_does_not_keep_the_old_folder) {
  // The restarted instance and its keeper start with the old APPDIR in their
  // environment; only the new instance's folder may stay.
  const fs::path report = work_ / "restarted.txt";
  swl_test::ScopedEnv restart("RESTART_TO", report.string());
  swl_test::ScopedEnv with("RESTART_WITH", GetParam() == Way::ExtractOption ? "--appimage-extract-and-run" : "");
  const auto done = run_app({}, work_, image_.string());
  ASSERT_TRUE(exited_with(done, 0)) << done.err;
  const fs::path old_folder = field(done.out, "APPDIR");

  ASSERT_TRUE(eventually([&] { return field(swl_test::read(report).value_or(""), "holder") != ""; }, kLimit));
  const std::string restarted = *swl_test::read(report);
  Holder holder{std::stoi(field(restarted, "holder"))};
  const fs::path new_folder = field(restarted, "APPDIR");
  EXPECT_NE(new_folder, old_folder);

  EXPECT_TRUE(eventually([&] { return gone(old_folder); }, kLimit)) << old_folder;
  EXPECT_EQ(swl_test::read(new_folder / "usr/share/greeting.txt"), kGreeting);

  ::kill(holder.pid, SIGKILL);
  EXPECT_TRUE(eventually([&] { return gone(new_folder); }, kLimit)) << new_folder;
  EXPECT_TRUE(eventually([&] { return scratch_empty(); }, kLimit));
}

TEST_P(RuntimeRunTest, reports_an_apprun_it_cannot_start) {
  struct Case {
    const char* name;
    std::function<void()> change;
    const char* says;
  };
  const Case cases[] = {
      {"no AppRun", [&] { fs::remove(appdir_ / "AppRun"); }, "the image holds no AppRun"},
      {"AppRun not executable",
       [&] {
         swl_test::write(appdir_ / "AppRun", kAppRun);
         fs::permissions(appdir_ / "AppRun", static_cast<fs::perms>(0644));
       },
       "cannot start its AppRun: Permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    write_image(image_, squash(appdir_, tmp_ / "payload.squashfs"));
    const auto done = run_app({}, work_, image_.string());
    EXPECT_TRUE(exited_with(done, 127)) << done.status << " " << done.err;
    EXPECT_NE(done.err.find(c.says), std::string::npos) << done.err;
    EXPECT_TRUE(eventually([&] { return scratch_empty(); }, kLimit));
  }
}

INSTANTIATE_TEST_SUITE_P(Ways, RuntimeRunTest,
                         ::testing::Values(Way::Mount, Way::ExtractOption, Way::ExtractVariable),
                         [](const auto& info) {
                           switch (info.param) {
                             case Way::Mount: return "mount";
                             case Way::ExtractOption: return "extract_option";
                             case Way::ExtractVariable: return "extract_variable";
                           }
                           return "unknown";
                         });

}  // namespace
