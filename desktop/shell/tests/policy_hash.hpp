#pragma once
// The tests' own reckoning of a script's hash in the policy's form
// ("'sha256-<Base64>'"), made apart from the generator's code so that the two
// check each other.

#include <string>
#include <string_view>

#include "minisign_tool.hpp"
#include "swl_sync/digest.hpp"

namespace shell_test {

inline std::string policy_hash(std::string_view script) {
  const auto digest = swl_sync::digest::sha256(script);
  return "'sha256-" + swl_test::base64(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size())) +
         "'";
}

}  // namespace shell_test
