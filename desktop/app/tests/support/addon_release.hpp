#pragma once
// Addon releases at the fake download server, for the end-to-end tests: the
// archive of a version with its signature by the build's throw-away key
// (whose public half the program trusts), served with the release
// description the program reads.

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "fake_server_process.hpp"
#include "game_tree.hpp"
#include "minisign_tool.hpp"
#include "zip_maker.hpp"

namespace app_test {

// The files of an addon release, by their path below the addon's folder.
inline std::vector<std::pair<std::string, std::string>> addon_files(const std::string& version) {
  return {{"Stridewell.toc", swl_test::addon_toc_text(version)},
          {"Stridewell.lua", "-- Stridewell " + version + "\n"},
          {"Locales/enUS.lua", "-- words of " + version + "\n"}};
}

// The archive of `addon_files(version)`, every entry below "Stridewell/".
inline std::string addon_zip(const std::string& version) {
  std::vector<swl_test::ZipEntry> entries;
  for (const auto& [name, text] : addon_files(version)) entries.push_back({"Stridewell/" + name, text});
  return swl_test::make_zip(entries);
}

// Publishes the release `version` for game interface 110002 at `server`
// (/addon/latest.json and the archive it names), signed with the key pair in
// `key_dir` (update.pub, update.key); `tampered` serves the archive with one
// byte changed after signing. Answers the description's text.
inline std::string publish_addon(swl_test::FakeServerProcess& server, const std::filesystem::path& key_dir,
                                 const std::string& version, bool tampered = false) {
  std::string zip = addon_zip(version);
  const swl_test::MinisignKey key(key_dir / "update.pub", key_dir / "update.key");
  const std::string signature = key.sign_base64(zip);
  if (tampered) zip[zip.find("-- Stridewell")] = '+';
  const std::string archive = "/addon/Stridewell-" + version + ".zip";
  const std::string latest = nlohmann::json({{"version", version},
                                             {"interface", 110002},
                                             {"zip", server.base() + archive},
                                             {"signature", signature}})
                                 .dump();
  server.call({{"cmd", "script"},
               {"method", "GET"},
               {"path", archive},
               {"reply", {{"body_base64", swl_test::base64(zip)}, {"content_type", "application/zip"}}}});
  server.call({{"cmd", "script"}, {"method", "GET"}, {"path", "/addon/latest.json"}, {"reply", {{"body", latest}}}});
  return latest;
}

}  // namespace app_test
