/*
 * Checks minisign signatures with Ed25519 through OpenSSL. `verify` takes a key file and a
 * signature file, each wrapped whole in Base64, and decodes each to UTF-8 text. It parses them
 * into `PublicKey` and `Signature`, then hands both to `check`. `check` first compares key ids,
 * then verifies the signature over the data, or over its BLAKE2b-512 digest for prehashed
 * signatures. Last, it verifies the global signature over the signature bytes followed by the
 * trusted comment. Every failure is returned as a message, and `verify` also tags it with the step
 * that failed.
 */
#include "swl_sync/minisign.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "swl_sync/text.hpp"

namespace swl_sync::minisign {
namespace {

// Only the text after this prefix is stored, and that text is what the global signature covers.
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

struct PkeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// Standard alphabet only; '=' and any other character give -1, so padding must be cut off before
// this is called.
int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// The file's lines; lines after `wanted` must be blank.
std::expected<std::vector<std::string_view>, std::string> file_lines(std::string_view text, std::size_t wanted) {
  auto lines = text::lines(text);
  if (lines.size() < wanted) return std::unexpected("the file has fewer than " + std::to_string(wanted) + " lines");
  for (std::size_t i = wanted; i < lines.size(); ++i) {
    if (!text::is_blank(lines[i])) return std::unexpected("the file has text after its last line");
  }
  lines.resize(wanted);
  return lines;
}

template <std::size_t N>
std::expected<std::array<std::uint8_t, N>, std::string> decode_exact(std::string_view line, std::string_view what) {
  // The length must match exactly. A key line of 42 bytes is 2 algorithm bytes, an 8-byte key id
  // and a 32-byte key.
  auto bytes = base64_decode(line);
  if (!bytes) return std::unexpected(std::string(what) + ": " + bytes.error());
  if (bytes->size() != N) return std::unexpected(std::string(what) + " has the wrong length");
  std::array<std::uint8_t, N> out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

std::expected<std::string, std::string> decode_file(std::string_view text) {
  // The whole file is one Base64 string once trimmed, and the decoded bytes must be UTF-8 because
  // they are parsed as lines of text.
  auto bytes = base64_decode(text::trim(text));
  if (!bytes) return std::unexpected(bytes.error());
  if (!text::utf8_valid(*bytes)) return std::unexpected("the decoded file isn't UTF-8 text");
  return bytes;
}

// A false result covers any OpenSSL failure as well as a mismatch, so a failed allocation reads as
// a bad signature.
bool ed25519_valid(const std::array<std::uint8_t, 32>& key, const std::array<std::uint8_t, 64>& signature,
                   std::string_view message) {
  std::unique_ptr<EVP_PKEY, PkeyDeleter> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
  if (!ctx) return false;
  // Ed25519 is a one-shot scheme: no digest is named, the whole message goes in at once.
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

std::expected<std::string, std::string> blake2b512(std::string_view data) {
  // The buffer is sized for the largest digest OpenSSL can produce, then cut to the length it
  // reports, which is 64 for BLAKE2b-512.
  std::string digest(EVP_MAX_MD_SIZE, '\0');
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(digest.data()), &length,
                 EVP_blake2b512(), nullptr) != 1) {
    return std::unexpected("BLAKE2b-512 is not available");
  }
  digest.resize(length);
  return digest;
}

}  // namespace

std::expected<std::string, std::string> base64_decode(std::string_view text) {
  // Empty input passes and decodes to an empty string.
  if (text.size() % 4 != 0) return std::unexpected("Base64 length isn't a multiple of 4");
  std::size_t padding = 0;
  // Counts trailing '=' signs: "QQ==" gives 2 and "QUI=" gives 1. A third '=' is left in the loop
  // and rejected as outside the alphabet.
  if (!text.empty() && text.back() == '=') padding = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t bits = 0;
  int count = 0;
  for (std::size_t i = 0; i < text.size() - padding; ++i) {
    const int v = base64_value(text[i]);
    if (v < 0) return std::unexpected("Base64 holds a character outside its alphabet");
    bits = (bits << 6) | static_cast<std::uint32_t>(v);
    if (++count == 4) {
      out.push_back(static_cast<char>((bits >> 16) & 0xFF));
      out.push_back(static_cast<char>((bits >> 8) & 0xFF));
      out.push_back(static_cast<char>(bits & 0xFF));
      bits = 0;
      count = 0;
    }
  }
  // Canonical form: the bits left over beside the padding must be zero, so
  // each byte string has exactly one accepted encoding.
  if (padding == 2) {
    // With two '=', 12 bits remain: for "QQ==", bits is 1040, its low 4 bits are 0, and 1040 >> 4
    // = 65 is the single byte 'A'.
    if ((bits & 0x0F) != 0) return std::unexpected("Base64 isn't in canonical form");
    out.push_back(static_cast<char>((bits >> 4) & 0xFF));
  } else if (padding == 1) {
    // With one '=', 18 bits remain: the top 16 form two bytes, and the low 2 must be zero.
    if ((bits & 0x03) != 0) return std::unexpected("Base64 isn't in canonical form");
    out.push_back(static_cast<char>((bits >> 10) & 0xFF));
    out.push_back(static_cast<char>((bits >> 2) & 0xFF));
  }
  return out;
}

std::expected<PublicKey, std::string> PublicKey::parse(std::string_view file_text) {
  auto lines = file_lines(file_text, 2);
  if (!lines) return std::unexpected(lines.error());
  // The decoded key line holds the 2 algorithm bytes "Ed", an 8-byte key id and a 32-byte Ed25519
  // key.
  auto raw = decode_exact<42>((*lines)[1], "the key line");
  if (!raw) return std::unexpected(raw.error());
  if ((*raw)[0] != 'E' || (*raw)[1] != 'd') return std::unexpected("the key isn't an Ed25519 key");
  PublicKey key;
  std::copy_n(raw->begin() + 2, 8, key.key_id.begin());
  std::copy_n(raw->begin() + 10, 32, key.key.begin());
  return key;
}

std::expected<PublicKey, std::string> PublicKey::from_base64(std::string_view text) {
  auto file = decode_file(text);
  if (!file) return std::unexpected(file.error());
  return parse(*file);
}

std::expected<Signature, std::string> Signature::parse(std::string_view file_text) {
  auto lines = file_lines(file_text, 4);
  if (!lines) return std::unexpected(lines.error());
  // The decoded signature line is 74 bytes: 2 algorithm bytes, an 8-byte key id and a 64-byte
  // signature.
  auto raw = decode_exact<74>((*lines)[1], "the signature line");
  if (!raw) return std::unexpected(raw.error());
  Signature sig;
  // "ED" signs the BLAKE2b-512 digest of the data; "Ed" signs the data itself.
  if ((*raw)[0] == 'E' && (*raw)[1] == 'D') {
    sig.algorithm = Algorithm::Prehashed;
  } else if ((*raw)[0] == 'E' && (*raw)[1] == 'd') {
    sig.algorithm = Algorithm::Legacy;
  } else {
    return std::unexpected("the signature's algorithm is unknown");
  }
  std::copy_n(raw->begin() + 2, 8, sig.key_id.begin());
  std::copy_n(raw->begin() + 10, 64, sig.signature.begin());
  const std::string_view trusted = (*lines)[2];
  if (!trusted.starts_with(kTrustedPrefix)) return std::unexpected("the trusted comment line is missing");
  // Kept byte for byte, trailing spaces included, since the global signature is checked over
  // exactly these bytes.
  sig.trusted_comment = std::string(trusted.substr(kTrustedPrefix.size()));
  auto global = decode_exact<64>((*lines)[3], "the global signature line");
  if (!global) return std::unexpected(global.error());
  sig.global_signature = *global;
  return sig;
}

std::expected<Signature, std::string> Signature::from_base64(std::string_view text) {
  auto file = decode_file(text);
  if (!file) return std::unexpected(file.error());
  return parse(*file);
}

std::expected<void, std::string> check(std::string_view data, const Signature& signature, const PublicKey& key) {
  // Compared first, so signing with another key gets its own message rather than a plain mismatch.
  if (signature.key_id != key.key_id) return std::unexpected("the signature was made with another key");
  std::string digest;
  if (signature.algorithm == Algorithm::Prehashed) {
    auto hashed = blake2b512(data);
    if (!hashed) return std::unexpected(hashed.error());
    digest = std::move(*hashed);
    // `data` now views `digest`, which is declared outside the branch so that it outlives the
    // verification below.
    data = digest;
  }
  if (!ed25519_valid(key.key, signature.signature, data)) return std::unexpected("the signature doesn't match the data");
  // The 64 signature bytes with the trusted comment appended, the message the global signature
  // signs.
  std::string global(signature.signature.begin(), signature.signature.end());
  global += signature.trusted_comment;
  if (!ed25519_valid(key.key, signature.global_signature, global))
    return std::unexpected("the trusted comment doesn't match its signature");
  return {};
}

std::expected<void, Failure> verify(std::string_view data, std::string_view signature_base64,
                                    std::string_view key_base64) {
  // The key is parsed before the signature, so when both are broken the failure reports Step::Key.
  auto key = PublicKey::from_base64(key_base64);
  if (!key) return std::unexpected(Failure{Step::Key, key.error()});
  auto signature = Signature::from_base64(signature_base64);
  if (!signature) return std::unexpected(Failure{Step::Signature, signature.error()});
  if (auto ok = check(data, *signature, *key); !ok) return std::unexpected(Failure{Step::Check, ok.error()});
  return {};
}

}  // namespace swl_sync::minisign
