/*
 * Builds the exact bytes a release signature covers, so field order and line feeds must stay
 * fixed.
 */
#include "core/release_signature.h"

namespace lumafen {

std::string signedMessage(const SignedRelease& release) {
  std::string message;
  for (const std::string* line : {&release.version, &release.os, &release.arch, &release.package, &release.sha256})
    message += *line + "\n";
  // An empty manifest digest selects v1.
  if (release.manifestSha256.empty()) return kSignatureContext + ("\n" + message);
  return kSignatureContextV2 + ("\n" + message) + release.manifestSha256 + "\n";
}

}  // namespace lumafen
