#pragma once
// Minisign signature verification on OpenSSL's libcrypto (Ed25519, BLAKE2b-512).
//
// Keys and signatures travel as the Base64 text of the whole minisign file
// (key file: a comment line, then the key line; signature file: untrusted
// comment, signature line, trusted comment, global signature line). Both
// signature algorithms are accepted: "ED" signs the BLAKE2b-512 digest of the
// data, the legacy "Ed" signs the data itself. As minisign itself does, the
// global signature over the signature and the trusted comment is checked too,
// so an edited trusted comment fails.
//
// Shared by the addon installer and the application's self-updater; it knows
// nothing of either and returns which step failed, leaving the wording to them.

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace swl_sync::minisign {

// Decodes standard Base64 (RFC 4648 alphabet with "+" and "/") strictly: the
// length is a multiple of 4, "=" appears only as the final padding, the unused
// bits of the last character are zero and nothing else (no line breaks, no
// blanks) is allowed. "" decodes to "". Failure: a short reason.
std::expected<std::string, std::string> base64_decode(std::string_view text);

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
  KeyId key_id{};
  std::array<std::uint8_t, 32> key{};

  // Parses the text of a public key file: any comment line, then the key line
  // (Base64 of "Ed", the key id and the Ed25519 key). Lines end with LF or CRLF;
  // only blank lines may follow.
  static std::expected<PublicKey, std::string> parse(std::string_view file_text);
  // Trims whitespace at both ends, decodes the Base64, requires UTF-8 and parses.
  static std::expected<PublicKey, std::string> from_base64(std::string_view text);

  bool operator==(const PublicKey&) const = default;
};

enum class Algorithm { Prehashed, Legacy };

struct Signature {
  Algorithm algorithm = Algorithm::Prehashed;
  KeyId key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};

  // Parses the text of a signature file (four lines; only blank lines may follow).
  static std::expected<Signature, std::string> parse(std::string_view file_text);
  // Trims whitespace at both ends, decodes the Base64, requires UTF-8 and parses.
  static std::expected<Signature, std::string> from_base64(std::string_view text);
};

// Succeeds when `signature` was made over `data` by `key`: the key ids agree,
// the signature matches the data and the global signature matches the
// signature and its trusted comment. Failure: a short reason.
std::expected<void, std::string> check(std::string_view data, const Signature& signature, const PublicKey& key);

// Which step of `verify` failed, in the order they run.
enum class Step { Key, Signature, Check };

struct Failure {
  Step step;
  std::string reason;
};

// The whole check on the travelling forms: the key first, then the signature,
// then the data. verify(data, sig_b64, key_b64) fails with Step::Key for an
// empty key text, whatever the signature holds.
std::expected<void, Failure> verify(std::string_view data, std::string_view signature_base64,
                                    std::string_view key_base64);

}  // namespace swl_sync::minisign
