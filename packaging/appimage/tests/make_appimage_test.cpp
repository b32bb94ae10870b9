// The packing step of the release build, run on a stand-in program: the
// AppDir it lays out, the AppImage it writes, and the signature and release
// description that the self-updater reads.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdint>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "minisign_tool.hpp"
#include "process.hpp"
#include "stridewell_shell/context.hpp"
#include "support.hpp"
#include "swl_sync/json.hpp"
#include "swl_sync/minisign.hpp"
#include "temp_dir.hpp"

namespace fs = std::filesystem;
using appimage_test::exited_with;
using swl_test::slurp;

namespace {

constexpr const char* kStandIn = R"(#!/bin/sh
printf 'APPIMAGE=%s\n' "$APPIMAGE"
for a in "$@"; do printf 'arg=[%s]\n' "$a"; done
)";

constexpr const char* kImageName = "Stridewell-9.8.7-x86_64.AppImage";

// "<width>x<height>" from a PNG file's header chunk.
std::string png_size(const fs::path& file) {
  const std::string png = slurp(file);
  if (png.size() < 24 || png.compare(1, 3, "PNG") != 0) return "not a PNG";
  const auto be32 = [&](size_t at) {
    uint32_t v = 0;
    for (size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(png[at + i]);
    return v;
  };
  return std::to_string(be32(16)) + "x" + std::to_string(be32(20));
}

class MakeAppImageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    swl_test::write(program_, kStandIn);
    fs::permissions(program_, static_cast<fs::perms>(0755));
    fs::create_directories(work_);
  }

  swl_test::Finished make(const std::vector<std::string>& extra) const {
    std::vector<std::string> argv = {"bash",      SWL_MAKE_APPIMAGE,    "--program", program_.string(),
                                     "--runtime", SWL_APPIMAGE_RUNTIME, "--apprun",  SWL_APPIMAGE_APPRUN,
                                     "--version", "9.8.7",              "--out",     out_.string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return swl_test::run_collecting(argv, work_);
  }

  // A throw-away key pair without a password, as minisign -G -W makes it.
  void make_key() const {
    ASSERT_EQ(swl_test::run({"minisign", "-G", "-W", "-p", public_key_.string(), "-s", secret_key_.string()}), 0);
  }

  // The signing arguments, with the update key the packed program trusts:
  // the Base64 of the public-key file, as the build compiles it in.
  std::vector<std::string> signing(const fs::path& secret_key, const fs::path& trusted_key) const {
    return {"--key", secret_key.string(), "--update-key", swl_test::base64(slurp(trusted_key)), "--url-base",
            "http://127.0.0.1:9/app/"};
  }

  swl_test::TempDir tmp_;
  fs::path program_ = tmp_ / "build" / "stridewell";
  fs::path out_ = tmp_ / "dist";
  fs::path work_ = tmp_ / "work";
  fs::path public_key_ = tmp_ / "release.pub";
  fs::path secret_key_ = tmp_ / "release.key";
  fs::path image_ = out_ / kImageName;
  swl_test::ScopedEnv tmpdir_{"TMPDIR", tmp_.path().string()};
};

