#pragma once
// Where the game lives on this PC and what of the addon is there: install
// folders, their flavour folders (one per game edition, named like
// "_retail_"), the per-character saved files, and the addon's files inside a
// flavour folder.
//
// Every call reads the disk afresh, keeps no state, writes nothing and never
// fails: a folder that can't be listed has no entries, a file that can't be
// read (or, for text, isn't UTF-8) is absent. Orders are part of the promise,
// so two scans of an unchanged disk compare equal.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace swl_sync::installs {

// A flavour folder of an install in which the addon's .toc file exists.
struct GameFolder {
  // The install joined with the folder's name exactly as listed (raw bytes).
  std::filesystem::path path;
  // The folder's name decoded as UTF-8, invalid sequences shown as U+FFFD;
  // for display and matching only, never to rebuild `path`.
  std::string name;

  // Paths compare by components: "/g/_retail_/" equals "/g//_retail_".
  friend bool operator==(const GameFolder& a, const GameFolder& b);
};

// (major, minor) of the game version built for a flavour.
using GameVersion = std::pair<std::uint32_t, std::uint32_t>;

// A flavour folder of an install, whether or not the addon is there.
struct GameDir {
  std::filesystem::path path;
  std::string name;
  // From the install's .build.info; absent when the install doesn't tell it.
  std::optional<GameVersion> version;

  friend bool operator==(const GameDir& a, const GameDir& b);
};

// One character's saved file of the addon.
struct SavedFile {
  std::string folder;  // the `name` of its GameFolder
  std::filesystem::path path;

  friend bool operator==(const SavedFile& a, const SavedFile& b);
};

// Install folders: the installs inside the home directory's Wine prefixes,
// then the picked folders; only existing directories, each canonical where
// possible, a later repeat dropped. The home directory is $HOME, else the
// password database's entry for this user.
std::vector<std::filesystem::path> find_installs(const std::vector<std::filesystem::path>& picked);
// The same with the home directory given; nullopt means it isn't known, and
// then only the picked folders count.
std::vector<std::filesystem::path> find_installs(const std::vector<std::filesystem::path>& picked,
                                                 const std::optional<std::filesystem::path>& home);

// Flavour folders of `install` that hold the addon's .toc, sorted by name.
std::vector<GameFolder> game_folders(const std::filesystem::path& install);

// Every flavour folder of `install` with its game version, sorted by name.
std::vector<GameDir> game_dirs(const std::filesystem::path& install);

// Saved files WTF/Account/<account>/<realm>/<character>/SavedVariables/Stridewell.lua
// of a flavour folder, sorted by path (account, then realm, then character).
std::vector<SavedFile> saved_files(const GameFolder& folder);

// <flavour>/Interface/AddOns, each step looked up ignoring ASCII case.
std::filesystem::path addons_folder(const std::filesystem::path& flavour);

// <flavour>/Interface/AddOns/Stridewell/Stridewell.toc, each step looked up
// ignoring ASCII case.
std::filesystem::path addon_toc(const std::filesystem::path& flavour);

// The installed addon's version: the rest of the .toc's first "## Version:"
// line, trimmed; absent when there is no such line, or the rest is empty or
// begins with "@" (a placeholder such as "@project-version@" left unfilled).
std::optional<std::string> addon_version(const std::filesystem::path& flavour);

// `dir` joined with the first entry (in listing order) whose name equals
// `name` ignoring ASCII case, with the entry's own spelling; `dir`/`name` as
// asked when none matches. child("/g", "interface") may give "/g/Interface".
std::filesystem::path child(const std::filesystem::path& dir, std::string_view name);

// The subfolders of `dir` (symbolic links followed), in listing order.
std::vector<std::filesystem::path> dirs_in(const std::filesystem::path& dir);

// (product, version) rows of a .build.info text, whose first non-blank line
// is a "|"-separated header such as "Branch!STRING:0|Version!STRING:0|Product!STRING:0".
std::vector<std::pair<std::string, std::string>> build_versions(std::string_view text);

// The product code of a .flavor.info text: its second non-blank line, trimmed.
std::optional<std::string> flavor(std::string_view text);

// Windows path texts (such as "C:\Program Files (x86)\World of Warcraft")
// found in the bytes of Battle.net's product.db, in order, without repeats.
std::vector<std::string> installs_in_product_db(std::string_view bytes);

}  // namespace swl_sync::installs
