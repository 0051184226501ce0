/*
 * Wraps an Ed25519 key pair held by OpenSSL: it is generated or read from PEM, written to a new
 * file, and used to sign a release description. Both ways of making a key end in the same
 * constructor, which takes ownership of the raw OpenSSL pointer. Public keys and signatures leave
 * as Base64 text, and failures as exceptions.
 */
#include "signing_key.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "platform/signature.h"

namespace lumafen::release {

namespace {

using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;

// Being noreturn, it lets callers go on after a failed check without a return of their own.
[[noreturn]] void openSslFailed(const std::string& what) { throw std::runtime_error(what + " (OpenSSL failed)."); }

}  // namespace

SigningKey::SigningKey(evp_pkey_st* key) : key_(key, &EVP_PKEY_free) {}

SigningKey SigningKey::generate() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (!key) openSslFailed("Cannot make an Ed25519 key pair");
  return SigningKey(key);
}

SigningKey SigningKey::load(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("Cannot read the private key " + path + ".");
  std::ostringstream pem;
  pem << in.rdbuf();
  const std::string text = pem.str();
  // The BIO reads from text without copying it, so text must outlive it; locals are destroyed in
  // reverse order, which ensures that.
  Bio bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), &BIO_free);
  EVP_PKEY* key = bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr;
  if (!key || EVP_PKEY_get_id(key) != EVP_PKEY_ED25519) {
    // No owner holds the pointer yet, so it is freed by hand before throwing. EVP_PKEY_free
    // accepts null, which covers text that did not parse.
    EVP_PKEY_free(key);
    throw std::runtime_error(path + " is not an Ed25519 private key.");
  }
  return SigningKey(key);
}

// Renders the PEM in memory first, so an OpenSSL failure leaves no file behind.
void SigningKey::save(const std::string& path) const {
  Bio bio(BIO_new(BIO_s_mem()), &BIO_free);
  // The null cipher means the PEM is not encrypted; only the file's mode restricts who can read
  // it.
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key_.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
    openSslFailed("Cannot write the private key");
  char* data = nullptr;
  // Here data points into the BIO's own buffer and stays valid only while bio lives.
  const long size = BIO_get_mem_data(bio.get(), &data);

  // O_EXCL makes the call fail if the path exists, so an earlier key is never overwritten.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("Cannot create " + path + ": " + std::strerror(errno) + ".");
  // The mode is set again: a umask never widens it, but a file system may ignore the one given to open.
  bool written = fchmod(fd, 0600) == 0 && write(fd, data, static_cast<std::size_t>(size)) == size;
  // fsync() and close() stand on the left of && so that they run even after an earlier step
  // failed; otherwise the descriptor could stay open.
  written = fsync(fd) == 0 && written;
  const int error = errno;
  written = close(fd) == 0 && written;
  if (!written) {
    // Removes the incomplete file, which would otherwise also make a second attempt fail on
    // O_EXCL.
    unlink(path.c_str());
    throw std::runtime_error("Cannot write " + path + ": " + std::strerror(error) + ".");
  }
}

PublicKey SigningKey::publicKey() const {
  PublicKey key{};
  std::size_t size = key.size();
  // On input size is the room available and on output the bytes written; any difference means the
  // key does not fill the array exactly.
  if (EVP_PKEY_get_raw_public_key(key_.get(), key.data(), &size) != 1 || size != key.size())
    openSslFailed("Cannot read the public key");
  return key;
}

std::string SigningKey::publicKeyText() const {
  const PublicKey key = publicKey();
  return platform::toBase64(std::vector<std::uint8_t>(key.begin(), key.end()));
}

std::string SigningKey::sign(const SignedRelease& release) const {
  const std::string message = signedMessage(release);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  std::vector<std::uint8_t> signature(kSignatureSize);
  std::size_t size = signature.size();
  // Ed25519 does its own hashing, so the digest argument must be null and the message is signed in
  // one call rather than in updates.
  if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
      EVP_DigestSign(context.get(), signature.data(), &size, reinterpret_cast<const unsigned char*>(message.data()),
                     message.size()) != 1 ||
      size != kSignatureSize)
    openSslFailed("Cannot sign the release");
  return platform::toBase64(signature);
}

// Base64 contains no quotes or backslashes, so the text needs no JSON escaping: "AbC=" becomes
// "signature": "AbC=".
std::string signatureMember(const std::string& signature) { return "\"signature\": \"" + signature + "\""; }

}  // namespace lumafen::release
