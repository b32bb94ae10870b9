/*
 * Reads a 64-bit ELF file's section headers straight from its bytes to collect its DT_NEEDED
 * sonames, its run path and the symbol versions it requires, then walks an AppDir and turns those
 * needs into fault lines. appdir_faults calls read_elf_needs for each real file and skips anything
 * that is not a 64-bit ELF. Each needed soname is checked against the glob patterns from
 * system_library_patterns, then the AppDir's usr/lib, then the file's run path. Each required
 * version is checked against kNewest. Every fixed-size read of the file goes through `at`, so a
 * truncated or damaged file yields nullopt or ends a loop early.
 */
#include "appdir_check.hpp"

#include <elf.h>
#include <fnmatch.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include "process.hpp"
#include "temp_dir.hpp"

namespace fs = std::filesystem;

namespace appimage_test {
namespace {

// The newest symbol versions the AppImage may need: what Ubuntu 22.04, the
// oldest system it is made for, has (glibc 2.35, GCC 12's C++ runtime).
struct Newest {
  const char* prefix;
  const char* version;
};
// Only these four prefixes are judged; a version with any other prefix passes as old enough.
constexpr Newest kNewest[] = {
    {"GLIBC_", "2.35"}, {"GLIBCXX_", "3.4.30"}, {"CXXABI_", "1.3.13"}, {"GCC_", "12.0.0"}};

// Copies a T out with memcpy, so unaligned offsets are fine. The bound is written as a subtraction
// so a huge offset from a damaged header cannot overflow: offset 100 in a 120-byte file leaves 20
// bytes, too few for a 64-byte Elf64_Ehdr, so the result is nullopt.
template <typename T>
std::optional<T> at(const std::string& bytes, uint64_t offset) {
  if (offset > bytes.size() || bytes.size() - offset < sizeof(T)) return std::nullopt;
  T value;
  std::memcpy(&value, bytes.data() + offset, sizeof value);
  return value;
}

// The NUL-terminated text at `offset` of the string table `table`.
std::string text(const std::string& bytes, const Elf64_Shdr& table, uint64_t offset) {
  // An index outside the table or the file gives an empty string, and a text with no terminator
  // runs to the end of the file.
  const uint64_t start = table.sh_offset + offset;
  if (offset >= table.sh_size || start >= bytes.size()) return {};
  const auto end = bytes.find('\0', start);
  return bytes.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// std::getline drops a trailing empty piece but keeps inner ones: "a:b:" gives {"a","b"}, "a::b"
// gives {"a","","b"}, so a newline after the last printed pattern adds no empty pattern.
std::vector<std::string> split(const std::string& s, char at) {
  std::vector<std::string> parts;
  std::istringstream in(s);
  for (std::string part; std::getline(in, part, at);) parts.push_back(part);
  return parts;
}

// std::stoi throws on a part that does not start with a number, so only text beginning with a
// digit may be passed in; "3.4.30" gives {3,4,30}.
std::vector<int> numbers(const std::string& dotted) {
  std::vector<int> parts;
  for (const auto& part : split(dotted, '.')) parts.push_back(std::stoi(part));
  return parts;
}

// The newest version of its kind when `version` is newer than that
// ("GLIBC_2.36"), or the private glibc version, which ties a file to one build
// of glibc; nullopt when the oldest system has it ("GLIBC_2.2.5").
std::optional<std::string> too_new(const std::string& version) {
  // The private version is never acceptable, so it is reported with "none" as the newest allowed.
  if (version == "GLIBC_PRIVATE") return "none";
  for (const auto& newest : kNewest) {
    if (!version.starts_with(newest.prefix)) continue;
    const std::string rest = version.substr(std::strlen(newest.prefix));
    // A name that shares the prefix but has no number after it is not judged, which also keeps
    // std::stoi from throwing.
    if (rest.empty() || !std::isdigit(static_cast<unsigned char>(rest[0]))) return std::nullopt;
    // Vectors compare element by element, so components compare as numbers rather than text:
    // {2,36} > {2,35} is a fault, {3,4,29} < {3,4,30} is not, and 2.4 counts as older than 2.35.
    if (numbers(rest) > numbers(newest.version)) return std::string(newest.prefix) + newest.version;
  }
  return std::nullopt;
}

// fnmatch with no flags, so a pattern such as libz.so.* matches libz.so.1.
bool is_system(const std::string& soname, const std::vector<std::string>& system) {
  return std::any_of(system.begin(), system.end(),
                     [&](const std::string& pattern) { return fnmatch(pattern.c_str(), soname.c_str(), 0) == 0; });
}

// The folder a run-path entry names for a file in `origin`.
fs::path run_path_folder(std::string entry, const fs::path& origin) {
  // The origin token is replaced only at the start of an entry. weakly_canonical then folds the
  // "..", so $ORIGIN/../lib from usr/bin resolves to usr/lib and can be compared with the
  // canonical `lib`.
  for (const std::string token : {"${ORIGIN}", "$ORIGIN"}) {
    if (entry.starts_with(token)) entry = origin.string() + entry.substr(token.size());
  }
  return fs::weakly_canonical(entry);
}

}  // namespace

// A file that cannot be read, is not ELF or is 32-bit gives nullopt. So does any section header
// lying outside the file, even after the identity check has passed.
std::optional<ElfNeeds> read_elf_needs(const fs::path& file) {
  const auto read = swl_test::read(file);
  if (!read) return std::nullopt;
  const std::string& bytes = *read;
  const auto header = at<Elf64_Ehdr>(bytes, 0);
  if (!header || std::memcmp(header->e_ident, ELFMAG, SELFMAG) != 0 || header->e_ident[EI_CLASS] != ELFCLASS64)
    return std::nullopt;
  std::vector<Elf64_Shdr> sections;
  for (unsigned i = 0; i < header->e_shnum; ++i) {
    const auto section = at<Elf64_Shdr>(bytes, header->e_shoff + uint64_t{i} * header->e_shentsize);
    if (!section) return std::nullopt;
    sections.push_back(*section);
  }
  // sh_link names the string table that a dynamic or version-needs section draws its names from; a
  // link out of range makes the section skipped.
  const auto linked_table = [&](const Elf64_Shdr& s) -> std::optional<Elf64_Shdr> {
    if (s.sh_link >= sections.size()) return std::nullopt;
    return sections[s.sh_link];
  };

  ElfNeeds needs;
  for (const auto& section : sections) {
    const auto strings = linked_table(section);
    if (!strings) continue;
    // Entries are scanned until DT_NULL or the section end; a file with both DT_RUNPATH and
    // DT_RPATH keeps whichever comes last.
    if (section.sh_type == SHT_DYNAMIC) {
      for (uint64_t off = 0; off + sizeof(Elf64_Dyn) <= section.sh_size; off += sizeof(Elf64_Dyn)) {
        const auto entry = at<Elf64_Dyn>(bytes, section.sh_offset + off);
        if (!entry || entry->d_tag == DT_NULL) break;
        if (entry->d_tag == DT_NEEDED) needs.needed.push_back(text(bytes, *strings, entry->d_un.d_val));
        if (entry->d_tag == DT_RUNPATH || entry->d_tag == DT_RPATH)
          needs.run_path = split(text(bytes, *strings, entry->d_un.d_val), ':');
      }
    } else if (section.sh_type == SHT_GNU_verneed) {
      // Version-needs records form a chain: sh_info counts the records, and vn_aux, vn_next and
      // vna_next are byte offsets from the current record. Each of a record's vn_cnt aux entries
      // names one version required from the file vn_file.
      uint64_t need_at = section.sh_offset;
      for (unsigned n = 0; n < section.sh_info; ++n) {
        const auto need = at<Elf64_Verneed>(bytes, need_at);
        if (!need) break;
        const std::string from = text(bytes, *strings, need->vn_file);
        uint64_t aux_at = need_at + need->vn_aux;
        for (unsigned a = 0; a < need->vn_cnt; ++a) {
          const auto aux = at<Elf64_Vernaux>(bytes, aux_at);
          if (!aux) break;
          needs.versions.push_back({from, text(bytes, *strings, aux->vna_name)});
          aux_at += aux->vna_next;
        }
        need_at += need->vn_next;
      }
    }
  }
  return needs;
}

// One pattern per printed line. A failing run or empty output throws, because checking against an
// empty list would report every library that is not carried.
std::vector<std::string> system_library_patterns() {
  const auto printed = swl_test::run_collecting({"bash", SWL_MAKE_APPIMAGE, "--print-system-libraries"});
  if (printed.status != 0 || printed.out.empty()) throw std::runtime_error("make_appimage.sh printed no list");
  return split(printed.out, '\n');
}

std::vector<std::string> appdir_faults(const fs::path& appdir, const std::vector<std::string>& system) {
  // Canonical so that it compares equal to run-path folders resolved by run_path_folder.
  const fs::path lib = fs::weakly_canonical(appdir / "usr/lib");
  std::vector<std::string> faults;
  for (const auto& entry : fs::recursive_directory_iterator(appdir)) {
    // is_regular_file follows links, so is_symlink is needed to skip links to real files; each
    // library is read once, through its real file.
    if (!entry.is_regular_file() || entry.is_symlink()) continue;
    const auto needs = read_elf_needs(entry.path());
    if (!needs) continue;
    const std::string name = fs::relative(entry.path(), appdir).string();
    // Only files directly in usr/lib are matched against the system patterns, by the path as found
    // under `appdir`, not resolved.
    if (entry.path().parent_path() == appdir / "usr/lib" && is_system(entry.path().filename(), system))
      faults.push_back(name + ": is the system's to provide, yet the AppDir carries it");
    for (const auto& soname : needs->needed) {
      if (is_system(soname, system)) continue;
      // Carried means a real file named exactly by the soname in usr/lib. A missing one is
      // reported once, and its run path is not checked.
      if (!fs::is_regular_file(lib / soname)) {
        faults.push_back(name + ": needs " + soname + ", which is neither carried in usr/lib nor the system's");
        continue;
      }
      // origin is the folder holding the file itself, so $ORIGIN/../lib from usr/bin and a plain
      // $ORIGIN from usr/lib both reach `lib`.
      const fs::path origin = fs::weakly_canonical(entry.path().parent_path());
      const bool reached = std::any_of(needs->run_path.begin(), needs->run_path.end(),
                                       [&](const std::string& e) { return run_path_folder(e, origin) == lib; });
      if (!reached) faults.push_back(name + ": needs the carried " + soname + ", but its run path does not lead to usr/lib");
    }
    for (const auto& version : needs->versions) {
      if (const auto newest = too_new(version.name))
        faults.push_back(name + ": needs " + version.name + " of " + version.file +
                         ", newer than Ubuntu 22.04 has (" + *newest + ")");
    }
  }
  // Sorted so the list does not depend on the order in which the folder walk meets the files.
  std::sort(faults.begin(), faults.end());
  return faults;
}

}  // namespace appimage_test
