/*
 * Tests of the updater against a fake download server and a throwaway AppImage folder. The
 * Published fixture writes an executable old build and has the server answer the build's path with
 * new bytes and the description path with an entry signed by the test's key. It also hands out
 * updaters whose settings point at both. Tests call check, download and install in that order, or
 * call install directly with a hand-built Release. They then check either the replaced file and
 * its mode, or, through expect_untouched, that the old build and its folder are as they were.
 * detail::install takes the file operations as a parameter, so write and rename failures can be
 * simulated.
 */
#include "stridewell_shell/updater.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <set>

#include <gtest/gtest.h>

#include "fake_server.hpp"
#include "minisign_tool.hpp"
#include "temp_dir.hpp"
#include "zip_maker.hpp"

namespace {

namespace stdfs = std::filesystem;
using nlohmann::json;
using stridewell_shell::Release;
using stridewell_shell::Updater;
using stridewell_shell::UpdaterSettings;
using swl_test::Reply;

// Two different scripts, so reading the AppImage shows which build is in place; the server serves
// only kNewBuild, and the fixture signs only it.
constexpr std::string_view kOldBuild = "#!/bin/sh\necho old build\n";
constexpr std::string_view kNewBuild = "#!/bin/sh\necho new build\n";
// Path on the fake server that answers with kNewBuild; a release's url is server.base() followed
// by this path.
constexpr std::string_view kBuildPath = "/app/Stridewell-0.2.0.AppImage";

// The trusted comment the packer signs a build of `version` with.
std::string build_comment(const std::string& version) {
  // Tab-separated fields with a file field naming the build of `version`. The install test shows
  // this field must match the described version exactly: build_comment("0.2.0") passes for version
  // 0.2.0, but not for a described 0.2.0-rc.1, nor with ".old" appended.
  return "timestamp:1735786800\tfile:Stridewell-" + version + "-x86_64.AppImage";
}

// A running AppImage in a folder of its own, a download server publishing a
// release of it signed with a key of the test, and the updater pointed at both.
struct Published {
  // Members initialise in declaration order: appimage is built from dir, and env from appimage, so
  // dir must come first.
  swl_test::TempDir dir;
  stdfs::path appimage = dir / "Stridewell.AppImage";
  // For the fixture's lifetime the process looks as if it runs from this AppImage; tests override
  // APPIMAGE or APPDIR with a ScopedEnv on top of it.
  swl_test::AsAppImage env{appimage};
  swl_test::FakeServer server;
  // Signs the published build and supplies the public key the updater's settings carry, so
  // signatures check out by default.
  swl_test::MinisignKey key;

  Published() {
    swl_test::write(appimage, kOldBuild);
    // Gives expect_untouched a known mode to compare against; the replace test sets another mode
    // to show install keeps whatever the file had.
    stdfs::permissions(appimage, stdfs::perms(0755));
    Reply build;
    build.body = std::string(kNewBuild);
    build.content_type = "application/octet-stream";
    // The build's path is scripted once here; AFailedDownloadSaysWhy scripts it again with an
    // error status, and the later answer is the one served.
    server.script("GET", std::string(kBuildPath), build);
    // 0.2.0 is above the settings' 0.1.18, so by default check finds a release.
    publish(description("0.2.0"));
  }

  // Each call signs kNewBuild with the comment for `version`, so the entry stays consistent with
  // the version it describes. The windows entry carries a placeholder signature, yet check still
  // succeeds with it present.
  json description(const std::string& version) const {
    return {{"version", version},
            {"notes", "Faster syncing."},
            {"pub_date", "2025-03-01T12:00:00Z"},
            {"platforms",
             {{"linux-x86_64",
               {{"url", server.base() + std::string(kBuildPath)},
                {"signature", key.sign_base64(kNewBuild, false, build_comment(version))}}},
              {"windows-x86_64", {{"url", "https://download.example/Stridewell.msi"}, {"signature", "c2ln"}}}}}};
  }
  // Replaces the scripted answer for the description path; OnlyAHigherSemanticVersionIsNewer
  // relies on this to publish a new version on each pass.
  void publish(const json& description) { server.script("GET", "/app/latest.json", Reply::json(description)); }

  UpdaterSettings settings() const {
    // 0.1.18 is the running version that every "newer" comparison in these tests is made against.
    return UpdaterSettings{server.base() + "/app/latest.json", key.public_base64(), "0.1.18"};
  }
  // value() throws if creation fails, which turns a bad fixture into a test error rather than a
  // silent skip.
  Updater updater() const { return Updater::create(settings()).value(); }

