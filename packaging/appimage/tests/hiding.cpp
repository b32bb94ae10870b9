/*
 * Hides files from a command by running it in a private mount namespace where each affected folder
 * is covered by a read-only overlay. In that overlay, a whiteout layer sits above the real folder.
 * The constructor writes the whiteouts into one layer per folder under a temporary folder and
 * records folder/layer pairs in mounts_. command turns the pairs into an unshare plus shell
 * invocation that mounts them, then execs the program. run executes that command and collects its
 * output.
 */
#include "hiding.hpp"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <stdexcept>

namespace fs = std::filesystem;

namespace appimage_test {

// Making character-device whiteouts and mounting overlays both need root; only the effective user
// id is checked.
bool Hiding::possible() { return geteuid() == 0; }

Hiding::Hiding(const std::vector<fs::path>& files) {
  // One layer per folder; the folder itself is resolved (the overlay covers
  // the real one, and /lib may lead into /usr/lib), the file's name is not.
  std::map<fs::path, fs::path> layers;
  for (const auto& file : files) {
    const fs::path folder = fs::canonical(file.parent_path());
    // Layers are numbered by how many folders came before. A second file in an already seen folder
    // finds the existing entry and only adds its whiteout to that layer.
    auto [it, added] = layers.emplace(folder, layers_ / ("layer" + std::to_string(layers.size())));
    if (added) fs::create_directories(it->second);
    const fs::path whiteout = it->second / file.filename();
    // A character device numbered 0:0 is how overlayfs marks a name as deleted in a layer above.
    if (mknod(whiteout.c_str(), S_IFCHR | 0600, makedev(0, 0)) != 0)
      throw std::runtime_error("cannot make the whiteout " + whiteout.string() + ": " + std::strerror(errno));
  }
  for (const auto& [folder, layer] : layers) {
    mounts_.push_back(folder.string());
    mounts_.push_back(layer.string());
  }
}

std::vector<std::string> Hiding::command(const std::vector<std::string>& argv) const {
  // The pairs are read until "--". lowerdir lists the whiteout layer first, which overlayfs takes
  // as the upper one, over the folder itself, mounted onto that same folder. exec keeps the
  // program in this process, so its exit status is the command's.
  constexpr const char* kScript = R"(
while [ "$1" != -- ]; do
  mount -t overlay overlay -o "ro,lowerdir=$2:$1" "$1" || { echo "cannot hide files in $1" >&2; exit 125; }
  shift 2
done
shift
exec "$@"
)";
  // The "sh" after the script becomes $0, so the pairs start at $1; private propagation keeps the
  // overlays from reaching the caller's mount namespace.
  std::vector<std::string> command = {"unshare", "--mount", "--propagation", "private", "sh", "-c", kScript, "sh"};
  command.insert(command.end(), mounts_.begin(), mounts_.end());
  command.push_back("--");
  command.insert(command.end(), argv.begin(), argv.end());
  return command;
}

swl_test::Finished Hiding::run(const std::vector<std::string>& argv, const fs::path& cwd) const {
  return swl_test::run_collecting(command(argv), cwd);
}

// Returns the first folder's path holding the soname, links unresolved. It throws when no folder
// has it, so a test never hides a file that is not there.
fs::path system_library(const std::string& soname) {
  for (const char* folder : {"/usr/lib/x86_64-linux-gnu", "/lib/x86_64-linux-gnu", "/usr/lib64", "/usr/lib"}) {
    const fs::path path = fs::path(folder) / soname;
    if (fs::exists(path)) return path;
  }
  throw std::runtime_error("this machine has no " + soname);
}

}  // namespace appimage_test
