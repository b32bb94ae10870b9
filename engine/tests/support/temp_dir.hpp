#pragma once
// Test fixtures shared by every engine test: a temporary folder removed at the
// end, an environment variable set for one scope, small file helpers.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace swl_test {

class TempDir {
 public:
  TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& rel) const { return path_ / rel; }

 private:
  std::filesystem::path path_;
};

// Sets (or unsets, with nullopt) an environment variable until the end of the scope.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv();

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// The folder that holds `program`, as the folder of an AppImage that runs
// it: with an AppRun, made when missing and left there (test programs of one
// folder run side by side and each relies on it).
std::filesystem::path appimage_folder_of(const std::filesystem::path& program);

// This process as one started from the AppImage file `image`, for the scope:
// `APPIMAGE` names the file and `APPDIR` is the folder that holds this test
// program (appimage_folder_of), so the executable lies inside it as a
// mounted AppImage's does. (The file must exist for the program to take it
// for its AppImage.)
class AsAppImage {
 public:
  explicit AsAppImage(const std::filesystem::path& image);

 private:
  ScopedEnv image_;
  ScopedEnv folder_;
};

// Writes `bytes` to `path`, creating the parent folders.
void write(const std::filesystem::path& path, std::string_view bytes);
// The file's bytes, or nullopt when it cannot be read.
std::optional<std::string> read(const std::filesystem::path& path);
// The file's bytes, for files the test cannot do without: one that cannot be
// read ends the test with an exception rather than reading as empty.
std::string slurp(const std::filesystem::path& path);

}  // namespace swl_test
