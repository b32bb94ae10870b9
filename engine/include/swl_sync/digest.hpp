#pragma once
// Message digests on OpenSSL's libcrypto (EVP), the project's one crypto library.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace swl_sync::digest {

using Sha256 = std::array<std::uint8_t, 32>;

// The SHA-256 digest of `bytes`. OpenSSL fails here only when it cannot
// allocate or has no SHA-256 at all (a broken installation); the program can
// do nothing without it, so that ends the process like an allocation failure.
Sha256 sha256(std::string_view bytes);

// Lower-case hexadecimal, two digits per byte: {0x0a, 0xff} gives "0aff".
std::string hex(std::span<const std::uint8_t> bytes);

}  // namespace swl_sync::digest
