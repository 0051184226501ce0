/*
 * Converts between bytes and base64 and checks Ed25519 signatures with OpenSSL's EVP functions;
 * decoding leans on encoding, since a text is accepted only if its bytes encode back to it.
 */
#include "platform/signature.h"

#include <openssl/evp.h>

#include <memory>

namespace lumafen::platform {

std::optional<std::vector<std::uint8_t>> fromBase64(const std::string& text) {
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  std::vector<std::uint8_t> bytes(text.size() / 4 * 3);
  const int decoded =
      EVP_DecodeBlock(bytes.data(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  // Malformed text gives -1, and spaces trimmed from the ends give a smaller count; both differ
  // from the full size.
  if (decoded != static_cast<int>(bytes.size())) return std::nullopt;
  // EVP_DecodeBlock counts padding as zero bytes and forgives spaces around the
  // text; the padding is taken off here, and only the one canonical spelling of
  // the bytes passes the comparison below.
  std::size_t padding = 0;
  while (padding < 2 && text[text.size() - 1 - padding] == '=') ++padding;
  // "AA==" decodes to three bytes; its two padding characters take off two, which leaves one.
  bytes.resize(bytes.size() - padding);
  if (toBase64(bytes) != text) return std::nullopt;
  return bytes;
}

std::string toBase64(const std::vector<std::uint8_t>& bytes) {
  // Four characters for each started group of three bytes, plus the null that EVP_EncodeBlock
  // writes: one byte needs 5, and the resize below drops the null again.
  std::string text((bytes.size() + 2) / 3 * 4 + 1, '\0');
  const int written =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes.data(), static_cast<int>(bytes.size()));
  text.resize(static_cast<std::size_t>(written));
  return text;
}

bool ed25519Verifies(const PublicKey& key, const std::string& message, const std::vector<std::uint8_t>& signature) {
  if (signature.size() != kSignatureSize) return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> publicKey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()), &EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!publicKey || !context) return false;
  // No digest is named because Ed25519 does its own hashing, which is also why the message goes in
  // whole, in one call.
  if (EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, publicKey.get()) != 1) return false;
  return EVP_DigestVerify(context.get(), signature.data(), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

}  // namespace lumafen::platform
