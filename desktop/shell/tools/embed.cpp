// Build-time generator of the compiled-in page and icon.
//
//   swl_embed assets <page folder> <out.cpp> <qualified function name>
//     Every file of the built page becomes one entry keyed by "/" and its
//     path, stored as a Brotli stream; script files add the hash of their
//     bytes, and page documents the hashes of their inline scripts, in the
//     content-security-policy form "'sha256-<Base64>'".
//
//   swl_embed icon <picture.png> <out.cpp> <qualified function name>
//     The picture's pixels as 8-bit RGBA rows from the top.
//

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <brotli/encode.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include "swl_sync/text.hpp"

namespace {

namespace fs = std::filesystem;

struct Failure {
  std::string message;
};

std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Failure{"cannot read " + path.string()};
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Written beside the target and renamed onto it, so a failed run leaves no
// half-written source behind for the next build to compile.
void write_output(const fs::path& path, const std::string& text) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  const fs::path tmp = path.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) throw Failure{"cannot write " + tmp.string()};
  }
  fs::rename(tmp, path, ec);
  if (ec) throw Failure{"cannot write " + path.string() + ": " + ec.message()};
}

std::string hash_source(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  unsigned char b64[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1];
  const int n = EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<const char*>(b64), static_cast<size_t>(n)) + "'";
}

std::string brotli(std::string_view plain, BrotliEncoderMode mode) {
  size_t size = BrotliEncoderMaxCompressedSize(plain.size());
  if (size == 0) size = plain.size() + 1024;
  std::string out(size, '\0');
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, mode, plain.size(),
                             reinterpret_cast<const uint8_t*>(plain.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data())))
    throw Failure{"Brotli compression failed"};
  out.resize(size);
  return out;
}

BrotliEncoderMode mode_for(std::string_view key) {
  const std::string k = swl_sync::text::ascii_lower(key);
  if (k.ends_with(".woff2") || k.ends_with(".woff")) return BROTLI_MODE_FONT;
  for (const auto ext : {".html", ".js", ".mjs", ".css", ".svg", ".json", ".txt"})
    if (k.ends_with(ext)) return BROTLI_MODE_TEXT;
  return BROTLI_MODE_GENERIC;
}

// The HTML parser turns CR LF and a lone CR into LF before a script's text
// exists, and the policy's hash is taken over that text.
std::string parsed_newlines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r') {
      out += text[i];
      continue;
    }
    out += '\n';
    if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
  }
  return out;
}

// The texts of the inline scripts of an HTML document: every <script> element
// without a src attribute, its text as the page's parser reads it (comments
// skipped).
std::vector<std::string> inline_scripts(std::string_view html) {
  std::vector<std::string> scripts;
  const std::string low = swl_sync::text::ascii_lower(html);
  size_t pos = 0;
  while (pos < low.size()) {
    const size_t comment = low.find("<!--", pos);
    const size_t tag = low.find("<script", pos);
    if (tag == std::string::npos) break;
    if (comment != std::string::npos && comment < tag) {
      const size_t end = low.find("-->", comment + 4);
      if (end == std::string::npos) break;
      pos = end + 3;
      continue;
    }
    const size_t after_name = tag + 7;
    if (after_name < low.size() && std::string_view(" \t\r\n\f/>").find(low[after_name]) == std::string_view::npos) {
      pos = after_name;  // <scripts…> or similar: another element
      continue;
    }
    // Find the end of the start tag, skipping quoted attribute values.
    size_t i = after_name;
    char quote = 0;
    bool has_src = false;
    for (; i < low.size(); ++i) {
      const char c = low[i];
      if (quote != 0) {
        if (c == quote) quote = 0;
        continue;
      }
      if (c == '"' || c == '\'') {
        quote = c;
        continue;
      }
      if (c == '>') break;
      // An attribute named exactly "src".
      if (low.compare(i, 3, "src") == 0 && std::string_view(" \t\r\n\f/").find(low[i - 1]) != std::string_view::npos) {
        const char next = i + 3 < low.size() ? low[i + 3] : '>';
        if (std::string_view(" \t\r\n\f=/>").find(next) != std::string_view::npos) has_src = true;
      }
    }
    if (i >= low.size()) break;
    const size_t body = i + 1;
    const size_t close = low.find("</script", body);
    if (close == std::string::npos) throw Failure{"unterminated <script> element"};
    if (!has_src) scripts.push_back(parsed_newlines(html.substr(body, close - body)));
    pos = close + 8;
  }
  return scripts;
}

void put_bytes(std::ostringstream& out, std::string_view bytes) {
  static constexpr char hex[] = "0123456789abcdef";
  size_t column = 0;
  for (const char ch : bytes) {
    const auto b = static_cast<unsigned char>(ch);
    out << "0x" << hex[b >> 4] << hex[b & 15] << ',';
    if (++column == 24) {
      out << '\n';
      column = 0;
    }
  }
}

