/*
 * Gives tests scoped state that undoes itself. TempDir makes a fresh folder under the system temp
 * directory and removes it with everything in it on destruction. ScopedEnv saves a variable's old
 * value and restores it at the end of the scope. AsAppImage pairs two ScopedEnv for APPIMAGE and
 * APPDIR. The file helpers write whole files and read them back: read answers nullopt on failure,
 * slurp throws.
 */
#include "temp_dir.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace swl_test {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "swl-test-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place and creates the folder with mode 0700, so the pattern
  // string becomes the folder's path.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing; a folder that cannot be removed is
  // left behind.
  std::filesystem::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // An unset variable leaves old_ empty, so the destructor unsets it rather than setting it to an
  // empty value.
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    ::setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

std::filesystem::path appimage_folder_of(const std::filesystem::path& program) {
  const auto folder = std::filesystem::canonical(program).parent_path();
  // There is no O_TRUNC, so an AppRun made by another test program keeps its content. canonical
  // resolves /proc/self/exe to the real file first.
  const int fd = ::open((folder / "AppRun").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0755);
  if (fd < 0) throw std::runtime_error("cannot make " + (folder / "AppRun").string());
  ::close(fd);
  return folder;
}

AsAppImage::AsAppImage(const std::filesystem::path& image)
    : image_("APPIMAGE", image.string()), folder_("APPDIR", appimage_folder_of("/proc/self/exe").string()) {}

void write(const std::filesystem::path& path, std::string_view bytes) {
  // A bare file name has no parent, and create_directories is skipped for it.
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::optional<std::string> read(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string slurp(const std::filesystem::path& path) {
  auto bytes = read(path);
  if (!bytes) throw std::runtime_error("cannot read " + path.string());
  return *bytes;
}

}  // namespace swl_test