TEST_F(MakeAppImageTest, packs_the_program_with_apprun_desktop_entry_icons_and_appstream_file) {
  const auto made = make({});
  ASSERT_TRUE(exited_with(made, 0)) << made.err;
  EXPECT_EQ(made.out, image_.string() + "\n");
  EXPECT_FALSE(fs::exists(out_ / (std::string(kImageName) + ".minisig")));
  EXPECT_FALSE(fs::exists(out_ / "latest.json"));
  EXPECT_EQ(fs::status(image_).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
  // The runtime at the head, unchanged but for its seal, which the runtime
  // checks when it starts below.
  const std::string runtime = slurp(SWL_APPIMAGE_RUNTIME);
  std::string head = slurp(image_).substr(0, runtime.size());
  const auto seal = appimage_test::elf_section(head, ".payload_seal");
  ASSERT_TRUE(seal.has_value());
  EXPECT_NE(head.substr(seal->sh_offset, seal->sh_size), std::string(seal->sh_size, '\0'));
  head.replace(seal->sh_offset, seal->sh_size, std::string(seal->sh_size, '\0'));
  EXPECT_EQ(head, runtime);

  const auto ran = swl_test::run_collecting({image_.string(), "--appimage-extract-and-run", "two words"}, work_);
  EXPECT_TRUE(exited_with(ran, 0)) << ran.err;
  EXPECT_EQ(ran.out, "APPIMAGE=" + image_.string() + "\narg=[two words]\n");

  const auto extracted = swl_test::run_collecting({image_.string(), "--appimage-extract"}, work_);
  ASSERT_TRUE(exited_with(extracted, 0)) << extracted.err;
  const fs::path root = work_ / "squashfs-root";
  EXPECT_EQ(slurp(root / "AppRun"), slurp(SWL_APPIMAGE_APPRUN));
  EXPECT_EQ(fs::status(root / "AppRun").permissions(), static_cast<fs::perms>(0755));
  EXPECT_EQ(slurp(root / "usr/bin/stridewell"), kStandIn);
  EXPECT_EQ(fs::status(root / "usr/bin/stridewell").permissions(), static_cast<fs::perms>(0755));
  std::vector<std::string> top;
  for (const auto& e : fs::directory_iterator(root)) top.push_back(e.path().filename().string());
  std::sort(top.begin(), top.end());
  EXPECT_EQ(top, (std::vector<std::string>{".DirIcon", "AppRun", "stridewell.desktop", "stridewell.png", "usr"}));

  // The desktop entry is the repository's with the version added to its
  // group, and the desktop's validator finds no error in it.
  std::string entry = slurp(SWL_DESKTOP_ENTRY);
  entry.insert(entry.find('\n') + 1, "X-AppImage-Version=9.8.7\n");
  EXPECT_EQ(slurp(root / "stridewell.desktop"), entry);
  const auto desktop = swl_test::run_collecting({SWL_DESKTOP_FILE_VALIDATE, (root / "stridewell.desktop").string()});
  EXPECT_TRUE(exited_with(desktop, 0)) << desktop.out << desktop.err;
  EXPECT_EQ(desktop.out.find("error:"), std::string::npos) << desktop.out;

  // Icons: the top-level one and .DirIcon at 256x256, and one per size in
  // the hicolor theme.
  EXPECT_EQ(png_size(root / "stridewell.png"), "256x256");
  EXPECT_EQ(fs::read_symlink(root / ".DirIcon"), "stridewell.png");
  for (const std::string size : {"32x32", "128x128", "256x256"}) {
    EXPECT_EQ(png_size(root / "usr/share/icons/hicolor" / size / "apps/stridewell.png"), size);
  }

  // The AppStream description names this version and passes the validator
  // (offline: it would otherwise try the addresses it finds).
  const fs::path metainfo = root / "usr/share/metainfo/app.stridewell.desktop.metainfo.xml";
  EXPECT_NE(slurp(metainfo).find(R"(<release version="9.8.7" date=")"), std::string::npos);
  const auto appstream = swl_test::run_collecting({SWL_APPSTREAMCLI, "validate", "--no-net", metainfo.string()});
  EXPECT_TRUE(exited_with(appstream, 0)) << appstream.out << appstream.err;
}

TEST_F(MakeAppImageTest, signs_and_describes_the_release_for_the_self_updater) {
  make_key();
  const std::string notes = "Fixes \"quotes\", back\\slashes\nand a second line\twith a tab, ü";
  auto args = signing(secret_key_, public_key_);
  args.insert(args.end(), {"--notes", notes});
  const auto made = make(args);
  ASSERT_TRUE(exited_with(made, 0)) << made.err;

  const std::string image = slurp(image_);
  const std::string signature = slurp(out_ / (std::string(kImageName) + ".minisig"));
  EXPECT_EQ(swl_test::run({"minisign", "-V", "-p", public_key_.string(), "-m", image_.string()}), 0);

  const auto release = swl_sync::json::parse(slurp(out_ / "latest.json"));
  ASSERT_TRUE(release.has_value()) << release.error();
  ASSERT_TRUE(release->is_object());
  EXPECT_EQ(release->size(), 4u);
  EXPECT_EQ(release->value("version", ""), "9.8.7");
  EXPECT_EQ(release->value("notes", ""), notes);
  EXPECT_TRUE(std::regex_match(release->value("pub_date", ""), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")))
      << release->value("pub_date", "");
  const auto& platforms = release->at("platforms");
  ASSERT_EQ(platforms.size(), 1u);
  const auto& platform = platforms.at("linux-x86_64");
  EXPECT_EQ(platform.value("url", ""), std::string("http://127.0.0.1:9/app/") + kImageName);
  const std::string travelling = platform.value("signature", "");
  EXPECT_EQ(travelling, swl_test::base64(signature));
  // The program's own verifier accepts the build with the travelling forms.
  const auto verified = swl_sync::minisign::verify(image, travelling, swl_test::base64(slurp(public_key_)));
  EXPECT_TRUE(verified.has_value()) << verified.error().reason;
  // The trusted comment, which the signature covers, names the build's file
  // in a field of its own, so the updater can tell it from other signed files.
  const auto parsed = swl_sync::minisign::Signature::parse(signature);
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  EXPECT_TRUE(std::regex_match(parsed->trusted_comment,
                               std::regex(std::string(R"(timestamp:\d+\tfile:)") + "Stridewell-9\\.8\\.7-x86_64\\.AppImage")))
      << parsed->trusted_comment;
}

// A release signed with a key other than the one the program trusts would be
// refused by every installed copy: the packer refuses it before packing.
TEST_F(MakeAppImageTest, signs_only_with_the_secret_half_of_the_key_the_program_trusts) {
  make_key();
  const fs::path other_public = tmp_ / "other.pub";
  const fs::path other_secret = tmp_ / "other.key";
  ASSERT_EQ(swl_test::run({"minisign", "-G", "-W", "-p", other_public.string(), "-s", other_secret.string()}), 0);
  swl_test::write(tmp_ / "not-a-key.pub", "untrusted comment: nothing\n");

  struct Case {
    const char* what;
    fs::path secret;
    fs::path trusted;
    const char* says;  // nullptr: signed
  };
  const Case cases[] = {
      {"the trusted key's own pair", secret_key_, public_key_, nullptr},
      {"another pair's secret key", other_secret, public_key_, "isn't the update key the program trusts"},
      {"a trusted key of another pair", secret_key_, other_public,
       "isn't the update key the program trusts"},
      {"a trusted key that is no key", secret_key_, tmp_ / "not-a-key.pub", "--update-key isn't"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(out_);
    const auto made = make(signing(c.secret, c.trusted));
    if (c.says == nullptr) {
      ASSERT_TRUE(exited_with(made, 0)) << made.err;
      EXPECT_EQ(swl_test::run({"minisign", "-V", "-p", c.trusted.string(), "-m", image_.string()}), 0);
      continue;
    }
    EXPECT_TRUE(exited_with(made, 1)) << made.status << " " << made.err;
    EXPECT_NE(made.err.find(c.says), std::string::npos) << made.err;
    EXPECT_FALSE(fs::exists(out_));
  }
}

// Every installed copy reads the packed version with the program's own
// reading of semantic versions, so the packer refuses, naming it, every
// version that reading refuses; of the rest it packs plain releases.
TEST_F(MakeAppImageTest, packs_only_versions_the_program_reads) {
  struct Case {
    std::string version;
    bool packs;
  };
  const Case cases[] = {
      {"1.2.3", true},
      {"0.0.0", true},
      {"10.20.30", true},
      {"18446744073709551615.0.0", true},
      {"1.02.0", false},
      {"01.2.3", false},
      {"1.2.03", false},
      {"00.0.0", false},
      {"18446744073709551616.0.0", false},
      {"1.2", false},
      {"1.2.3.4", false},
      {"1..3", false},
      {"v1.2.3", false},
      {" 1.2.3", false},
      {"1.2.3\n", false},
      {"1.2.3-beta.01", false},
      // Read by the program, but not a release this packer makes.
      {"1.2.3-beta", false},
      {"1.2.3+build.7", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    fs::remove_all(out_);
    const auto made = make({"--version", c.version});
    const bool read = stridewell_shell::parse_semver(c.version).has_value();
    if (!read) EXPECT_FALSE(c.packs) << "the program can't read it";
    if (c.packs) {
      EXPECT_TRUE(read);
      EXPECT_TRUE(exited_with(made, 0)) << made.err;
      EXPECT_TRUE(fs::exists(out_ / ("Stridewell-" + c.version + "-x86_64.AppImage")));
    } else {
      EXPECT_TRUE(exited_with(made, 1)) << made.status << " " << made.err;
      EXPECT_NE(made.err.find("the version '" + c.version + "' isn't one the program can read"), std::string::npos)
          << made.err;
      EXPECT_FALSE(fs::exists(out_));
    }
  }
}

TEST_F(MakeAppImageTest, refuses_bad_input_and_leaves_the_output_folder_as_it_was) {
  make_key();
  swl_test::write(tmp_ / "garbage.key", "not a minisign key\n");
  swl_test::write(image_, "the previous build");
  struct Case {
    const char* name;
    std::vector<std::string> extra;
    const char* says;
  };
  const std::string key = secret_key_.string();
  const std::string trusted = swl_test::base64(slurp(public_key_));
  const Case cases[] = {
      {"missing key",
       {"--key", (tmp_ / "none.key").string(), "--update-key", trusted, "--url-base", "http://127.0.0.1:9/app"},
       "the minisign secret key"},
      {"key without a download address", {"--key", key, "--update-key", trusted}, "--url-base is required"},
      {"key without the key the program trusts", {"--key", key, "--url-base", "http://127.0.0.1:9/app"},
       "--update-key is required"},
      {"control character in the notes",
       {"--key", key, "--update-key", trusted, "--url-base", "http://127.0.0.1:9/app", "--notes", "a\x07"},
       "control character"},
      {"key minisign cannot use",
       {"--key", (tmp_ / "garbage.key").string(), "--update-key", trusted, "--url-base", "http://127.0.0.1:9/app"},
       "minisign could not read the secret key"},
      {"unknown argument", {"--sign"}, "unknown argument"},
      {"missing AppRun", {"--apprun", (tmp_ / "none").string()}, "the AppRun"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto made = make(c.extra);
    EXPECT_TRUE(exited_with(made, 1)) << made.status << " " << made.err;
    EXPECT_NE(made.err.find(c.says), std::string::npos) << made.err;
    EXPECT_EQ(slurp(image_), "the previous build");
    EXPECT_FALSE(fs::exists(out_ / "latest.json"));
  }

  fs::remove(program_);
  const auto made = make({});
  EXPECT_TRUE(exited_with(made, 1));
  EXPECT_NE(made.err.find("is missing or not executable"), std::string::npos) << made.err;
  EXPECT_EQ(slurp(image_), "the previous build");
}

}  // namespace
