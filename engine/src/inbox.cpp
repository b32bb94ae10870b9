#include "swl_sync/inbox.hpp"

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

std::string lua_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (const char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '"': out += "\\\""; break;
      // Always three digits, so a digit after the NUL cannot join the escape.
      case '\0': out += "\\000"; break;
      default: out += c; break;
    }
  }
  out += '"';
  return out;
}

std::string data_lua(std::string_view pc, const std::vector<Delivery>& deliveries) {
  std::string out = "StridewellSync = {\n    pc = " + lua_quote(pc) + ",\n    chars = {\n";
  for (const Delivery& d : deliveries) {
    out += "        [" + lua_quote(d.key) + "] = { version = " + std::to_string(d.version) + ", ";
    if (d.restore) out += "restore = " + std::to_string(*d.restore) + ", ";
    out += "journey = " + lua_quote(d.journey) + " },\n";
  }
  out += "    },\n}\n";
  return out;
}

std::expected<bool, IoError> replace_if_different(const std::filesystem::path& path, std::string_view bytes) {
  if (auto current = fs::read_file(path); current && *current == bytes) return false;
  if (auto replaced = fs::replace_via_tmp(path, bytes); !replaced) return std::unexpected(replaced.error());
  return true;
}

}  // namespace swl_sync::inbox
