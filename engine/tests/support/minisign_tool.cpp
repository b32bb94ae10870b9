/*
 * Drives the real minisign command line through `run` from process.hpp. Each MinisignKey keeps its
 * key pair in its own TempDir under the fixed names key.pub and key.sec, whether generated there
 * or copied in. Signing writes the data to a file in that folder, has minisign sign it, and reads
 * back the signature file. Base64 is done with OpenSSL's EVP_EncodeBlock.
 */
#include "minisign_tool.hpp"

#include <openssl/evp.h>

#include <stdexcept>
#include <vector>

#include "process.hpp"

namespace swl_test {

std::string base64(std::string_view bytes) {
  // EVP_EncodeBlock writes 4 characters per started 3-byte group plus a terminating zero, hence
  // the extra byte; e.g. 5 bytes give 4 * ((5 + 2) / 3) = 8 characters in a buffer of 9. The
  // resize drops the zero, since `n` does not count it.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

MinisignKey::MinisignKey() {
  const auto pub = (dir_ / "key.pub").string();
  const auto sec = (dir_ / "key.sec").string();
  // -W makes the secret key without a password, so the later signing runs never prompt.
  if (run({"minisign", "-G", "-W", "-p", pub, "-s", sec}) != 0) throw std::runtime_error("minisign -G failed");
}

MinisignKey::MinisignKey(const std::filesystem::path& public_file, const std::filesystem::path& secret_file) {
  std::filesystem::copy_file(public_file, dir_ / "key.pub");
  std::filesystem::copy_file(secret_file, dir_ / "key.sec");
}

std::string MinisignKey::public_file() const {
  auto text = read(dir_ / "key.pub");
  if (!text) throw std::runtime_error("no public key file");
  return *text;
}

std::string MinisignKey::sign_file(std::string_view data, bool legacy,
                                   std::optional<std::string> trusted_comment) const {
  const auto file = dir_ / "data";
  const auto sig = dir_ / "data.minisig";
  write(file, data);
  // Removing the old signature first means the read below cannot return the previous call's
  // signature if minisign wrote none; the data file is simply overwritten.
  std::filesystem::remove(sig);
  std::vector<std::string> argv = {"minisign", "-S", "-s", (dir_ / "key.sec").string(), "-m", file.string(),
                                   "-x", sig.string()};
  if (legacy) argv.push_back("-l");
  if (trusted_comment) {
    argv.push_back("-t");
    argv.push_back(std::move(*trusted_comment));
  }
  if (run(argv) != 0) throw std::runtime_error("minisign -S failed");
  auto text = read(sig);
  if (!text) throw std::runtime_error("no signature file");
  return *text;
}

}  // namespace swl_test
