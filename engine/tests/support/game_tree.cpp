/*
 * Builds fixture game installs on disk below one install folder. Folders are created with
 * create_directories, and files are written through `write` from temp_dir.hpp. The free functions
 * build the Wine side: the prefix layout, the default install path inside it, and a Battle.net
 * product.db holding given Windows paths.
 */
#include "game_tree.hpp"

#include "temp_dir.hpp"

namespace swl_test {

GameTree::GameTree(std::filesystem::path install) : install_(std::move(install)) {
  std::filesystem::create_directories(install_);
}

// create_directories does nothing when the folder exists, so calling this again for the same
// flavour is harmless and returns the same path.
std::filesystem::path GameTree::flavour(std::string_view name) const {
  const auto dir = install_ / std::string(name);
  std::filesystem::create_directories(dir);
  return dir;
}

// Goes through `flavour`, so the flavour folder exists before the .toc is written below it.
std::filesystem::path GameTree::with_addon(std::string_view flavour_name, std::string_view version,
                                           std::string_view interface) const {
  const auto dir = flavour(flavour_name);
  write(dir / "Interface" / "AddOns" / "Stridewell" / "Stridewell.toc", addon_toc_text(version, interface));
  return dir;
}

std::filesystem::path GameTree::saved_file(std::string_view flavour_name, std::string_view account,
                                           std::string_view realm, std::string_view character,
                                           std::string_view content) const {
  const auto file = install_ / std::string(flavour_name) / "WTF" / "Account" / std::string(account) /
                    std::string(realm) / std::string(character) / "SavedVariables" / "Stridewell.lua";
  write(file, content);
  return file;
}

void GameTree::build_info(const std::vector<std::pair<std::string, std::string>>& rows) const {
  // The header's typed cells name five columns; each row fixes branch, active flag and build key,
  // and only version and product vary. Each call replaces the whole file.
  std::string out = "Branch!STRING:0|Active!DEC:1|Build Key!HEX:16|Version!STRING:0|Product!STRING:0\n";
  for (const auto& [product, version] : rows) {
    out += "eu|1|0123456789abcdef|" + version + "|" + product + "\n";
  }
  write(install_ / ".build.info", out);
}

void GameTree::flavor_info(std::string_view flavour_name, std::string_view product) const {
  write(flavour(flavour_name) / ".flavor.info", "Product Flavor!STRING:0\n" + std::string(product) + "\n");
}

// For example ("1.2.0", "110002") gives "## Interface: 110002", "## Title: Stridewell", "##
// Version: 1.2.0", a blank line, then "Stridewell.lua".
std::string addon_toc_text(std::string_view version, std::string_view interface) {
  return "## Interface: " + std::string(interface) + "\n## Title: Stridewell\n## Version: " + std::string(version) +
         "\n\nStridewell.lua\n";
}

std::filesystem::path wine_prefix(const std::filesystem::path& prefix) {
  std::filesystem::create_directories(prefix / "drive_c");
  std::filesystem::create_directories(prefix / "dosdevices");
  // The check lets a second call on the same prefix pass; creating the link over an existing entry
  // would throw.
  if (!std::filesystem::is_symlink(prefix / "dosdevices" / "c:")) {
    // The target is relative, resolved from dosdevices, so the link keeps working wherever the
    // prefix lies.
    std::filesystem::create_directory_symlink("../drive_c", prefix / "dosdevices" / "c:");
  }
  return prefix;
}

std::filesystem::path default_wine_install(const std::filesystem::path& prefix) {
  return prefix / "drive_c" / "Program Files (x86)" / "World of Warcraft";
}

void product_db(const std::filesystem::path& prefix, const std::vector<std::string>& windows_paths) {
  using namespace std::string_literals;
  // The `s` suffix makes std::string literals, so embedded zero bytes such as the one in
  // "\x00\x01" are kept rather than ending the literal.
  std::string bytes = "\x0a\x0f"s + "wow" + "\x12\x2a"s;
  for (const auto& p : windows_paths) {
    // Each path is preceded by its size written as a single byte.
    bytes += "\x0a"s + static_cast<char>(p.size()) + p + "\x12\x04" + "enUS" + "\x00\x01"s;
  }
  write(prefix / "drive_c" / "ProgramData" / "Battle.net" / "Agent" / "product.db", bytes);
}

}  // namespace swl_test
