// The AppImage runtime, run for real: each test builds an AppImage with
// mksquashfs from a small AppDir whose AppRun is a shell script that reports
// what it received, and starts it.
#include <appimage/appimage.h>
#include <elf.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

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
using appimage_test::elf_section;
using appimage_test::exited_with;
using swl_test::slurp;
using swl_test::eventually;
using namespace std::chrono_literals;

namespace {

// Prints its environment and arguments one per line, then the greeting read
// from its own folder. HOLD=1 leaves a process behind whose working folder
// lies in APPDIR; RESTART_TO=<file> starts the AppImage once more, without
// options, as a program restarting itself would, that instance holding and
// reporting to the file; EXIT_WITH sets the exit status;
// STAT=<files> reports the size and allocated blocks of files in APPDIR.
constexpr const char* kAppRun = R"(#!/bin/sh
printf 'APPIMAGE=%s\n' "$APPIMAGE"
printf 'APPDIR=%s\n' "$APPDIR"
printf 'ARGV0=%s\n' "$ARGV0"
printf 'OWD=%s\n' "$OWD"
printf 'APPIMAGE_EXTRACT_AND_RUN=%s\n' "$APPIMAGE_EXTRACT_AND_RUN"
for f in $STAT; do stat -c "stat=%s %b %B $f" "$APPDIR/$f"; done
for a in "$@"; do printf 'arg=[%s]\n' "$a"; done
cat "$APPDIR/usr/share/greeting.txt"
if [ -n "$HOLD" ]; then
  (cd "$APPDIR/usr" && exec sleep 300) </dev/null >/dev/null 2>&1 &
  printf 'holder=%s\n' "$!"
fi
if [ -n "$RESTART_TO" ]; then
  RESTART_TO= HOLD=1 "$APPIMAGE" >"$RESTART_TO" 2>&1 </dev/null &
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

std::string squash(const fs::path& appdir, const fs::path& out, const std::vector<std::string>& extra = {}) {
  std::vector<std::string> argv = {SWL_MKSQUASHFS, appdir.string(), out.string(), "-comp", "zstd", "-noappend",
                                   "-all-root", "-no-progress"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  if (swl_test::run(argv) != 0) throw std::runtime_error("mksquashfs failed");
  return slurp(out);
}

// Writes the file as it is, as a new file (a keeper of the last run may
// still be running the old one).
void write_file(const fs::path& image, const std::string& bytes) {
  fs::remove(image);
  swl_test::write(image, bytes);
  fs::permissions(image, static_cast<fs::perms>(0755));
}

// The AppImage as the packing step joins it: the runtime, sealed for the
// payload, then the payload.
void write_image(const fs::path& image, const std::string& payload) {
  const fs::path file = image.string() + ".payload";
  swl_test::write(file, payload);
  const int rc = swl_test::run({"bash", SWL_SEAL_IMAGE, SWL_APPIMAGE_RUNTIME, file.string(), image.string()});
  fs::remove(file);
  if (rc != 0) throw std::runtime_error("seal_image.sh failed");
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

std::uint64_t get64(const std::string& s, std::size_t at) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}

// Every way of starting the AppImage that reads its payload, with the exit
// status it ends with when it cannot.
struct Start {
  std::vector<std::string> args;
  int status;
};
const Start kReadingStarts[] = {
    {{}, 127}, {{"--appimage-extract"}, 1}, {{"--appimage-extract-and-run"}, 127}, {{"--appimage-mount"}, 1}};

std::string start_name(const Start& start) { return start.args.empty() ? "run" : start.args.front(); }

bool says_damaged(const swl_test::Finished& done) {
  return done.err.find("this AppImage is damaged or incomplete: ") != std::string::npos &&
         done.err.find("Download it again.") != std::string::npos;
}

// Starts the AppImage with --appimage-mount and collects what it writes
// until it ends, interrupting it as soon as it has printed a mount point.
swl_test::Finished mount_and_interrupt(const fs::path& image, const fs::path& cwd) {
  swl_test::Finished finished;
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return finished;
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    return finished;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  const std::string path = image.string();
  char* argv[] = {const_cast<char*>(path.c_str()), const_cast<char*>("--appimage-mount"), nullptr};
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  if (rc == 0) {
    std::string* sinks[2] = {&finished.out, &finished.err};
    bool interrupted = false;
    for (int open_pipes = 2; open_pipes > 0;) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        char buf[4096];
        const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n > 0) {
          sinks[i]->append(buf, static_cast<std::size_t>(n));
        } else {
          ::close(fds[i].fd);
          fds[i].fd = -1;
          --open_pipes;
        }
      }
      if (!interrupted && finished.out.find('\n') != std::string::npos) {
        ::kill(pid, SIGINT);
        interrupted = true;
      }
    }
    int status = 0;
    if (::waitpid(pid, &status, 0) == pid) finished.status = status;
  }
  for (const auto& p : fds) {
    if (p.fd >= 0) ::close(p.fd);
  }
  return finished;
}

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

  // Started the given way in the work folder; a mount is interrupted as soon
  // as it has printed its mount point.
  swl_test::Finished launch(const Start& start) const {
    if (!start.args.empty() && start.args.front() == "--appimage-mount") return mount_and_interrupt(image_, work_);
    return launch(start.args, work_);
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

  // Space for update information and a signature, and the payload's seal,
  // which the packing step fills in.
  for (const char* wanted : {".upd_info", ".sha256_sig", ".payload_seal"}) {
    SCOPED_TRACE(wanted);
    const auto s = elf_section(elf, wanted);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->sh_type, static_cast<Elf64_Word>(SHT_PROGBITS));
    EXPECT_GT(s->sh_size, 0u);
    EXPECT_EQ(elf.substr(s->sh_offset, s->sh_size), std::string(s->sh_size, '\0'));
  }
}

