#pragma once
// The keys whose signature a release must carry, and the check of a release's
// signature against them. Keys come only from places a store cannot reach: the
// ones built into the installer and the files an administrator puts in the system
// folder. Pure functions but `loadTrustedKeys`, which reads that folder.

#include <optional>
#include <string>
#include <vector>

#include "core/release_signature.h"

namespace lumafen {

/// The keys of one key file's `text`. Each line, with the spaces and tabs around
/// it taken off, is empty, a comment beginning with "#", or the canonical base64
/// of a 32-byte Ed25519 public key. nullopt when any line is none of these.
std::optional<std::vector<PublicKey>> keysFromText(const std::string& text);

/// The trusted keys and what was passed over on the way.
struct TrustedKeys {
  /// Each key once, built-in keys first.
  std::vector<PublicKey> keys;
  /// One sentence per key file that was ignored, for standard error.
  std::vector<std::string> notes;
};

/// The keys of `builtIn` (a key file's text) and of every file in `folder` that
/// only root can change (see platform::rootOnlyFiles). A file that fails that
/// test or holds a line that is not a key is ignored as a whole, with a note.
/// Raises `Failure` when `builtIn` itself is not a key file's text.
TrustedKeys trustedKeysFrom(const std::string& builtIn, const std::string& folder);

/// The system folder of trusted keys: /etc/lumafen-setup/trusted-keys.d, or in a
/// build made with test hooks $LUMAFEN_TEST_TRUSTED_KEYS_DIR when set.
std::string trustedKeysFolder();

/// trustedKeysFrom the keys built into this installer and trustedKeysFolder().
TrustedKeys loadTrustedKeys();

/// Raises `Failure` with the refusal for the user unless `signature` (the asset's
/// "signature" member; nullopt when absent, the empty text when not a text) is the
/// base64 Ed25519 signature of signedMessage(`release`) by one of `trusted`, and
/// `release.sha256` is 64 lower-case hexadecimal digits. With no trusted key it
/// does nothing.
void checkSignature(const SignedRelease& release, const std::optional<std::string>& signature,
                    const std::vector<PublicKey>& trusted);

}  // namespace lumafen
