/*
 * Joins the signed fields in a fixed order; a change to order or separators would invalidate
 * existing signatures.
 */
#include "core/release_signature.h"

namespace lumafen {

std::string signedMessage(const SignedRelease& release) {
  std::string message;
  for (const std::string* line : {&release.version, &release.os, &release.arch, &release.package, &release.sha256})
    message += *line + "\n";
  return kSignatureContext + ("\n" + message);
}

}  // namespace lumafen