  // What the AppImage's folder holds, by name.
  std::set<std::string> folder() const {
    std::set<std::string> names;
    // Lists only the folder's top level, by file name; a temporary file left beside the AppImage
    // would show up here.
    for (const auto& entry : stdfs::directory_iterator(dir.path())) names.insert(entry.path().filename().string());
    return names;
  }
  // Old bytes, the 0755 mode set by the constructor, and no other entry in the folder: together
  // they show a refused update wrote nothing and left no leftovers.
  void expect_untouched() const {
    EXPECT_EQ(swl_test::read(appimage), kOldBuild);
    EXPECT_EQ(stdfs::status(appimage).permissions(), stdfs::perms(0755));
    EXPECT_EQ(folder(), std::set<std::string>{"Stridewell.AppImage"});
  }
};

mode_t mode_of(const stdfs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  // Masking with 07777 drops the file-type bits of st_mode and keeps permission, setuid, setgid
  // and sticky bits, so a plain 0750 compares directly.
  return st.st_mode & 07777;
}

TEST(Updater, ANewerReleaseIsFoundDownloadedAndReplacesTheAppImage) {
  Published p;
  // A mode other than the fixture's 0755, so the final check shows install carries the old file's
  // mode over to the new one.
  stdfs::permissions(p.appimage, stdfs::perms(0750));
  // A second name for the running file: an in-place rewrite would show here.
  stdfs::create_hard_link(p.appimage, p.dir / "running-copy");
  const auto updater = p.updater();

  // The outer expected fails only on errors; its inner optional is empty when nothing newer is
  // published.
  const auto release = updater.check();
  ASSERT_TRUE(release.has_value()) << release.error();
  ASSERT_TRUE(release->has_value());
  EXPECT_EQ((*release)->version, "0.2.0");
  EXPECT_EQ((*release)->url, p.server.base() + std::string(kBuildPath));

  const auto build = updater.download(**release);
  ASSERT_TRUE(build.has_value()) << build.error();
  EXPECT_EQ(*build, kNewBuild);

  const auto installed = updater.install(**release, *build);
  ASSERT_TRUE(installed.has_value()) << installed.error();
  EXPECT_EQ(swl_test::read(p.appimage), kNewBuild);
  EXPECT_EQ(mode_of(p.appimage), 0750u);
  // The hard link still holding the old bytes shows the new build was written to a new file and
  // renamed over the name, not rewritten in place.
  EXPECT_EQ(swl_test::read(p.dir / "running-copy"), kOldBuild);
  // Only the two names remain, so no temporary file from the write survives the rename.
  EXPECT_EQ(p.folder(), (std::set<std::string>{"Stridewell.AppImage", "running-copy"}));
}

TEST(Updater, OnlyAHigherSemanticVersionIsNewer) {
  struct Case {
    const char* published;
    bool newer;
  };
  // A pre-release sorts below its own release only, so 0.1.19-rc.1 is newer while 0.1.18-rc.1 is
  // not. Build metadata after '+' is ignored, so 0.1.18+rebuilt equals the running 0.1.18. Parts
  // compare as numbers, so 0.1.9 is below 0.1.18.
  const Case cases[] = {
      {"0.1.19", true},  {"0.2.0", true},   {"1.0.0", true},         {"0.1.19-rc.1", true},
      {"0.1.18", false}, {"0.1.17", false}, {"0.1.18-rc.1", false},  {"0.1.18+rebuilt", false},
      {"0.0.99", false}, {"0.1.9", false},
  };
  // One fixture and one updater serve every case; only the published description changes between
  // passes.
  Published p;
  const auto updater = p.updater();
  for (const auto& c : cases) {
    p.publish(p.description(c.published));
    const auto release = updater.check();
    ASSERT_TRUE(release.has_value()) << c.published << ": " << release.error();
    EXPECT_EQ(release->has_value(), c.newer) << c.published;
  }
}

TEST(Updater, CheckRefusesToRunOutsideAnAppImage) {
  // Both an unset APPIMAGE and an empty one count as not running from an AppImage.
  for (const auto& value : std::vector<std::optional<std::string>>{std::nullopt, ""}) {
    Published p;
    swl_test::ScopedEnv unset("APPIMAGE", value);
    const auto release = p.updater().check();
    ASSERT_FALSE(release.has_value());
    EXPECT_EQ(release.error(), "this copy doesn't run from an AppImage, so it can't update itself");
    // The refusal happens before any request, so the server saw nothing.
    EXPECT_EQ(p.server.count(), 0u);  // nothing was asked of the server
  }
}

// A copy started from a terminal of another AppImage's program inherits that
// program's APPIMAGE and APPDIR, but its executable lies outside that folder:
// the other program's file is neither checked for nor replaced.
TEST(Updater, AnInheritedAppImageIsNeitherCheckedNorReplaced) {
  Published p;
  const auto updater = p.updater();
  // Built by hand so install can be tried even though check refuses here.
  const Release release{"0.2.0", p.server.base() + std::string(kBuildPath),
                        p.key.sign_base64(kNewBuild, false, build_comment("0.2.0"))};
  stdfs::create_directory(p.dir / ".mount_other");
  // APPDIR names a mount folder other than the one the test executable lies in, which is the
  // inherited case.
  swl_test::ScopedEnv other_mount("APPDIR", (p.dir / ".mount_other").string());

  const auto checked = updater.check();
  ASSERT_FALSE(checked.has_value());
  EXPECT_EQ(checked.error(), "this copy doesn't run from an AppImage, so it can't update itself");
  const auto installed = updater.install(release, kNewBuild);
  ASSERT_FALSE(installed.has_value());
  EXPECT_EQ(installed.error(), "this copy doesn't run from an AppImage, so it can't update itself");
  // Neither call asked anything of the server.
  EXPECT_EQ(p.server.count(), 0u);
  EXPECT_EQ(swl_test::read(p.appimage), kOldBuild);
  // Only the new mount folder was added; the AppImage itself was not replaced.
  EXPECT_EQ(p.folder(), (std::set<std::string>{".mount_other", "Stridewell.AppImage"}));
}

TEST(Updater, UnusableDescriptionsAreRefusedWithTheirReason) {
  Published p;
  // Starts each case from a valid description and applies one change, so each failure has a single
  // cause.
  const auto with = [&p](const std::function<void(json&)>& change) {
    json d = p.description("0.2.0");
    change(d);
    return Reply::json(d);
  };
  struct Case {
    const char* what;
    Reply reply;
    std::string error;
  };
  // The fixture's server is plain http on loopback and is accepted; only an http address outside
  // loopback is refused. A duplicated key fails even though the value read last would be a valid
  // version.
  const Case cases[] = {
      {"no entry for this platform",
       with([](json& d) { d["platforms"].erase("linux-x86_64"); }),
       "no release for this platform"},
      {"no platforms at all", with([](json& d) { d.erase("platforms"); }), "missing field `platforms`"},
      {"a version that is no semantic version",
       with([](json& d) { d["version"] = "v0.2"; }),
       "the published version \"v0.2\" isn't a semantic version"},
      {"a build over plain http outside loopback",
       with([](json& d) { d["platforms"]["linux-x86_64"]["url"] = "http://download.example/Stridewell.AppImage"; }),
       "the build's address isn't https"},
      {"an entry without its signature",
       with([](json& d) { d["platforms"]["linux-x86_64"].erase("signature"); }),
       "missing field `signature`"},
      {"no JSON", Reply::text("<html>maintenance</html>", 200), "the release description can't be read"},
      {"a key read twice", Reply::text(R"({"version":"0.2.0","version":"0.3.0","platforms":{}})", 200),
       "duplicate field `version`"},
      {"an error status", Reply::text("not found", 404), "HTTP status 404"},
  };
  const auto updater = p.updater();
  for (const auto& c : cases) {
    p.server.script("GET", "/app/latest.json", c.reply);
    const auto release = updater.check();
    ASSERT_FALSE(release.has_value()) << c.what;
    // Matched as a substring, since the updater may wrap the reason in more text.
    EXPECT_NE(release.error().find(c.error), std::string::npos) << c.what << ": " << release.error();
  }
  // Checked once after all the cases: a check that fails never touches the AppImage.
  p.expect_untouched();
}

TEST(Updater, CreationNeedsAnHttpsAddressAReadableKeyAndASemanticVersion) {
  Published p;
  // Builds an AppConfig whose updater settings sit under plugins["updater"], with the running
  // version taken from config.version.
  const auto config = [&p](json updater) {
    stridewell_shell::AppConfig config;
    config.version = "0.1.18";
    config.plugins = {{"updater", std::move(updater)}};
    return config;
  };
  const json good = {{"endpoints", {p.settings().endpoint}}, {"pubkey", p.key.public_base64()}};
  const auto made = Updater::create(config(good));
  ASSERT_TRUE(made.has_value()) << made.error();
  // The endpoint used is the single entry of the endpoints array.
  EXPECT_EQ(made->settings().endpoint, p.settings().endpoint);
  EXPECT_EQ(made->settings().pubkey, p.key.public_base64());
  EXPECT_EQ(made->settings().current_version, "0.1.18");

  struct Case {
    const char* what;
    std::function<void(json&)> change;
    std::string error;
  };
  const Case cases[] = {
      {"no endpoints", [](json& u) { u.erase("endpoints"); }, "the updater has no release address"},
      {"empty endpoints", [](json& u) { u["endpoints"] = json::array(); }, "the updater has no release address"},
      {"plain http outside loopback",
       [](json& u) { u["endpoints"] = {"http://download.example/app/latest.json"}; },
       "the updater's release address isn't https"},
      {"no key", [](json& u) { u.erase("pubkey"); }, "the app's key can't be read"},
      {"a key that is no text", [](json& u) { u["pubkey"] = 7; }, "the app's key can't be read"},
      {"a garbage key", [](json& u) { u["pubkey"] = "bm90IGEga2V5"; }, "the app's key can't be read"},
  };
  for (const auto& c : cases) {
    // Each case changes its own copy of the good settings.
    json updater = good;
    c.change(updater);
    const auto refused = Updater::create(config(updater));
    ASSERT_FALSE(refused.has_value()) << c.what;
    EXPECT_EQ(refused.error(), c.error) << c.what;
  }
  stridewell_shell::AppConfig no_updater = config(good);
  // An empty plugins object has no updater entry at all.
  no_updater.plugins = json::object();
  EXPECT_EQ(Updater::create(no_updater).error(), "the updater has no settings");
  stridewell_shell::AppConfig bad_version = config(good);
  // A version that isn't semantic is refused too; only the refusal is checked, not its text.
  bad_version.version = "dev";
  EXPECT_FALSE(Updater::create(bad_version).has_value());
}

TEST(Updater, AFailedDownloadSaysWhy) {
  Published p;
  const auto updater = p.updater();
  // Both value() calls throw if check fails or finds nothing, which would end the test.
  const auto release = updater.check().value().value();
  // Scripted after check, so the description is still valid while the build itself now fails.
  p.server.script("GET", std::string(kBuildPath), Reply::text("gone", 410));
  const auto build = updater.download(release);
  ASSERT_FALSE(build.has_value());
  EXPECT_EQ(build.error(), "the update can't be downloaded: HTTP status 410");
  p.expect_untouched();
}

TEST(Updater, ABuildWithoutOurSignatureIsNeverWritten) {
  Published p;
  const swl_test::MinisignKey stranger;
  struct Case {
    const char* what;
    std::string signature;
    std::string error;
  };
  // Two signatures that parse but don't verify for these bytes with this key, and two that can't
  // be parsed at all, each with its own error text.
  const Case cases[] = {
      {"signed by another key", stranger.sign_base64(kNewBuild), "the download isn't signed by Stridewell"},
      {"signature of other bytes", p.key.sign_base64("#!/bin/sh\necho other build\n"),
       "the download isn't signed by Stridewell"},
      {"garbage", "bm90IGEgc2lnbmF0dXJl", "the download's signature can't be read"},
      {"empty", "", "the download's signature can't be read"},
  };
  const auto updater = p.updater();
  for (const auto& c : cases) {
    // Install gets the bytes directly, so only the signature decides the outcome; expect_untouched
    // after each case shows nothing is written before verification.
    const Release release{"0.2.0", p.server.base() + std::string(kBuildPath), c.signature};
    const auto installed = updater.install(release, kNewBuild);
    ASSERT_FALSE(installed.has_value()) << c.what;
    EXPECT_EQ(installed.error(), c.error) << c.what;
    p.expect_untouched();
  }
}

// The signature covers its trusted comment, which names the build's file: a
// build genuinely signed for another version, or anything else the same key
// signs, is not the release described, and nothing not newer than the
// running version is installed.
TEST(Updater, OnlyTheSignedBuildOfTheDescribedNewerVersionIsInstalled) {
  // An archive with a version file inside, signed below with the same key but with a comment
  // naming a zip file, not the AppImage build.
  const std::string addon_archive =
      swl_test::make_zip({{"Stridewell/Stridewell.toc", "## Version: 0.2.0\n"}});
  struct Case {
    const char* what;
    std::string described;  // the description's version
    std::string build;      // the bytes served and signed
    std::optional<std::string> comment;  // nullopt: minisign's own, naming the file "data"
    std::optional<std::string> error;    // nullopt: installed
  };
  const std::string not_it = "the download isn't the version it says it is";
  const std::string not_newer = "the download isn't newer than the version that runs";
  // Only a tab-separated field that reads exactly file: plus the build name for the described
  // version passes. A space-separated field, a suffix or another version's name fails, and so does
  // minisign's default comment. A well-named build that is not above 0.1.18 fails with the
  // not-newer text instead.
  const Case cases[] = {
      {"the build of the version described", "0.2.0", std::string(kNewBuild), build_comment("0.2.0"), std::nullopt},
      {"the comment naming the file among other fields", "0.2.0", std::string(kNewBuild),
       "file:Stridewell-0.2.0-x86_64.AppImage\thashed", std::nullopt},
      {"an older build described as a higher version", "9.9.9", std::string(kOldBuild), build_comment("0.1.10"),
       not_it},
      {"the running version's build described as newer", "0.2.0", std::string(kOldBuild), build_comment("0.1.18"),
       not_it},
      {"an addon archive signed with the same key", "0.2.0", addon_archive,
       "timestamp:1735786800\tfile:Stridewell-0.2.0.zip", not_it},
      {"minisign's own comment", "0.2.0", std::string(kNewBuild), std::nullopt, not_it},
      {"the file's name inside a field", "0.2.0", std::string(kNewBuild),
       "timestamp:1735786800 file:Stridewell-0.2.0-x86_64.AppImage", not_it},
      {"a longer name", "0.2.0", std::string(kNewBuild), build_comment("0.2.0") + ".old", not_it},
      {"another version's name", "0.2.0", std::string(kNewBuild), build_comment("0.2.0-rc.1"), not_it},
      {"the running version", "0.1.18", std::string(kNewBuild), build_comment("0.1.18"), not_newer},
      {"an older version", "0.1.10", std::string(kNewBuild), build_comment("0.1.10"), not_newer},
      {"a pre-release of the running version", "0.1.18-rc.1", std::string(kNewBuild), build_comment("0.1.18-rc.1"),
       not_newer},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh fixture for each case, since the passing cases replace the AppImage.
    Published p;
    const auto updater = p.updater();
    const Release release{c.described, p.server.base() + std::string(kBuildPath),
                          p.key.sign_base64(c.build, false, c.comment)};
    const auto installed = updater.install(release, c.build);
    // A case without an error must install, and the AppImage must then hold exactly the signed
    // bytes.
    if (!c.error) {
      ASSERT_TRUE(installed.has_value()) << installed.error();
      EXPECT_EQ(swl_test::read(p.appimage), c.build);
      continue;
    }
    ASSERT_FALSE(installed.has_value());
    EXPECT_EQ(installed.error(), *c.error);
    p.expect_untouched();
  }
}

TEST(Updater, AFailedWriteOrRenameKeepsTheOldAppImageAndLeavesNoNewFile) {
  using swl_sync::IoError;
  // The real write and rename; each case replaces one of them and keeps the other.
  const auto system = stridewell_shell::detail::system_file_ops();
  struct Case {
    const char* what;
    stridewell_shell::detail::FileOps ops;
    std::string error;
  };
  const Case cases[] = {
      {"the disk fills up halfway",
       {[&system](int fd, std::string_view bytes) -> std::expected<void, IoError> {
          (void)system.write(fd, bytes.substr(0, bytes.size() / 2));
          return std::unexpected(IoError::from_errno(ENOSPC));
        },
        system.rename},
       "couldn't write the update: the disk is full"},
      {"the rename is refused",
       {system.write,
        [](const stdfs::path&, const stdfs::path&) -> std::expected<void, IoError> {
          // A rename across file systems is refused; the error text is built from the same IoError
          // message the updater includes.
          return std::unexpected(IoError::from_errno(EXDEV));
        }},
       "couldn't replace the AppImage: " + IoError::from_errno(EXDEV).message},
  };
  for (const auto& c : cases) {
    Published p;
    const auto updater = p.updater();
    const auto release = updater.check().value().value();
    // The detail entry point takes the file operations, so the failure happens at a chosen step.
    const auto installed = stridewell_shell::detail::install(updater, release, kNewBuild, c.ops);
    ASSERT_FALSE(installed.has_value()) << c.what;
    EXPECT_EQ(installed.error(), c.error) << c.what;
    p.expect_untouched();
  }
}

TEST(Updater, AnAppImagePathThatIsNoFileIsRefused) {
  Published p;
  const auto updater = p.updater();
  const auto release = updater.check().value().value();
  stdfs::create_directory(p.dir / "folder");
  // APPIMAGE names a directory, not a file.
  swl_test::ScopedEnv folder("APPIMAGE", (p.dir / "folder").string());
  const auto installed = updater.install(release, kNewBuild);
  ASSERT_FALSE(installed.has_value());
  EXPECT_EQ(installed.error(), "this copy doesn't run from an AppImage, so it can't update itself");
  // Nothing was written into that directory either.
  EXPECT_TRUE(stdfs::is_empty(p.dir / "folder"));
}

}  // namespace
