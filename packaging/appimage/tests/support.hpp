#pragma once
// Small helpers shared by the AppImage tests.

#include <elf.h>
#include <sys/wait.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "process.hpp"

namespace appimage_test {

// The program ended by itself with `code` (not by a signal).
inline bool exited_with(const swl_test::Finished& f, int code) {
  return f.status != -1 && WIFEXITED(f.status) && WEXITSTATUS(f.status) == code;
}

// A section of a 64-bit ELF file held in `elf`, as its header describes it.
inline std::optional<Elf64_Shdr> elf_section(std::string_view elf, std::string_view name) {
  Elf64_Ehdr header;
  if (elf.size() < sizeof header) return std::nullopt;
  std::memcpy(&header, elf.data(), sizeof header);
  if (header.e_shoff + std::uint64_t{header.e_shnum} * sizeof(Elf64_Shdr) > elf.size()) return std::nullopt;
  const auto at = [&](std::size_t i) {
    Elf64_Shdr s;
    std::memcpy(&s, elf.data() + header.e_shoff + i * sizeof s, sizeof s);
    return s;
  };
  const Elf64_Shdr names = at(header.e_shstrndx);
  for (std::size_t i = 0; i < header.e_shnum; ++i) {
    const Elf64_Shdr s = at(i);
    if (names.sh_offset + s.sh_name < elf.size() && elf.data() + names.sh_offset + s.sh_name == name) return s;
  }
  return std::nullopt;
}

}  // namespace appimage_test
