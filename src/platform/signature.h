#pragma once
// Base64 and Ed25519 signature checks (OpenSSL). Pure functions of their
// arguments, safe from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/release_signature.h"

namespace lumafen::platform {

/// The bytes of `text` when it is canonical base64 (RFC 4648, standard alphabet):
/// a non-empty multiple of four characters, "=" only as the padding at its end, no
/// spaces or line breaks, unused bits zero. Anything else gives nullopt.
std::optional<std::vector<std::uint8_t>> fromBase64(const std::string& text);

/// `bytes` as canonical base64.
std::string toBase64(const std::vector<std::uint8_t>& bytes);

/// Whether `signature` (64 bytes) is `key`'s Ed25519 signature of `message`.
/// False for a signature of any other size, and for a key OpenSSL refuses.
bool ed25519Verifies(const PublicKey& key, const std::string& message, const std::vector<std::uint8_t>& signature);

}  // namespace lumafen::platform
