/*
 * Tests the lookup that answers a web-view path from a table of Brotli-compressed files. It also
 * covers how page documents get their content-security policy, how content types follow from
 * names, and that the generated fixture table matches the fixture folder. Most tests build a table
 * in memory with the local Table helper, then call serve_asset with the fixed base policy kPolicy
 * and check status, body, content type and policy. A path that finds no readable file gets the
 * "/index.html" document; when that cannot be read either, the answer is a 500.
 */
#include "stridewell_shell/assets.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <string>
#include <vector>

#include <brotli/encode.h>

#include "policy_hash.hpp"
#include "temp_dir.hpp"

namespace shell_fixture {
// The table built from the fixture page folder; GeneratedTable checks it file by file against that
// folder.
const stridewell_shell::AssetTable& page_assets();
}

namespace {

using stridewell_shell::AssetEntry;
using stridewell_shell::AssetTable;
using stridewell_shell::PageScripts;
using stridewell_shell::serve_asset;

// The base policy given to every lookup; page documents get it back with a script-src directive
// appended, files of other kinds get no policy.
constexpr std::string_view kPolicy =
    "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; font-src 'self' data:";

// Compresses at quality 5 with the default window into a buffer of the worst-case size plus 16
// bytes. On success the encoder overwrites size with the bytes it wrote, which the resize below
// trims to; a failure is recorded as a test failure without stopping the test.
std::string compress(std::string_view plain) {
  size_t size = BrotliEncoderMaxCompressedSize(plain.size()) + 16;
  std::string out(size, '\0');
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, plain.size(),
                                    reinterpret_cast<const uint8_t*>(plain.data()), &size,
                                    reinterpret_cast<uint8_t*>(out.data())));
  out.resize(size);
  return out;
}

// A table made here from plain texts, laid out as the generator lays it out.
class Table {
 public:
  // add compresses its plain text; add_stored keeps the bytes exactly as given, so tests can put
  // in data that is not a valid Brotli stream.
  Table& add(std::string key, std::string_view plain) { return add_stored(std::move(key), compress(plain)); }
  Table& add_stored(std::string key, std::string stored) {
    keys_.push_back(std::move(key));
    stored_.push_back(std::move(stored));
    return *this;
  }
  Table& script_hash(std::string hash) {
    script_hashes_.push_back(std::move(hash));
    return *this;
  }
  Table& page(std::string key, std::vector<std::string> hashes) {
    page_keys_.push_back(std::move(key));
    page_hash_texts_.push_back(std::move(hashes));
    return *this;
  }
  // Rebuilds every view from the owned texts on each call, so more entries may be added between
  // calls. Entries are sorted by key because the lookup needs a sorted table. The returned
  // reference stays valid until the next call or until the Table is destroyed.
  const AssetTable& table() {
    entries_.clear();
    for (size_t i = 0; i < keys_.size(); ++i) {
      const auto& s = stored_[i];
      entries_.push_back({keys_[i], {reinterpret_cast<const unsigned char*>(s.data()), s.size()}});
    }
    std::sort(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) { return a.key < b.key; });
    script_views_.assign(script_hashes_.begin(), script_hashes_.end());
    page_hash_views_.clear();
    pages_.clear();
    // Each page's hash views point into that page's own vector in page_hash_texts_; pages_ then
    // pairs each page key with its views, index for index.
    for (size_t i = 0; i < page_keys_.size(); ++i) {
      page_hash_views_.emplace_back(page_hash_texts_[i].begin(), page_hash_texts_[i].end());
    }
    for (size_t i = 0; i < page_keys_.size(); ++i) pages_.push_back({page_keys_[i], page_hash_views_[i]});
    // Kept as a member so the reference returned below outlives this call.
    table_ = AssetTable{entries_, script_views_, pages_};
    return table_;
  }

 private:
  // Deques, because the table refers to these strings by pointer and size, and push_back on a
  // deque never moves the existing elements.
  std::deque<std::string> keys_;
  std::deque<std::string> stored_;
  std::vector<AssetEntry> entries_;
  std::vector<std::string> script_hashes_;
  std::vector<std::string_view> script_views_;
  std::deque<std::string> page_keys_;
  std::deque<std::vector<std::string>> page_hash_texts_;
  std::deque<std::vector<std::string_view>> page_hash_views_;
  std::vector<PageScripts> pages_;
  AssetTable table_;
};

