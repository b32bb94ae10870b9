#pragma once
// The check that an AppDir starts on systems other than the one it was packed
// on: read from its ELF files as the dynamic loader would read them.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace appimage_test {

// What a 64-bit ELF file asks of the loader.
struct ElfNeeds {
  std::vector<std::string> needed;    // DT_NEEDED sonames, in order
  std::vector<std::string> run_path;  // DT_RUNPATH (or DT_RPATH) split at ':'
  struct Version {
    std::string file;  // the soname that must define it, "libc.so.6"
    std::string name;  // "GLIBC_2.34"
  };
  std::vector<Version> versions;  // every symbol version it needs
};

// The needs of `file`, or nullopt when it is not a 64-bit ELF file.
std::optional<ElfNeeds> read_elf_needs(const std::filesystem::path& file);

// The sonames the packing step leaves to the system, as the glob patterns it
// prints with --print-system-libraries.
std::vector<std::string> system_library_patterns();

// Every fault of the AppDir, one line each, empty when it has none: an ELF
// file needs a library that the AppDir does not carry in usr/lib and that is
// not the system's; needs a carried library that its own run path does not
// lead to; needs a symbol version newer than Ubuntu 22.04's glibc (2.35) or
// C++ runtime (GCC 12's) has, or glibc's private one; or usr/lib carries one
// of the system's libraries.
std::vector<std::string> appdir_faults(const std::filesystem::path& appdir, const std::vector<std::string>& system);

}  // namespace appimage_test
