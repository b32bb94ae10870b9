/*
 * Tests minisign verification with keys and signatures that a helper makes by running the minisign
 * tool. verify takes the signed bytes plus the Base64 text of a whole signature file and of a
 * whole public-key file. On failure its error names the Step that failed, and the tables show the
 * order Key, then Signature, then Check. Broken inputs are built by splitting a tool file into
 * lines, editing one line or the decoded bytes of one, then joining and re-encoding. base64_decode
 * is also tested alone: only canonical, padded, standard-alphabet text decodes.
 */
#include "swl_sync/minisign.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "minisign_tool.hpp"
#include "swl_sync/text.hpp"

namespace minisign = swl_sync::minisign;
using minisign::Step;
using swl_test::base64;
using swl_test::MinisignKey;

namespace {

const std::string kData = "the addon's archive bytes\n\x00\x01\xff";

// The lines of a file, joined again with LF after each.
std::string join(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

std::vector<std::string> split(const std::string& file) {
  std::vector<std::string> out;
  for (auto l : swl_sync::text::lines(file)) out.emplace_back(l);
  return out;
}

// A key shared by the whole program: generating one runs the tool.
const MinisignKey& key() {
  // A function-local static, made on first use, so the tool runs once for all tests rather than
  // once per test.
  static const MinisignKey k;
  return k;
}

// Folds a result into one comparable value: nullopt when verification passed, otherwise the step
// that failed.
std::optional<Step> failed_step(std::string_view data, const std::string& sig, const std::string& pub) {
  auto r = minisign::verify(data, sig, pub);
  if (r) return std::nullopt;
  return r.error().step;
}

// Only text an encoder would produce decodes: full padding, zero spare bits, no whitespace, and
// the + and / alphabet. The empty text decodes to an empty string.
TEST(Base64, DecodesOnlyTheCanonicalForm) {
  struct Case {
    std::string text;
    std::optional<std::string> decoded;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"Zg==", "f"},
      {"Zm8=", "fo"},
      {"Zm9v", "foo"},
      {"+/+/", "\xfb\xff\xbf"},
      {"Zh==", std::nullopt},     // unused bits set
      {"Zm9=", std::nullopt},     // unused bits set
      {"Zg", std::nullopt},       // padding missing
      {"Zg=", std::nullopt},      // length not a multiple of 4
      {"Zg=a", std::nullopt},     // padding inside
      {"Z===", std::nullopt},     // too much padding
      {"====", std::nullopt},
      {"Zm9v\n", std::nullopt},   // line break
      {"Zm 9v", std::nullopt},    // blank inside
      {"Zm-_", std::nullopt},     // URL-safe alphabet
  };
  for (const auto& c : cases) {
    auto got = minisign::base64_decode(c.text);
    if (c.decoded) {
      ASSERT_TRUE(got.has_value()) << c.text;
      EXPECT_EQ(*got, *c.decoded) << c.text;
    } else {
      EXPECT_FALSE(got.has_value()) << c.text;
    }
  }
}

TEST(Verify, AcceptsWhatTheToolSignsInBothAlgorithms) {
  // Both of the tool's signature algorithms, legacy and pre-hashed, must parse as the right
  // algorithm and then verify.
  for (const bool legacy : {false, true}) {
    const auto sig = key().sign_base64(kData, legacy);
    auto parsed = minisign::Signature::from_base64(sig);
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_EQ(parsed->algorithm, legacy ? minisign::Algorithm::Legacy : minisign::Algorithm::Prehashed);
    auto ok = minisign::verify(kData, sig, key().public_base64());
    EXPECT_TRUE(ok.has_value()) << (ok ? "" : ok.error().reason);
  }
}

TEST(Verify, AcceptsEmptyDataAndSurroundingWhitespaceAndCrlfFiles) {
  const auto sig_file = key().sign_file("");
  const auto pub_file = key().public_file();
  // Whitespace around each Base64 text is ignored, and empty data still verifies against its own
  // signature.
  EXPECT_TRUE(minisign::verify("", " \n" + base64(sig_file) + "\r\n", "\t" + base64(pub_file) + "\n"));
  auto crlf = [](const std::string& file) {
    std::string out;
    for (const auto& l : split(file)) out += l + "\r\n";
    return out;
  };
  // Files whose lines end in CR LF, once decoded, read the same as LF files.
  EXPECT_TRUE(minisign::verify("", base64(crlf(sig_file)), base64(crlf(pub_file))));
}

TEST(Verify, KeyWithTheConfiguredCommentLengthIsRead) {
  // The configured key block has a 56-character comment (the tool writes 55),
  // which makes 114 bytes and 152 Base64 characters without padding.
  auto lines = split(key().public_file());
  lines[0] = "untrusted comment: minisign public key 0123456789ABCDEF0";
  ASSERT_EQ(lines[0].size(), 56u);
  const auto pub = base64(join(lines));
  EXPECT_EQ(pub.size(), 152u);
  EXPECT_TRUE(minisign::verify(kData, key().sign_base64(kData), pub));
}

TEST(Verify, RejectsWhatTheKeyDidNotSign) {
  const auto sig_file = key().sign_file(kData);
  const auto pub = key().public_base64();
  auto lines = split(sig_file);

  std::string flipped = kData;
  flipped[3] ^= 0x01;

  auto edited_trusted = lines;
  edited_trusted[2] += "x";

  // Another key id in the signature line, with the signature itself unchanged.
  auto raw = minisign::base64_decode(lines[1]).value();
  // The key id starts at byte 2 of the decoded signature line. Changing it still parses, so the
  // mismatch surfaces at Check.
  raw[2] ^= 0x01;
  auto other_id = lines;
  other_id[1] = base64(raw);

  // The legacy signature's bytes passed off as pre-hashed.
  auto legacy_lines = split(key().sign_file(kData, true));
  auto relabelled = minisign::base64_decode(legacy_lines[1]).value();
  // Byte 1 of the decoded line is the algorithm letter. Relabelling it keeps the legacy signature
  // bytes under the pre-hashed name.
  relabelled[1] = 'D';
  legacy_lines[1] = base64(relabelled);

  const MinisignKey other;

  struct Case {
    const char* name;
    std::string data;
    std::string sig;
    std::string pub;
  };
  const std::vector<Case> cases = {
      {"flipped data byte", flipped, base64(sig_file), pub},
      {"appended data byte", kData + "!", base64(sig_file), pub},
      {"edited trusted comment", kData, base64(join(edited_trusted)), pub},
      {"another key id", kData, base64(join(other_id)), pub},
      {"relabelled algorithm", kData, base64(join(legacy_lines)), pub},
      {"signed by another key", kData, other.sign_base64(kData), pub},
  };
  // Every case parses, so each failure must come from the cryptographic check, not from reading.
  for (const auto& c : cases) EXPECT_EQ(failed_step(c.data, c.sig, c.pub), Step::Check) << c.name;
}

TEST(Verify, UnreadableKeyIsReportedFirst) {
  const auto pub_file = key().public_file();
  const auto pub = base64(pub_file);
  const auto sig = key().sign_base64(kData);

  // The tool's key is 113 bytes: one "=" of padding, so the character before
  // it has two unused bits; setting one keeps the decoded bytes but breaks canonical form.
  ASSERT_EQ(pub.back(), '=');
  std::string non_canonical = pub;
  char& last = non_canonical[non_canonical.size() - 2];
  // A canonical final character's alphabet index is a multiple of four, so the next character sets
  // only the lowest spare bit.
  last = last == 'z' ? '0' : static_cast<char>(last + 1);
  ASSERT_FALSE(minisign::base64_decode(non_canonical).has_value());

  auto lines = split(pub_file);
  auto truncated_line = lines;
  // Cuts the key line to 52 characters, too short for a whole key.
  truncated_line[1].resize(52);
  auto not_ed = lines;
  auto raw = minisign::base64_decode(lines[1]).value();
  // The first decoded byte belongs to the key's algorithm tag; X makes it no known key algorithm.
  raw[0] = 'X';
  not_ed[1] = base64(raw);
  auto trailing = lines;
  trailing.push_back("more");

  const std::vector<std::pair<const char*, std::string>> cases = {
      {"empty", ""},
      {"blank", "  \n"},
      {"non-canonical Base64", non_canonical},
      {"truncated Base64", pub.substr(0, 100)},
      {"truncated key line", base64(join(truncated_line))},
      {"key line only", base64(lines[1] + "\n")},
      {"not a key algorithm", base64(join(not_ed))},
      {"text after the key", base64(join(trailing))},
      {"not UTF-8", base64("\xff\xfe\n" + lines[1] + "\n")},
      {"line break inside the Base64", pub.substr(0, 76) + "\n" + pub.substr(76)},
      {"the signature instead", sig},
  };
  for (const auto& [name, bad_key] : cases) {
    // A broken signature as well: the key is examined first.
    EXPECT_EQ(failed_step(kData, "!", bad_key), Step::Key) << name;
  }
}

TEST(Verify, UnreadableSignatureIsReportedBeforeTheCheck) {
  const auto sig_file = key().sign_file(kData);
  const auto sig = base64(sig_file);
  const auto lines = split(sig_file);

  auto no_trusted = lines;
  no_trusted[2] = "comment: " + no_trusted[2];
  auto short_global = lines;
  short_global[3].resize(short_global[3].size() - 4);
  auto unknown_alg = lines;
  auto raw = minisign::base64_decode(lines[1]).value();
  raw[1] = 'x';
  unknown_alg[1] = base64(raw);
  auto three_lines = lines;
  three_lines.pop_back();

  const std::vector<std::pair<const char*, std::string>> cases = {
      {"empty", ""},
      {"garbage", "not base64 at all"},
      {"truncated Base64", sig.substr(0, sig.size() - 4)},
      {"missing trusted comment prefix", base64(join(no_trusted))},
      {"short global signature", base64(join(short_global))},
      {"unknown algorithm", base64(join(unknown_alg))},
      {"three lines", base64(join(three_lines))},
      {"the key instead", key().public_base64()},
  };
  for (const auto& [name, bad_sig] : cases) {
    // The key is valid here, so the reported step shows the signature is read before any check. A
    // public key passed as a signature also fails at reading.
    EXPECT_EQ(failed_step(kData, bad_sig, key().public_base64()), Step::Signature) << name;
  }
}

}  // namespace
