#pragma once
// The keys whose signature a release must carry. Keys come only from places a
// store cannot reach: the ones built into the installer and the files an
// administrator puts in the system folder (platform::trustedKeysFolder). Pure
// functions but `loadTrustedKeys`, which reads that folder. The check of a
// release's signature against them is in store/signature_check.h.

#include <optional>
#include <string>
#include <vector>

#include "core/release_signature.h"

namespace lumafen {

/// The keys of one key file's `text`. Each line, with the spaces and tabs around
/// it taken off, is empty, a comment beginning with "#", or the canonical base64
/// of a 32-byte Ed25519 public key, which may be followed by spaces or tabs and a
/// comment beginning with "#". nullopt when any line is none of these.
std::optional<std::vector<PublicKey>> keysFromText(const std::string& text);

/// The trusted keys and what was passed over on the way.
struct TrustedKeys {
  /// Each key once, built-in keys first.
  std::vector<PublicKey> keys;
  /// One sentence per key file that was ignored, for standard error.
  std::vector<std::string> notes;
  /// Set when no key was found although the folder names something (every item in
  /// it was ignored, or the folder itself was): the sentence, naming the first such
  /// file and why, that refuses every release until it is mended. An administrator
  /// who placed a key meant releases to be signed; a mistake must not undo that.
  std::string refusal;
};

/// The keys of `builtIn` (a key file's text) and of every file in `folder` that
/// only root can change (see platform::rootOnlyFiles). A file that fails that
/// test, holds a line that is not a key or holds no key is ignored as a whole,
/// with a note; when that leaves no key at all, `refusal` says so.
/// Raises `Failure` when `builtIn` itself is not a key file's text.
TrustedKeys trustedKeysFrom(const std::string& builtIn, const std::string& folder);

/// trustedKeysFrom the keys built into this installer and platform::trustedKeysFolder().
TrustedKeys loadTrustedKeys();

}  // namespace lumafen