std::string cpp_literal(std::string_view s) {
  std::string out = "\"";
  for (const char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (b < 0x20 || b >= 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", b);
      out += buf;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

struct QualifiedName {
  std::string space;
  std::string function;
};

QualifiedName split_name(std::string_view name) {
  const auto at = name.rfind("::");
  if (at == std::string_view::npos) throw Failure{"the function name needs a namespace: " + std::string(name)};
  return {std::string(name.substr(0, at)), std::string(name.substr(at + 2))};
}

void generate_assets(const fs::path& dir, const fs::path& out_path, std::string_view name) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) throw Failure{"no page folder at " + dir.string()};
  std::map<std::string, fs::path> files;  // key -> file, sorted by key
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    const auto rel = fs::relative(it->path(), dir, ec).generic_string();
    files.emplace("/" + rel, it->path());
  }
  if (ec) throw Failure{"cannot list " + dir.string() + ": " + ec.message()};
  if (!files.contains("/index.html")) throw Failure{"the page folder " + dir.string() + " has no index.html"};

  const auto [space, function] = split_name(name);
  std::ostringstream out;
  out << "// Generated by swl_embed from the built page; do not edit.\n"
      << "#include \"stridewell_shell/assets.hpp\"\n\n"
      << "namespace {\n\n";
  std::vector<std::string> script_hashes;
  std::vector<std::pair<std::string, std::vector<std::string>>> pages;
  size_t index = 0;
  for (const auto& [key, path] : files) {
    const std::string plain = read_bytes(path);
    const std::string lower_key = swl_sync::text::ascii_lower(key);
    if (lower_key.ends_with(".js") || lower_key.ends_with(".mjs")) script_hashes.push_back(hash_source(plain));
    if (lower_key.ends_with(".html")) {
      std::vector<std::string> hashes;
      for (const auto& script : inline_scripts(plain)) hashes.push_back(hash_source(script));
      pages.emplace_back(key, std::move(hashes));
    }
    out << "// " << key << ": " << plain.size() << " bytes\n";
    out << "const unsigned char entry_" << index++ << "[] = {\n";
    put_bytes(out, brotli(plain, mode_for(key)));
    out << "\n};\n\n";
  }

  out << "const stridewell_shell::AssetEntry entries[] = {\n";
  index = 0;
  for (const auto& [key, path] : files) {
    out << "    {" << cpp_literal(key) << ", entry_" << index << "},\n";
    ++index;
  }
  out << "};\n\n";

  out << "const std::string_view script_hashes[] = {\n";
  for (const auto& hash : script_hashes) out << "    " << cpp_literal(hash) << ",\n";
  out << "    \"\"};  // the last element only keeps the array from being empty\n\n";

  for (size_t i = 0; i < pages.size(); ++i) {
    out << "const std::string_view page_" << i << "_inline[] = {\n";
    for (const auto& hash : pages[i].second) out << "    " << cpp_literal(hash) << ",\n";
    out << "    \"\"};\n";
  }
  out << "\nconst stridewell_shell::PageScripts pages[] = {\n";
  for (size_t i = 0; i < pages.size(); ++i) {
    out << "    {" << cpp_literal(pages[i].first) << ", std::span<const std::string_view>(page_" << i << "_inline, "
        << pages[i].second.size() << ")},\n";
  }
  out << "};\n\n}  // namespace\n\n";

  out << "namespace " << space << " {\n\n"
      << "const stridewell_shell::AssetTable& " << function << "() {\n"
      << "  static const stridewell_shell::AssetTable table{\n"
      << "      entries, std::span<const std::string_view>(script_hashes, " << script_hashes.size() << "), pages};\n"
      << "  return table;\n"
      << "}\n\n"
      << "}  // namespace " << space << "\n";
  write_output(out_path, out.str());
}

void generate_icon(const fs::path& png, const fs::path& out_path, std::string_view name) {
  GError* error = nullptr;
  std::unique_ptr<GdkPixbuf, decltype(&g_object_unref)> loaded(gdk_pixbuf_new_from_file(png.c_str(), &error),
                                                                g_object_unref);
  if (!loaded) {
    const std::string message = error != nullptr ? error->message : "unknown error";
    g_clear_error(&error);
    throw Failure{"cannot load " + png.string() + ": " + message};
  }
  std::unique_ptr<GdkPixbuf, decltype(&g_object_unref)> rgba(gdk_pixbuf_add_alpha(loaded.get(), FALSE, 0, 0, 0),
                                                              g_object_unref);
  const int width = gdk_pixbuf_get_width(rgba.get());
  const int height = gdk_pixbuf_get_height(rgba.get());
  const int stride = gdk_pixbuf_get_rowstride(rgba.get());
  const guchar* pixels = gdk_pixbuf_read_pixels(rgba.get());
  std::string bytes;
  for (int y = 0; y < height; ++y)
    bytes.append(reinterpret_cast<const char*>(pixels + static_cast<size_t>(y) * stride), static_cast<size_t>(width) * 4);

  const auto [space, function] = split_name(name);
  std::ostringstream out;
  out << "// Generated by swl_embed from " << png.filename().string() << "; do not edit.\n"
      << "#include \"stridewell_shell/context.hpp\"\n\n"
      << "namespace {\n\nconst unsigned char pixels[] = {\n";
  put_bytes(out, bytes);
  out << "\n};\n\n}  // namespace\n\n"
      << "namespace " << space << " {\n\n"
      << "stridewell_shell::Icon " << function << "() { return {" << width << ", " << height << ", pixels}; }\n\n"
      << "}  // namespace " << space << "\n";
  write_output(out_path, out.str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s assets|icon <input> <out.cpp> <namespace::function>\n", argv[0]);
    return 2;
  }
  try {
    const std::string_view mode = argv[1];
    if (mode == "assets") {
      generate_assets(argv[2], argv[3], argv[4]);
    } else if (mode == "icon") {
      generate_icon(argv[2], argv[3], argv[4]);
    } else {
      std::fprintf(stderr, "unknown mode %s\n", argv[1]);
      return 2;
    }
  } catch (const Failure& f) {
    std::fprintf(stderr, "swl_embed: %s\n", f.message.c_str());
    return 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "swl_embed: %s\n", e.what());
    return 1;
  }
  return 0;
}
