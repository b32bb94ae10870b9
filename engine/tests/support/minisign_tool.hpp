#pragma once
// The real `minisign` tool as a test peer: a throw-away key pair generated in a
// temporary folder for one test, and signatures made with it. Nothing secret
// is ever committed; the key dies with its folder.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "temp_dir.hpp"

namespace swl_test {

// Standard Base64 with padding, as the travelling key and signature use it.
std::string base64(std::string_view bytes);

class MinisignKey {
 public:
  // Runs `minisign -G -W`; throws when the tool fails.
  MinisignKey();
  // An existing pair without a password, such as the build's throw-away one
  // whose public half is compiled in; copied, so the originals stay as they are.
  MinisignKey(const std::filesystem::path& public_file, const std::filesystem::path& secret_file);

  // The public key file's text, and its Base64 as the program receives it.
  std::string public_file() const;
  std::string public_base64() const { return base64(public_file()); }

  // Signs `data` with `minisign -S` (`legacy` adds -l; a trusted comment is
  // given with -t, else minisign writes its own, naming the file "data") and
  // returns the signature file's text.
  std::string sign_file(std::string_view data, bool legacy = false,
                        std::optional<std::string> trusted_comment = std::nullopt) const;
  std::string sign_base64(std::string_view data, bool legacy = false,
                          std::optional<std::string> trusted_comment = std::nullopt) const {
    return base64(sign_file(data, legacy, std::move(trusted_comment)));
  }

 private:
  TempDir dir_;
};

}  // namespace swl_test