// Every case is answered with status 200, and a path that matches nothing gets the index document.
// For "/nested", no "/nested" or "/nested.html" key exists, so "/nested/index.html" answers.
// "/assets/logo.png" misses "/assets/Logo.png" because case counts. For "/caf%FF.txt", the escape
// decodes to one byte that is not UTF-8; it becomes U+FFFD, whose UTF-8 bytes are the ones in the
// key added above.
TEST(AssetLookup, EveryPathIsAnsweredByTheFirstOfFourSteps) {
  Table t;
  t.add("/index.html", "INDEX")
      .add("/about.html", "ABOUT")
      .add("/nested/index.html", "NESTED")
      .add("/assets/app-x-Y1.js", "SCRIPT")
      .add("/assets/Logo.png", "PNG")
      .add("/caf\xEF\xBF\xBD.txt", "LOSSY");
  const AssetTable& table = t.table();
  struct Case {
    std::string_view path;
    std::string_view body;
  };
  const Case cases[] = {
      {"", "INDEX"},
      {"/", "INDEX"},
      {"/index", "INDEX"},         // through ".html"
      {"/index.html", "INDEX"},
      {"/index.html/", "INDEX"},   // one trailing "/" dropped
      {"/about", "ABOUT"},
      {"/nested", "NESTED"},       // through "/index.html"
      {"/nested/", "NESTED"},
      {"/assets/app%2Dx-Y1.js", "SCRIPT"},  // percent escapes name the same key
      {"/assets/app-x-Y1.js", "SCRIPT"},
      {"//assets/app-x-Y1.js", "SCRIPT"},   // exactly one leading "/"
      {"/assets/logo.png", "INDEX"},        // keys are compared with their case
      {"/assets/missing.png", "INDEX"},     // a picture that is not in the table
      {"/caf%FF.txt", "LOSSY"},             // a byte that is not UTF-8 becomes U+FFFD
      {"/assets/app%zz.js", "INDEX"},       // a broken escape stays as written
  };
  for (const auto& c : cases) {
    const auto answer = serve_asset(table, c.path, kPolicy);
    EXPECT_EQ(answer.status, 200) << c.path;
    EXPECT_EQ(answer.body, c.body) << c.path;
  }
}

// A missing picture gets the index document as text/html. Its policy ends in "script-src 'self'"
// alone, because this table has no script hashes. The CSS and PNG files get an empty policy.
TEST(AssetLookup, PageDocumentsCarryThePolicyAndOtherFilesNone) {
  Table t;
  t.add("/index.html", "<html>").add("/assets/a.css", "x{}").add("/assets/p.png", "png");
  const AssetTable& table = t.table();
  const auto page = serve_asset(table, "/assets/nothing-here.png", kPolicy);
  EXPECT_EQ(page.content_type, "text/html");
  EXPECT_EQ(page.policy, std::string(kPolicy) + "; script-src 'self'");
  const auto css = serve_asset(table, "/assets/a.css", kPolicy);
  EXPECT_EQ(css.content_type, "text/css");
  EXPECT_EQ(css.policy, "");
  EXPECT_EQ(serve_asset(table, "/assets/p.png", kPolicy).policy, "");
}

// Four broken stored entries: bytes that are not Brotli, a stream cut in half, a valid stream
// followed by extra bytes, and a page reached as "/broken" through the ".html" step. Each answers
// as the index document, so trailing bytes count as failure and are not ignored.
TEST(AssetLookup, AnEntryThatDoesNotDecompressCountsAsAbsent) {
  Table t;
  const std::string good = compress("SCRIPT");
  t.add("/index.html", "INDEX")
      .add_stored("/assets/garbage.js", "\xff\xfe not brotli at all")
      .add_stored("/assets/truncated.js", good.substr(0, good.size() / 2))
      .add_stored("/assets/trailing.js", good + "extra")
      .add_stored("/broken.html", "\x01\x02");
  const AssetTable& table = t.table();
  for (const auto path : {"/assets/garbage.js", "/assets/truncated.js", "/assets/trailing.js", "/broken"}) {
    const auto answer = serve_asset(table, path, kPolicy);
    EXPECT_EQ(answer.status, 200) << path;
    EXPECT_EQ(answer.body, "INDEX") << path;
    EXPECT_EQ(answer.content_type, "text/html") << path;
  }
}

