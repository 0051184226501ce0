#pragma once
// The store protocol: which release is current, and where its build for this
// machine lies.

#include <cstddef>
#include <string>
#include <vector>

#include "core/release.h"
#include "core/release_signature.h"

namespace lumafen {

/// Asks the store (one POST to storeBase + the app-version path) for the current
/// release and picks the zip of the app for `arch` ("arm64" or "x64"). Blocks the
/// calling thread for the exchange, which is bounded: 30 seconds to connect and for
/// each further piece, 60 seconds in all, `kMaxAnswerSize` received in all. Raises
/// only `Failure`, with the store's messages (and, asking nothing, the settings'
/// `keysRefusal` when set); one for a transport failure carries
/// the transport's reason in `Failure::reason`.
Release latestRelease(const std::string& arch);

/// The most bytes of an answer that are read; a longer one is unreadable.
inline constexpr std::size_t kMaxAnswerSize = 1 << 20;

/// The decision behind `latestRelease`: the store's answer `body` read for `arch`,
/// addresses joined to `storeBase`. Raises `Failure` for every unusable answer,
/// including one longer than `kMaxAnswerSize`, nested deeper than 64 levels or
/// holding more than 65,536 values, so that reading any answer takes little memory.
/// With `trusted` keys the chosen asset's "signature" must be one of theirs
/// (checkSignature, store/signature_check.h); with none it is not looked at. The
/// asset's optional "manifest" ({"url", "sha256"}) becomes `Release::manifest`;
/// with trusted keys only when the signature covers it too (the v2 message), and
/// set aside with `Release::manifestNote` when only the archive is signed (v1).
Release releaseFromAnswer(const std::string& body, const std::string& arch,
                          const std::string& storeBase, const std::vector<PublicKey>& trusted = {});

}  // namespace lumafen
