#pragma once
// The SHA-256 of bytes as tests compare it with what the product reports: an
// independent computation by OpenSSL in one call, not the product's own code.

#include <string>

namespace lumafen::test {

/// The SHA-256 of `bytes` as 64 lower-case hexadecimal characters.
std::string sha256Hex(const std::string& bytes);

}  // namespace lumafen::test
