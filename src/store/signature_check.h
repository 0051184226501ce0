#pragma once
// The check of a release's signature against the trusted keys (store/trusted_keys.h):
// the one decision whether the store's chosen release was signed by its maker.

#include <optional>
#include <string>
#include <vector>

#include "core/release_signature.h"

namespace lumafen {

/// Raises `Failure` with the refusal for the user unless `signature` (the asset's
/// "signature" member; nullopt when absent, the empty text when not a text) is the
/// base64 Ed25519 signature of signedMessage(`release`) by one of `trusted`, and
/// `release.sha256` is 64 lower-case hexadecimal digits. With no trusted key it
/// does nothing.
void checkSignature(const SignedRelease& release, const std::optional<std::string>& signature,
                    const std::vector<PublicKey>& trusted);

}  // namespace lumafen