// The runtime starts before anything of the image is there, on whatever
// system: it asks for no program interpreter and no shared library, so it
// needs no symbol of the system's C library at all.
TEST_F(RuntimeTest, runtime_is_static) {
  const std::string elf = slurp(SWL_APPIMAGE_RUNTIME);
  Elf64_Ehdr header;
  ASSERT_GE(elf.size(), sizeof header);
  std::memcpy(&header, elf.data(), sizeof header);
  ASSERT_EQ(header.e_phentsize, sizeof(Elf64_Phdr));
  ASSERT_LE(header.e_phoff + std::uint64_t{header.e_phnum} * sizeof(Elf64_Phdr), elf.size());
  ASSERT_GT(header.e_phnum, 0);
  for (std::size_t i = 0; i < header.e_phnum; ++i) {
    Elf64_Phdr segment;
    std::memcpy(&segment, elf.data() + header.e_phoff + i * sizeof segment, sizeof segment);
    EXPECT_NE(segment.p_type, static_cast<Elf64_Word>(PT_INTERP)) << "segment " << i;
    EXPECT_NE(segment.p_type, static_cast<Elf64_Word>(PT_DYNAMIC)) << "segment " << i;
  }
}

TEST_F(RuntimeTest, libappimage_reads_type_2_with_the_payload_right_after_the_runtime) {
  EXPECT_EQ(appimage_get_type(image_.c_str(), false), 2);
  EXPECT_EQ(appimage_get_payload_offset(image_.c_str()), static_cast<off_t>(fs::file_size(SWL_APPIMAGE_RUNTIME)));
  EXPECT_EQ(slurp(image_).substr(fs::file_size(SWL_APPIMAGE_RUNTIME), 4), "hsqs");
}

