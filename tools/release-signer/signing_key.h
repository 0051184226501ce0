#pragma once
// The maker's side of release signatures: an Ed25519 private key kept in a PEM
// file (PKCS #8) that only its owner may read, and the signatures made with it.
// The message, the base64 and the check are the installer's own
// (core/release_signature.h, platform/signature.h), so both sides agree by
// construction.

#include <memory>
#include <string>

#include "core/release_signature.h"

struct evp_pkey_st;

namespace lumafen::release {

class SigningKey {
 public:
  /// A new random key pair.
  static SigningKey generate();
  /// The key in the PEM file `path`; raises std::runtime_error when it cannot be
  /// read or is not an Ed25519 private key.
  static SigningKey load(const std::string& path);

  /// Writes the private key to a new file `path` with mode 0600; an existing file
  /// is never replaced. Raises std::runtime_error on failure.
  void save(const std::string& path) const;

  PublicKey publicKey() const;
  /// The public key as one line of a trusted-keys file: canonical base64.
  std::string publicKeyText() const;

  /// The base64 Ed25519 signature of signedMessage(`release`).
  std::string sign(const SignedRelease& release) const;

 private:
  explicit SigningKey(evp_pkey_st* key);
  std::shared_ptr<evp_pkey_st> key_;
};

/// The asset member that carries `signature`: "\"signature\": \"" + signature + "\"".
std::string signatureMember(const std::string& signature);

}  // namespace lumafen::release
