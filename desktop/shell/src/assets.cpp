/*
 * Serves the embedded page's files from a table of Brotli-compressed entries kept sorted by key. A
 * request path becomes a key through asset_key. serve_asset then tries that key, its ".html" form,
 * its "/index.html" form and finally the page document, and decompresses the first entry that
 * decodes. Each HTML answer also carries a policy in Content-Security-Policy syntax: page_policy
 * builds it from the configured policy text plus the table's script hashes and that page's inline
 * hashes.
 */
#include "stridewell_shell/assets.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include <brotli/decode.h>

#include "swl_sync/http.hpp"
#include "swl_sync/text.hpp"

namespace stridewell_shell {
namespace {

// The last candidate serve_asset tries, and the key that an empty or all-slash path maps to.
constexpr std::string_view kPageDocument = "/index.html";

struct DecoderDeleter {
  void operator()(BrotliDecoderState* state) const { BrotliDecoderDestroyInstance(state); }
};

// Decompresses one stored entry; every request gets a buffer of its own.
std::expected<std::string, std::string> decompress(std::span<const unsigned char> stored) {
  // The decoder is held by unique_ptr so that every return below destroys it.
  std::unique_ptr<BrotliDecoderState, DecoderDeleter> decoder(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!decoder) return std::unexpected("out of memory");
  std::string out;
  // Output comes in 64 KiB pieces; the loop runs again for as long as the decoder reports it needs
  // more output room.
  std::array<std::uint8_t, 64 * 1024> chunk{};
  size_t available_in = stored.size();
  const std::uint8_t* next_in = stored.data();
  for (;;) {
    size_t available_out = chunk.size();
    std::uint8_t* next_out = chunk.data();
    const auto result =
        BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
    // chunk.size() - available_out is the count of bytes written this round. They are kept before
    // the result is checked, because the round that reports success may also have produced output.
    out.append(reinterpret_cast<const char*>(chunk.data()), chunk.size() - available_out);
    if (result == BROTLI_DECODER_RESULT_SUCCESS) {
      // Bytes after the end of the stream mean the entry is not what was stored.
      if (available_in != 0) return std::unexpected("trailing bytes after the compressed stream");
      return out;
    }
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
    // All of the stored bytes were handed over at the start, so asking for more input means the
    // stream ends early.
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) return std::unexpected("truncated compressed stream");
    return std::unexpected(std::string("corrupt compressed stream: ") +
                           BrotliDecoderErrorString(BrotliDecoderGetErrorCode(decoder.get())));
  }
}

// Binary search, so table.entries must be sorted ascending by key. Returns nullptr when no entry
// has exactly this key.
const AssetEntry* find_entry(const AssetTable& table, std::string_view key) {
  const auto it = std::lower_bound(table.entries.begin(), table.entries.end(), key,
                                   [](const AssetEntry& entry, std::string_view k) { return entry.key < k; });
  if (it == table.entries.end() || it->key != key) return nullptr;
  return &*it;
}

}  // namespace

// Strips one trailing slash, decodes the path and replaces bad UTF-8, then collapses leading
// slashes to one. For example, "///a/b/" becomes "/a/b", while "/" or "" becomes "/index.html".
std::string asset_key(std::string_view raw_path) {
  if (!raw_path.empty() && raw_path.back() == '/') raw_path.remove_suffix(1);
  std::string decoded = swl_sync::text::lossy_utf8(swl_sync::http::decode_component(raw_path));
  const auto first = decoded.find_first_not_of('/');
  if (first == std::string::npos) return std::string(kPageDocument);
  return "/" + decoded.substr(first);
}

// Matching is case-insensitive and the first suffix in table order wins, so "/Logo.PNG" gets
// "image/png". Any other name gets application/octet-stream.
std::string_view content_type_of(std::string_view key) {
  struct Kind {
    std::string_view extension;
    std::string_view type;
  };
  static constexpr Kind kinds[] = {
      {".html", "text/html"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff2", "application/font-woff"},
      {".woff", "application/font-woff"},
      {".json", "application/json"},
      {".txt", "text/plain"},
  };
  const std::string lower = swl_sync::text::ascii_lower(key);
  for (const auto& kind : kinds) {
    if (lower.ends_with(kind.extension)) return kind.type;
  }
  return "application/octet-stream";
}

// The sources are 'self', every table-wide script hash, and the inline hashes of each pages entry
// whose page equals page_key.
std::string page_policy(std::string_view policy, const AssetTable& table, std::string_view page_key) {
  std::vector<std::string_view> sources;
  sources.push_back("'self'");
  for (const auto hash : table.script_hashes) sources.push_back(hash);
  for (const auto& page : table.pages) {
    if (page.page != page_key) continue;
    for (const auto hash : page.inline_hashes) sources.push_back(hash);
  }

  // Split into directives, keeping each one's text as configured.
  std::vector<std::string> directives;
  // Using <= lets the text after the last ';' form a directive too. Empty pieces are dropped, so
  // "a;;b;" yields two directives.
  size_t start = 0;
  while (start <= policy.size()) {
    size_t end = policy.find(';', start);
    if (end == std::string_view::npos) end = policy.size();
    const auto trimmed = swl_sync::text::trim(policy.substr(start, end - start));
    if (!trimmed.empty()) directives.emplace_back(trimmed);
    start = end + 1;
  }

  bool added = false;
  for (auto& directive : directives) {
    // The name is the text before the first space or tab, or the whole directive when there is
    // none; it is lowercased before being compared.
    const auto name_end = directive.find_first_of(" \t");
    const auto name = swl_sync::text::ascii_lower(directive.substr(0, name_end));
    if (name != "script-src") continue;
    for (const auto source : sources) {
      // An existing 'self' stays once.
      if (source == "'self'" && directive.find("'self'") != std::string::npos) continue;
      directive += ' ';
      directive += source;
    }
    added = true;
  }
  // Without a script-src directive, one is appended last. An empty policy therefore yields just
  // "script-src 'self' …hashes".
  if (!added) {
    std::string directive = "script-src";
    for (const auto source : sources) {
      directive += ' ';
      directive += source;
    }
    directives.push_back(std::move(directive));
  }

  std::string out;
  for (const auto& directive : directives) {
    if (!out.empty()) out += "; ";
    out += directive;
  }
  return out;
}

// For "/settings" the candidates are "/settings", "/settings.html", "/settings/index.html" and
// then "/index.html", so an unknown path gets the page document. An entry that fails to decode is
// skipped, and its error is remembered.
AssetResponse serve_asset(const AssetTable& table, std::string_view raw_path, std::string_view policy) {
  const std::string key = asset_key(raw_path);
  const std::string candidates[] = {key, key + ".html", key + "/index.html", std::string(kPageDocument)};
  std::string last_error = "the page document is missing";
  for (const auto& candidate : candidates) {
    const AssetEntry* entry = find_entry(table, candidate);
    if (entry == nullptr) continue;
    auto body = decompress(entry->stored);
    if (!body) {
      last_error = candidate + ": " + body.error();
      continue;
    }
    AssetResponse response;
    response.content_type = std::string(content_type_of(candidate));
    response.body = std::move(*body);
    // The policy uses the key actually served, so inline hashes follow the document that is sent,
    // not the requested path.
    if (candidate.ends_with(".html")) response.policy = page_policy(policy, table, candidate);
    return response;
  }
  // Reports the last decode failure; if no candidate existed at all, it reports that the page
  // document is missing.
  return AssetResponse{500, "text/plain", last_error, {}};
}

}  // namespace stridewell_shell