TEST_F(RuntimeTest, answers_the_options_desktop_tools_call) {
  struct Case {
    const char* option;
    std::function<void(const std::string&)> check_out;
  };
  const Case cases[] = {
      {"--appimage-offset",
       [&](const std::string& out) {
         EXPECT_EQ(out, std::to_string(appimage_get_payload_offset(image_.c_str())) + "\n");
       }},
      {"--appimage-version",
       [](const std::string& out) { EXPECT_EQ(out, "Stridewell AppImage runtime " SWL_APP_VERSION "\n"); }},
      {"--appimage-help",
       [](const std::string& out) {
         for (const char* option : {"--appimage-extract ", "--appimage-extract-and-run ", "--appimage-mount ",
                                    "--appimage-offset ", "--appimage-version ", "--appimage-help "}) {
           EXPECT_NE(out.find(option), std::string::npos) << option << " in\n" << out;
         }
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.option);
    const auto done = launch({c.option}, work_);
    EXPECT_TRUE(exited_with(done, 0)) << done.status << " " << done.err;
    EXPECT_EQ(done.err, "");
    c.check_out(done.out);
    EXPECT_TRUE(fs::is_empty(work_));
    EXPECT_TRUE(scratch_empty());
  }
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

TEST_F(RuntimeTest, extract_refuses_a_squashfs_root_that_is_not_a_folder) {
  // Whatever stands there is left as it is and never followed.
  const fs::path elsewhere = tmp_ / "elsewhere";
  const fs::path nowhere = tmp_ / "nowhere";
  fs::create_directories(elsewhere);
  const fs::path root = work_ / "squashfs-root";
  struct Case {
    const char* name;
    std::function<void()> place;
    fs::file_type stays;
  };
  const Case cases[] = {
      {"link to a folder", [&] { fs::create_symlink(elsewhere, root); }, fs::file_type::symlink},
      {"link to nothing", [&] { fs::create_symlink(nowhere, root); }, fs::file_type::symlink},
      {"file", [&] { swl_test::write(root, "a file\n"); }, fs::file_type::regular},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(root);
    c.place();
    const auto done = launch({"--appimage-extract"}, work_);
    EXPECT_TRUE(exited_with(done, 1)) << done.status << " " << done.err;
    EXPECT_NE(done.err.find("squashfs-root exists and is not a folder"), std::string::npos) << done.err;
    EXPECT_EQ(fs::symlink_status(root).type(), c.stays);
    EXPECT_TRUE(fs::is_empty(elsewhere));
    EXPECT_FALSE(fs::exists(nowhere));
  }
}

// A file's holes, stored in the image as sparse blocks, stay holes when the
// image is unpacked, by --appimage-extract and into the temporary folder of
// --appimage-extract-and-run (often in memory): the file gets its full size
// and its data, but no block of zeros is written.
TEST_F(RuntimeTest, extracting_keeps_sparse_files_sparse) {
  constexpr std::uint64_t kMiB = 1024 * 1024;
  struct Piece {
    std::uint64_t at;
    std::string bytes;
  };
  struct File {
    const char* name;
    std::uint64_t size;
    std::vector<Piece> pieces;
  };
  const File files[] = {
      {"holes-between-data", 256 * kMiB + 100, {{0, "head"}, {100 * kMiB + 5, "middle"}, {256 * kMiB + 90, "the tail"}}},
      {"hole-to-the-end", 64 * kMiB, {{0, "only the start"}}},
      {"only-a-hole", 32 * kMiB, {}},
  };
  std::string names;
  for (const auto& f : files) {
    const fs::path file = appdir_ / "usr/share" / f.name;
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(f.size)), 0);
    for (const auto& p : f.pieces)
      ASSERT_EQ(::pwrite(fd, p.bytes.data(), p.bytes.size(), static_cast<off_t>(p.at)),
                static_cast<ssize_t>(p.bytes.size()));
    ::close(fd);
    names += std::string(names.empty() ? "" : " ") + "usr/share/" + f.name;
  }
  write_image(image_, squash(appdir_, tmp_ / "payload.squashfs"));
  // Far less than any of the files: only the blocks that hold data.
  constexpr std::uint64_t kMostAllocated = 8 * kMiB;

  const auto extracted = launch({"--appimage-extract"}, work_);
  ASSERT_TRUE(exited_with(extracted, 0)) << extracted.err;
  for (const auto& f : files) {
    SCOPED_TRACE(std::string("--appimage-extract ") + f.name);
    const fs::path out = work_ / "squashfs-root/usr/share" / f.name;
    struct stat st {};
    ASSERT_EQ(::stat(out.c_str(), &st), 0);
    EXPECT_EQ(static_cast<std::uint64_t>(st.st_size), f.size);
    EXPECT_LT(static_cast<std::uint64_t>(st.st_blocks) * 512, kMostAllocated);
    EXPECT_EQ(swl_test::run({"cmp", "-s", (appdir_ / "usr/share" / f.name).string(), out.string()}), 0);
  }

  swl_test::ScopedEnv stat_files("STAT", names);
  const auto ran = launch({"--appimage-extract-and-run"}, work_);
  ASSERT_TRUE(exited_with(ran, 0)) << ran.err;
  // One line per file, in the order named: size, blocks, bytes per block.
  std::vector<std::string> stats;
  std::istringstream lines(ran.out);
  for (std::string l; std::getline(lines, l);)
    if (l.starts_with("stat=")) stats.push_back(l.substr(5));
  ASSERT_EQ(stats.size(), std::size(files)) << ran.out;
  for (std::size_t i = 0; i < stats.size(); ++i) {
    SCOPED_TRACE(std::string("--appimage-extract-and-run ") + files[i].name);
    std::uint64_t size = 0, blocks = 0, block = 0;
    std::istringstream(stats[i]) >> size >> blocks >> block;
    EXPECT_EQ(size, files[i].size);
    EXPECT_LT(blocks * block, kMostAllocated);
  }
  EXPECT_TRUE(eventually([&] { return scratch_empty(); }, kLimit));
}

