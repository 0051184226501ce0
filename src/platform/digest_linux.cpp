/*
 * Computes SHA-256 through OpenSSL's EVP calls: the constructor sets up the context, update feeds
 * it, finish writes out the digest. An OpenSSL result other than 1 becomes a PlatformError.
 */
#include "platform/digest.h"

#include <openssl/evp.h>

#include "core/failure.h"
#include "core/text.h"

namespace lumafen::platform {

namespace {
[[noreturn]] void hashFailed() { throw PlatformError(text("Couldn't compute SHA-256: the OpenSSL digest failed")); }
}  // namespace

Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
  if (!context_ || EVP_DigestInit_ex(context_, EVP_sha256(), nullptr) != 1) {
    // The destructor does not run after a throwing constructor, so the context is freed here.
    EVP_MD_CTX_free(context_);
    hashFailed();
  }
}

Sha256::~Sha256() { EVP_MD_CTX_free(context_); }

void Sha256::update(const void* bytes, std::size_t size) {
  if (EVP_DigestUpdate(context_, bytes, size) != 1) hashFailed();
}

Sha256Digest Sha256::finish() {
  Sha256Digest digest{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context_, digest.data(), &length) != 1 || length != digest.size()) hashFailed();
  return digest;
}

}  // namespace lumafen::platform
