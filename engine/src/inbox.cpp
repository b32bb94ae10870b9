#include "swl_sync/inbox.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "swl_sync/fs.hpp"
#include "swl_sync/installs.hpp"
#include "swl_sync/text.hpp"

namespace swl_sync::inbox {

std::filesystem::path sync_folder(const std::filesystem::path& flavour_folder) {
  // Our own folder: always this exact spelling, never looked up.
  return installs::addons_folder(flavour_folder) / "Stridewell_Sync";
}

std::expected<bool, IoError> write(const std::filesystem::path& flavour_folder, std::string_view pc,
                                   const std::vector<Delivery>& deliveries) {
  const auto folder = sync_folder(flavour_folder);
  if (auto made = fs::create_dirs(folder); !made) return std::unexpected(made.error());
  auto installed = fs::read_file(installs::addon_toc(flavour_folder));
  if (!installed) return std::unexpected(installed.error());
  if (!text::utf8_valid(*installed)) {
    return std::unexpected(IoError{IoKind::Other, "the file isn't UTF-8 text"});
  }
  // The .toc goes first; when it fails, data.lua stays as it was.
  auto toc = replace_if_different(folder / "Stridewell_Sync.toc", toc_text(*installed));
  if (!toc) return std::unexpected(toc.error());
  auto data = replace_if_different(folder / "data.lua", data_lua(pc, deliveries));
  if (!data) return std::unexpected(data.error());
  return *toc || *data;
}

std::string toc_text(std::string_view installed_toc) {
  static constexpr std::string_view kKeyword = "## Interface:";
  std::string_view interface = "0";
  for (const std::string_view line : text::lines(installed_toc)) {
    if (line.starts_with(kKeyword)) {
      interface = text::trim(line.substr(kKeyword.size()));
      break;
    }
  }
  std::string out = "## Interface: ";
  out.append(interface);
  out +=
      "\n## Title: Stridewell Sync\n"
      "## Notes: Journeys from your other PCs, written by the Stridewell app\n"
      "data.lua\n";
  return out;
}

namespace {

// How many bytes each byte's escape adds: backslash, LF, CR and the double
// quote become two bytes, NUL four.
constexpr std::array<std::uint8_t, 256> kGrowth = [] {
  std::array<std::uint8_t, 256> growth{};
  growth['\\'] = 1;
  growth['\n'] = 1;
  growth['\r'] = 1;
  growth['"'] = 1;
  growth[0] = 3;
  return growth;
}();

// Appends `text` quoted to `out`. Journeys run to megabytes and saved
// variables are full of quotes, so the size is counted first and the bytes
// are then written straight into place.
void append_quoted(std::string& out, std::string_view text) {
  std::size_t growth = 0;
  for (const char c : text) growth += kGrowth[static_cast<unsigned char>(c)];
  const std::size_t at = out.size();
  out.resize(at + text.size() + growth + 2);
  char* p = out.data() + at;
  *p++ = '"';
  if (growth == 0) {
    std::memcpy(p, text.data(), text.size());
    p += text.size();
  } else {
    for (const char c : text) {
      if (kGrowth[static_cast<unsigned char>(c)] == 0) {
        *p++ = c;
        continue;
      }
      *p++ = '\\';
      switch (c) {
        case '\n': *p++ = 'n'; break;
        case '\r': *p++ = 'r'; break;
        // Always three digits, so a digit after the NUL cannot join the escape.
        case '\0': *p++ = '0'; *p++ = '0'; *p++ = '0'; break;
        default: *p++ = c; break;  // backslash and double quote
      }
    }
  }
  *p = '"';
}

// Whether the file holds exactly `bytes`; false when it cannot be read. It is
// compared piece by piece: data.lua can be tens of megabytes and is usually
// unchanged, so it is not read into memory whole.
bool holds_exactly(const std::filesystem::path& path, std::string_view bytes) {
  fs::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat info {};
  if (!fd || ::fstat(fd.get(), &info) != 0 || static_cast<std::uint64_t>(info.st_size) != bytes.size()) return false;
  char buf[65536];
  std::size_t at = 0;
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return at == bytes.size();
    const auto got = static_cast<std::size_t>(n);
    if (got > bytes.size() - at || std::memcmp(buf, bytes.data() + at, got) != 0) return false;
    at += got;
  }
}

}  // namespace

std::string lua_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  append_quoted(out, text);
  return out;
}

std::string data_lua(std::string_view pc, const std::vector<Delivery>& deliveries) {
  std::size_t size = 64 + pc.size();
  for (const Delivery& d : deliveries) size += 96 + d.key.size() + d.journey.size();
  std::string out;
  out.reserve(size);
  out += "StridewellSync = {\n    pc = ";
  append_quoted(out, pc);
  out += ",\n    chars = {\n";
  for (const Delivery& d : deliveries) {
    out += "        [";
    append_quoted(out, d.key);
    out += "] = { version = ";
    out += std::to_string(d.version);
    out += ", ";
    if (d.restore) {
      out += "restore = ";
      out += std::to_string(*d.restore);
      out += ", ";
    }
    out += "journey = ";
    append_quoted(out, d.journey);
    out += " },\n";
  }
  out += "    },\n}\n";
  return out;
}

std::expected<bool, IoError> replace_if_different(const std::filesystem::path& path, std::string_view bytes) {
  if (holds_exactly(path, bytes)) return false;
  if (auto replaced = fs::replace_via_tmp(path, bytes); !replaced) return std::unexpected(replaced.error());
  return true;
}

}  // namespace swl_sync::inbox