TEST_F(RuntimeTest, rejects_misused_runtime_options) {
  struct Case {
    std::vector<std::string> args;
    const char* says;
  };
  const Case cases[] = {
      {{"--appimage-portable-home"}, "unknown option --appimage-portable-home"},
      {{"--appimage-extract", "usr/bin"}, "--appimage-extract takes no further arguments"},
      {{"--appimage-mount", "/mnt"}, "--appimage-mount takes no further arguments"},
      {{"--appimage-offset", "x"}, "--appimage-offset takes no further arguments"},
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

// Damaged and cut-short images, each started every way that reads the
// payload. The runtime must end with a message and a status, never a signal,
// and leave nothing behind.
TEST_F(RuntimeTest, damaged_images_end_with_a_clear_message) {
  const auto put64 = [](std::string& s, std::size_t at, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) s[at + i] = static_cast<char>(v >> (8 * i));
  };
  // Superblock fields (little-endian): block size at 12, directory table at 72.
  constexpr std::size_t kBlockSize = 12, kDirectoryTable = 72;
  // The first data block, that of usr/lib/big.txt, starts right after the
  // superblock with the zstd frame signature.
  ASSERT_EQ(payload_.substr(96, 4), std::string("\x28\xb5\x2f\xfd", 4));
  const std::string sealed = slurp(image_);
  const std::size_t runtime_size = fs::file_size(SWL_APPIMAGE_RUNTIME);
  ASSERT_EQ(sealed.substr(runtime_size), payload_);

  struct Case {
    const char* name;
    std::function<void(std::string& runtime, std::string& payload)> damage;
    const char* says;
  };
  const Case cases[] = {
      {"no image after the runtime", [](std::string&, std::string& p) { p.clear(); },
       "no squashfs image follows the runtime"},
      {"cut in half", [](std::string&, std::string& p) { p.resize(p.size() / 2); }, "cut short"},
      {"cut inside the superblock", [](std::string&, std::string& p) { p.resize(40); }, "cut short"},
      // The last bytes are padding that the squashfs image itself does not
      // count; the seal does.
      {"cut by its last byte", [](std::string&, std::string& p) { p.pop_back(); }, "cut short"},
      {"signature overwritten", [](std::string&, std::string& p) { p.replace(0, 4, "XXXX"); }, "hsqs"},
      {"block size broken", [](std::string&, std::string& p) { p[kBlockSize] = 7; }, "superblock is damaged"},
      {"table beyond the end", [&](std::string&, std::string& p) { put64(p, kDirectoryTable, std::uint64_t{1} << 40); },
       "superblock is damaged"},
      {"directory table pointing into file data", [&](std::string&, std::string& p) { put64(p, kDirectoryTable, 200); },
       "superblock is damaged"},
      {"directory table overwritten",
       [&](std::string&, std::string& p) { p.replace(get64(p, kDirectoryTable) + 2, 32, std::string(32, '\xa5')); },
       "its contents differ from those it was packed with"},
      {"file data overwritten", [](std::string&, std::string& p) { p.replace(96, 4, "XXXX"); },
       "its contents differ from those it was packed with"},
      {"runtime without a seal", [](std::string& r, std::string&) { r = slurp(SWL_APPIMAGE_RUNTIME); },
       "carries no checksum"},
  };

  for (const auto& c : cases) {
    std::string runtime = sealed.substr(0, runtime_size);
    std::string payload = payload_;
    c.damage(runtime, payload);
    write_file(image_, runtime + payload);
    for (const auto& start : kReadingStarts) {
      SCOPED_TRACE(std::string(c.name) + " / " + start_name(start));
      fs::remove_all(work_);
      fs::create_directories(work_);
      const auto done = launch(start);
      ASSERT_NE(done.status, -1);
      EXPECT_FALSE(WIFSIGNALED(done.status)) << "signal " << WTERMSIG(done.status);
      EXPECT_TRUE(exited_with(done, start.status)) << done.status << " " << done.err;
      EXPECT_TRUE(says_damaged(done)) << done.err;
      EXPECT_NE(done.err.find(c.says), std::string::npos) << done.err;
      EXPECT_EQ(done.out, "");
      EXPECT_TRUE(fs::is_empty(work_));
      EXPECT_TRUE(scratch_empty());
    }
  }
}

// Single bytes changed all over a packed image, every way of starting it
// after each change: never a signal, always the message or a correct run.
// The image keeps its metadata uncompressed, so that a change lands on the
// fields of inodes, folders and tables themselves, as the squashfs reader
// sees them, rather than on a compressed stream.
TEST_F(RuntimeTest, single_byte_changes_end_with_the_message_or_a_correct_run) {
  const std::string payload = squash(appdir_, tmp_ / "plain.squashfs", {"-noI", "-noF", "-noX"});
  write_image(image_, payload);
  const std::string image = slurp(image_);
  const std::size_t base = fs::file_size(SWL_APPIMAGE_RUNTIME);
  const auto seal = elf_section(image, ".payload_seal");
  ASSERT_TRUE(seal.has_value());
  // Superblock fields: the bytes used at 40; the inode table, the first of
  // the tables that follow the file data, at 64.
  const std::uint64_t used = get64(payload, 40), tables = get64(payload, 64);
  ASSERT_LT(tables, used);
  ASSERT_LE(used, payload.size());

  std::vector<std::size_t> offsets;
  for (std::size_t at = 0; at < 96; ++at) offsets.push_back(base + at);                    // superblock
  for (std::size_t at = 0; at < 12; ++at) offsets.push_back(seal->sh_offset + at);         // seal
  for (std::uint64_t at = tables; at < used; at += 6) offsets.push_back(base + at);         // tables
  for (std::size_t i = 1; i <= 16; ++i) offsets.push_back(base + 96 + (tables - 96) * i / 17);  // data
  offsets.push_back(image.size() - 1);                                                      // padding

  // Runs one start and tells whether it ended well; a correct run may leave
  // a keeper behind for a moment, which the next start must not meet.
  const auto check = [&](const Start& start) {
    fs::remove_all(work_);
    fs::create_directories(work_);
    const auto done = launch(start);
    const bool mount = !start.args.empty() && start.args.front() == "--appimage-mount";
    ASSERT_NE(done.status, -1);
    ASSERT_FALSE(WIFSIGNALED(done.status)) << "signal " << WTERMSIG(done.status) << "\n" << done.err;
    if (exited_with(done, start.status) && says_damaged(done)) {
      EXPECT_EQ(done.out, "");
      EXPECT_TRUE(scratch_empty());
      return;
    }
    ASSERT_TRUE(exited_with(done, 0)) << done.status << " " << done.err;
    if (start.args.empty() || start.args.front() == "--appimage-extract-and-run") {
      EXPECT_NE(done.out.find(kGreeting), std::string::npos) << done.out;
    } else if (mount) {
      EXPECT_EQ(done.out.rfind(fs::canonical(scratch_).string() + "/.mount_", 0), 0u) << done.out;
    } else {
      EXPECT_EQ(swl_test::run({"diff", "-r", "--no-dereference", appdir_.string(), (work_ / "squashfs-root").string()}),
                0);
    }
    EXPECT_TRUE(eventually([&] { return scratch_empty(); }, kLimit));
  };

  // Each change is made in place and undone after. The file cannot be
  // opened for writing while a keeper of a correct run still runs it, nor
  // run while it is open for writing.
  const auto poke = [&](std::size_t at, char byte) {
    return eventually(
        [&] {
          const int fd = ::open(image_.c_str(), O_WRONLY | O_CLOEXEC);
          if (fd < 0) return false;
          const bool written = ::pwrite(fd, &byte, 1, static_cast<off_t>(at)) == 1;
          ::close(fd);
          return written;
        },
        kLimit);
  };
  constexpr unsigned char kChanges[] = {0xff, 0x01, 0x80};
  for (std::size_t i = 0; i < offsets.size() && !HasFatalFailure(); ++i) {
    const std::size_t at = offsets[i];
    const char changed = static_cast<char>(image[at] ^ kChanges[i % 3]);
    ASSERT_TRUE(poke(at, changed));
    for (const auto& start : kReadingStarts) {
      SCOPED_TRACE("byte " + std::to_string(at) + " changed to " + std::to_string(static_cast<unsigned char>(changed)) +
                   " / " + start_name(start));
      check(start);
      if (HasFatalFailure()) break;
    }
    ASSERT_TRUE(poke(at, image[at]));
  }
}

// Runs the AppImage, with `args`, in a private mount namespace after the
// shell commands `prepare` (given $NS, an empty folder of its own), and then
// through `as` (a setpriv invocation or nothing). Null when no private mount
// namespace can be made here (unshare --mount needs CAP_SYS_ADMIN).
std::optional<swl_test::Finished> in_namespace(const fs::path& ns, const std::string& prepare,
                                               const std::vector<std::string>& as, const fs::path& image,
                                               std::vector<std::string> args, const fs::path& cwd) {
  if (swl_test::run({"unshare", "--mount", "--propagation", "private", "true"}) != 0) return std::nullopt;
  fs::create_directories(ns);
  std::vector<std::string> argv = {"unshare", "--mount", "--propagation", "private", "env", "NS=" + ns.string(),
                                   "sh", "-c", "set -e; " + prepare + "; exec \"$@\"", "sh"};
  argv.insert(argv.end(), as.begin(), as.end());
  argv.push_back(image.string());
  argv.insert(argv.end(), args.begin(), args.end());
  return swl_test::run_collecting(argv, cwd);
}

// /dev/fuse in the namespace a device node open to everyone, as desktops
// have it.
constexpr const char* kFuseForUsers =
    "mount -t tmpfs tmpfs \"$NS\"; mknod -m 0666 \"$NS/fuse\" c 10 229; mount --bind \"$NS/fuse\" /dev/fuse";
// fusermount3 gone from /usr/bin, where libfuse looks first and where PATH
// leads: an overlay whose upper layer holds a whiteout for it.
constexpr const char* kNoFusermount =
    "mount -t tmpfs tmpfs \"$NS\"; mkdir \"$NS/up\" \"$NS/work\"; mknod \"$NS/up/fusermount3\" c 0 0; "
    "mount -t overlay overlay -o \"lowerdir=/usr/bin,upperdir=$NS/up,workdir=$NS/work\" /usr/bin";
// Without CAP_SYS_ADMIN the kernel refuses libfuse's own mount, which then
// leaves it to fusermount3, as for every ordinary user.
const std::vector<std::string> kWithoutMountRight = {"setpriv", "--inh-caps=-sys_admin",
                                                     "--bounding-set=-sys_admin"};

TEST_F(RuntimeTest, without_fuse_names_the_package_and_the_way_to_run_it_anyway) {
  struct Case {
    const char* name;
    std::string prepare;
    std::vector<std::string> as;
    const char* says;
  };
  const Case cases[] = {
      {"/dev/fuse unusable", "mount --bind /dev/null /dev/fuse", {}, "cannot mount the AppImage with FUSE: "},
      {"fusermount3 not installed", kNoFusermount, kWithoutMountRight,
       "cannot mount the AppImage with FUSE: fusermount3 is not installed."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto refused = in_namespace(tmp_ / "ns", c.prepare, c.as, image_, {"an argument"}, work_);
    if (!refused) GTEST_SKIP() << "no private mount namespace can be made here";
    EXPECT_TRUE(exited_with(*refused, 127)) << refused->status << " " << refused->err;
    for (const char* says : {c.says, "the package fuse3", "\"sudo apt install fuse3\" on Debian and Ubuntu",
                             "\"sudo dnf install fuse3\" on Fedora", "\"sudo pacman -S fuse3\" on Arch",
                             "start it with --appimage-extract-and-run"}) {
      EXPECT_NE(refused->err.find(says), std::string::npos) << says << " in\n" << refused->err;
    }
    EXPECT_EQ(refused->out, "");
    EXPECT_TRUE(scratch_empty());
  }

  const auto extracted = in_namespace(tmp_ / "ns", "mount --bind /dev/null /dev/fuse", {}, image_,
                                      {"--appimage-extract-and-run", "an argument"}, work_);
  ASSERT_TRUE(extracted.has_value());
  EXPECT_TRUE(exited_with(*extracted, 0)) << extracted->err;
  EXPECT_EQ(reported_args(extracted->out), std::vector<std::string>{"an argument"});
  EXPECT_NE(extracted->out.find(kGreeting), std::string::npos);
}

// A field of the mount table as it was given: the kernel writes space, tab,
// line feed and backslash in it as a backslash and three octal digits.
std::string mount_field(const std::string& field) {
  std::string text;
  for (std::size_t i = 0; i < field.size(); ++i) {
    const bool escaped =
        field[i] == '\\' && i + 3 < field.size() && field.find_first_not_of("01234567", i + 1) >= i + 4;
    if (escaped) {
      text += static_cast<char>(std::stoi(field.substr(i + 1, 3), nullptr, 8));
      i += 3;
    } else {
      text += field[i];
    }
  }
  return text;
}

// --appimage-mount as root, whose mount libfuse makes itself, and as an
// ordinary user, through fusermount3: the mount shows the AppImage's path as
// its source (escaped in the mount table as the kernel escapes it), serves
// the image, and goes once the runtime is interrupted.
TEST_F(RuntimeTest, mount_option_serves_the_image_until_interrupted) {
  const auto probe = launch({}, work_);
  if (!exited_with(probe, 0)) GTEST_SKIP() << "FUSE cannot be used here: " << probe.err;
  ASSERT_TRUE(eventually([&] { return scratch_empty(); }, kLimit));
  const bool namespaces = swl_test::run({"unshare", "--mount", "--propagation", "private", "true"}) == 0;
  // An ordinary user must reach the image and make folders in TMPDIR.
  const fs::path folder = image_.parent_path();
  for (const auto& open : {tmp_.path(), folder}) fs::permissions(open, static_cast<fs::perms>(0755));
  fs::permissions(scratch_, static_cast<fs::perms>(01777));

  struct Case {
    const char* name;
    const char* file;
    bool as_user;
  };
  const Case cases[] = {
      {"root", "Stride well.AppImage", false},
      {"root, comma and backslash", "a,b\\c.AppImage", false},
      {"ordinary user", "Stride well.AppImage", true},
      {"ordinary user, comma and backslash", "a,b\\c.AppImage", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.as_user && !namespaces) GTEST_SKIP() << "no private mount namespace can be made here for a user's mount";
    const fs::path image = folder / c.file;
    if (image != image_) fs::copy_file(image_, image, fs::copy_options::overwrite_existing);
    const fs::path out = tmp_ / "mount.out";
    fs::remove(out);
    const std::string mount = "exec \"$@\" --appimage-mount >\"$OUT\" 2>&1";
    std::vector<std::string> argv;
    if (c.as_user) {
      // In a mount namespace of its own, where /dev/fuse is open to users as
      // on desktops; the mount is seen through the runtime's /proc entries.
      fs::create_directories(tmp_ / "ns");
      argv = {"unshare", "--mount", "--propagation", "private", "env", "NS=" + (tmp_ / "ns").string(),
              "OUT=" + out.string(), "sh", "-c", "set -e; " + std::string(kFuseForUsers) + "; " + mount, "sh",
              "setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", image.string()};
    } else {
      argv = {"env", "OUT=" + out.string(), "sh", "-c", mount, "sh", image.string()};
    }
    const pid_t pid = swl_test::start(argv);
    ASSERT_GT(pid, 0);
    std::string mountpoint;
    const bool printed = eventually(
        [&] {
          const std::string text = swl_test::read(out).value_or("");
          if (text.empty() || text.back() != '\n') return false;
          mountpoint = text.substr(0, text.size() - 1);
          return true;
        },
        kLimit);
    if (!printed) ::kill(pid, SIGKILL);
    ASSERT_TRUE(printed) << swl_test::read(out).value_or("");
    EXPECT_EQ(mountpoint.rfind(fs::canonical(scratch_).string() + "/.mount_", 0), 0u) << mountpoint;

    std::string entry;
    std::ifstream info("/proc/" + std::to_string(pid) + "/mountinfo");
    for (std::string line; std::getline(info, line);) {
      std::istringstream fields(line);
      std::string id, parent, dev, root, point;
      fields >> id >> parent >> dev >> root >> point;
      if (point == mountpoint) entry = line;
    }
    // After the optional fields: " - ", the type, the source, the options.
    const auto dash = entry.find(" - ");
    ASSERT_NE(dash, std::string::npos) << entry;
    std::istringstream rest(entry.substr(dash + 3));
    std::string type, source;
    rest >> type >> source;
    EXPECT_EQ(type, "fuse");
    EXPECT_EQ(mount_field(source), image.string()) << entry;
    // Without allow_other a FUSE mount serves its own user alone.
    if (!c.as_user) {
      EXPECT_EQ(swl_test::read(fs::path(mountpoint) / "usr/share/greeting.txt"), kGreeting);
    }

    ::kill(pid, SIGINT);
    EXPECT_EQ(swl_test::wait_exit(pid, kLimit), 0);
    EXPECT_TRUE(eventually([&] { return gone(mountpoint) && scratch_empty(); }, kLimit)) << mountpoint;
  }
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
    // The program learns that it runs unpacked, whichever way it was asked.
    EXPECT_EQ(field(done.out, "APPIMAGE_EXTRACT_AND_RUN"), GetParam() == Way::Mount ? "" : "1");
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
  // environment; only the new instance's folder may stay. The program starts
  // the AppImage again without options, and it comes back the way it was
  // started: unpacked again when it was unpacked, whichever way was asked.
  const fs::path report = work_ / "restarted.txt";
  swl_test::ScopedEnv restart("RESTART_TO", report.string());
  const auto done = run_app({}, work_, image_.string());
  ASSERT_TRUE(exited_with(done, 0)) << done.err;
  const fs::path old_folder = field(done.out, "APPDIR");

  ASSERT_TRUE(eventually([&] { return field(swl_test::read(report).value_or(""), "holder") != ""; }, kLimit));
  const std::string restarted = *swl_test::read(report);
  Holder holder{std::stoi(field(restarted, "holder"))};
  const fs::path new_folder = field(restarted, "APPDIR");
  EXPECT_NE(new_folder, old_folder);
  EXPECT_EQ(new_folder.string().rfind(folder_prefix(), 0), 0u) << new_folder;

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
