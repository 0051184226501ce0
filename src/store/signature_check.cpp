/*
 * Accepts a release by returning and refuses it by throwing `Failure`. The signature text is
 * decoded from base64 and its length checked, then the bytes are tried against the trusted keys
 * over the message that signedMessage builds from the release.
 */
#include "store/signature_check.h"

#include <algorithm>

#include "core/failure.h"
#include "core/text.h"
#include "platform/signature.h"

namespace lumafen {

namespace {

bool isLowerHex(const std::string& digits) {
  return std::all_of(digits.begin(), digits.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

void checkSignature(const SignedRelease& release, const std::optional<std::string>& signature,
                    const std::vector<PublicKey>& trusted) {
  if (trusted.empty()) return;
  if (!signature) throw Failure(text("The latest release isn't signed. This installer only installs releases signed by their maker."));
  const auto bytes = platform::fromBase64(*signature);
  if (!bytes || bytes->size() != kSignatureSize)
    throw Failure(text(
        "The latest release's signature can't be read. This installer only installs releases signed by their maker."));
  // Only a digest can end the message, so the message reads one way only, whatever the version holds.
  const std::string message = signedMessage(release);
  // The digest's shape is tested before any key is tried, so 64 digits with one upper-case "A" are
  // refused even under a good signature; releaseFromAnswer lower-cases the digest beforehand. One
  // matching key is enough.
  const bool byTrustedKey = release.sha256.size() == 64 && isLowerHex(release.sha256) &&
                            std::any_of(trusted.begin(), trusted.end(), [&](const PublicKey& key) {
                              return platform::ed25519Verifies(key, message, *bytes);
                            });
  if (!byTrustedKey)
    throw Failure(text("The latest release isn't signed by a key this installer trusts. This installer only "
                       "installs releases signed by their maker."));
}

}  // namespace lumafen