// The index document is missing from one table and corrupt in the other. Both give a non-empty
// plain-text 500 answer that carries no policy.
TEST(AssetLookup, WithoutAReadablePageDocumentTheAnswerIs500) {
  Table missing;
  missing.add("/assets/a.js", "A");
  Table corrupt;
  corrupt.add_stored("/index.html", "\x01\x02\x03");
  for (Table* t : {&missing, &corrupt}) {
    const auto answer = serve_asset(t->table(), "/nothing", kPolicy);
    EXPECT_EQ(answer.status, 500);
    EXPECT_EQ(answer.content_type, "text/plain");
    EXPECT_FALSE(answer.body.empty());
    EXPECT_EQ(answer.policy, "");
  }
}

// The type follows from the key's extension. "/assets/blob" has none and gets
// application/octet-stream; woff2 fonts get application/font-woff.
TEST(AssetLookup, ContentTypesByKind) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/index.html", "text/html"},
      {"/assets/index-Ab12_-xY.js", "text/javascript"},
      {"/assets/index-Ab12_-xY.css", "text/css"},
      {"/assets/compass-AAAAAAAA.png", "image/png"},
      {"/assets/geist-latin-wght-normal-BgDaEnEv.woff2", "application/font-woff"},
      {"/assets/blob", "application/octet-stream"},
  };
  for (const auto& [key, type] : cases) EXPECT_EQ(stridewell_shell::content_type_of(key), type) << key;
}

// kPolicy has no script-src, so one is appended with 'self', then every table-wide script hash,
// then only the requested page's inline hashes. "/index.html" gets 'sha256-INLINE=' and never
// 'sha256-OTHER='. The second case also shows directives written with ";" and no space being
// joined again with "; ".
TEST(PagePolicy, AddsSelfTheScriptHashesAndThatPagesInlineHashes) {
  Table t;
  t.add("/index.html", "")
      .add("/other.html", "")
      .script_hash("'sha256-SCRIPT='")
      .page("/index.html", {"'sha256-INLINE='"})
      .page("/other.html", {"'sha256-OTHER='"});
  const AssetTable& table = t.table();
  EXPECT_EQ(stridewell_shell::page_policy(kPolicy, table, "/index.html"),
            "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; font-src 'self' data:; "
            "script-src 'self' 'sha256-SCRIPT=' 'sha256-INLINE='");
  // An existing script-src is extended, its 'self' kept once; style-src never
  // gains a hash (a hash beside 'unsafe-inline' would switch it off).
  EXPECT_EQ(stridewell_shell::page_policy("script-src 'self' blob:;style-src 'unsafe-inline'", table, "/other.html"),
            "script-src 'self' blob: 'sha256-SCRIPT=' 'sha256-OTHER='; style-src 'unsafe-inline'");
}

// Every regular file under the fixture folder becomes the key "/" plus its relative path with
// forward slashes. These keys must equal the table's keys in the same sorted order, and each key
// must serve the file's exact bytes.
TEST(GeneratedTable, HoldsEveryFixtureFileWithItsHashes) {
  namespace fs = std::filesystem;
  const AssetTable& table = shell_fixture::page_assets();
  const fs::path dir = SWL_FIXTURE_PAGE_DIR;
  std::vector<std::string> expected_keys;
  for (const auto& entry : fs::recursive_directory_iterator(dir))
    if (entry.is_regular_file()) expected_keys.push_back("/" + fs::relative(entry.path(), dir).generic_string());
  std::sort(expected_keys.begin(), expected_keys.end());

  std::vector<std::string> keys;
  for (const auto& entry : table.entries) keys.emplace_back(entry.key);
  EXPECT_EQ(keys, expected_keys);  // also sorted, as the lookup needs

  for (const auto& key : expected_keys) {
    // The leading "/" is dropped so the key joins under dir; appending an absolute path with /
    // would replace dir altogether.
    const auto plain = swl_test::read(dir / key.substr(1));
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(serve_asset(table, key, kPolicy).body, *plain) << key;
  }

  const auto script = swl_test::read(dir / "assets/bridge-Hx7-pQ2a.js");
  ASSERT_TRUE(script.has_value());
  ASSERT_EQ(table.script_hashes.size(), 1u);
  EXPECT_EQ(table.script_hashes[0], shell_test::policy_hash(*script));

  ASSERT_EQ(table.pages.size(), 1u);
  EXPECT_EQ(table.pages[0].page, "/index.html");
  ASSERT_EQ(table.pages[0].inline_hashes.size(), 2u);
  EXPECT_EQ(table.pages[0].inline_hashes[0], shell_test::policy_hash("window.inlineRan = true;"));
  // The second script is written with CR LF; the web view hashes it as parsed, with LF.
  EXPECT_EQ(table.pages[0].inline_hashes[1], shell_test::policy_hash("window.crlfRan =\n  true;"));
}

}  // namespace
