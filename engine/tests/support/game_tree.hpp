#pragma once
// Fixture game trees on disk, for every test that needs installs, flavour
// folders, the addon or saved files (discovery, the sync pass, the watch loop,
// the addon installer). Everything is created below the given folder, usually
// a TempDir; failures throw, which fails the test that built the tree.

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace swl_test {

// One game install: a folder holding flavour folders such as "_retail_".
class GameTree {
 public:
  // Creates the install folder (and its parents) when missing.
  explicit GameTree(std::filesystem::path install);

  const std::filesystem::path& path() const { return install_; }

  // Creates the flavour folder without the addon; returns its path.
  std::filesystem::path flavour(std::string_view name) const;

  // Installs the addon's Interface/AddOns/Stridewell/Stridewell.toc in the
  // flavour folder (created when missing); returns the flavour folder's path.
  std::filesystem::path with_addon(std::string_view flavour, std::string_view version = "1.0.0",
                                   std::string_view interface = "110002") const;

  // Writes WTF/Account/<account>/<realm>/<character>/SavedVariables/Stridewell.lua
  // in the flavour folder; returns the file's path.
  std::filesystem::path saved_file(std::string_view flavour, std::string_view account, std::string_view realm,
                                   std::string_view character, std::string_view content = "StridewellDB = {}\n") const;

  // Writes the install's .build.info with one row per (product, version), in
  // the launcher's layout (typed header cells, more columns than those two).
  void build_info(const std::vector<std::pair<std::string, std::string>>& rows) const;

  // Writes the flavour folder's .flavor.info naming `product` (e.g. "wow_classic_era").
  void flavor_info(std::string_view flavour, std::string_view product) const;

 private:
  std::filesystem::path install_;
};

// The text of an addon .toc with the given version and interface lines.
std::string addon_toc_text(std::string_view version, std::string_view interface = "110002");

// Makes `prefix` a Wine prefix: a drive_c folder and the drive link
// dosdevices/c: pointing at it, as Wine creates them. Returns `prefix`.
std::filesystem::path wine_prefix(const std::filesystem::path& prefix);

// The default install folder inside a Wine prefix.
std::filesystem::path default_wine_install(const std::filesystem::path& prefix);

// Writes the prefix's Battle.net product.db holding the given Windows paths,
// each inside a record of binary bytes as the launcher stores them.
void product_db(const std::filesystem::path& prefix, const std::vector<std::string>& windows_paths);

}  // namespace swl_test
