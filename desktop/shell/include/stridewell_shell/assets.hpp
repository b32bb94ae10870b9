#pragma once
// The page's files, compiled into the program as Brotli streams, and the
// answers the shell gives to the web view's requests for them.

#include <span>
#include <string>
#include <string_view>

namespace stridewell_shell {

// One file of the built page: its key ("/index.html", "/assets/index-3f9a.js")
// and its bytes compressed as one Brotli stream.
struct AssetEntry {
  std::string_view key;
  std::span<const unsigned char> stored;
};

// The content-security-policy hash sources of one page document's inline
// scripts ("'sha256-…'"), empty when it has none.
struct PageScripts {
  std::string_view page;
  std::span<const std::string_view> inline_hashes;
};

// The whole embedded page, made at build time. `entries` is sorted by key.
struct AssetTable {
  std::span<const AssetEntry> entries;
  std::span<const std::string_view> script_hashes;
  std::span<const PageScripts> pages;
};

struct AssetResponse {
  int status = 200;
  std::string content_type;
  std::string body;
  // Set only on page documents: the policy with the table's script sources.
  std::string policy;
};

// Answers a request for `raw_path` (percent-encoded, as the web view hands
// it over): drops one trailing "/", decodes, then tries the path, the path
// with ".html", the path with "/index.html" and last "/index.html". An entry
// that does not decompress counts as absent. Only a table without a page
// document answers 500 ("text/plain", the error as body).
AssetResponse serve_asset(const AssetTable& table, std::string_view raw_path, std::string_view policy);

// The key a raw request path stands for before the fallbacks: "" and "/"
// give "/index.html", "/a%2Db/" gives "/a-b"; bytes that are not UTF-8
// become U+FFFD.
std::string asset_key(std::string_view raw_path);

// The content type served for a key, by its extension.
std::string_view content_type_of(std::string_view key);

// `policy` with "script-src 'self'" and the table's script hashes and the
// page's inline-script hashes added (to an existing script-src, or as a new
// last directive).
std::string page_policy(std::string_view policy, const AssetTable& table, std::string_view page_key);

}  // namespace stridewell_shell
