/*
 * Feeds a file to OpenSSL's incremental digest one chunk at a time and turns the raw result into
 * hex text. OpenSSL status codes pass through one helper that throws, and smart-pointer ownership
 * of the context keeps those exceptions from leaking it.
 */
#include "sha256_file.h"

#include <openssl/evp.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <vector>

namespace lumafen::store {

namespace {

using DigestContext = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

void check(int ok) {
  if (ok != 1) throw std::runtime_error("OpenSSL could not compute a SHA-256 digest.");
}

}  // namespace

std::string sha256OfFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("Cannot read " + file.string() + ".");

  DigestContext context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!context) throw std::runtime_error("OpenSSL could not compute a SHA-256 digest.");
  check(EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr));
  std::vector<char> chunk(1 << 20);
  while (in) {
    in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    // The last read usually comes up short, so gcount() decides how much is hashed: 1.5 MiB
    // arrives as 1048576 and then 524288 bytes, and an empty file as one update of 0 bytes.
    check(EVP_DigestUpdate(context.get(), chunk.data(), static_cast<std::size_t>(in.gcount())));
  }
  // End of file and a read error both end the loop; without this test an error would yield the
  // digest of a partial file.
  if (in.bad()) throw std::runtime_error("Cannot read " + file.string() + ".");

  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  check(EVP_DigestFinal_ex(context.get(), digest, &length));
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    // Two digits and the terminating null; the padding in the format keeps 0x0a as "0a".
    char pair[3];
    std::snprintf(pair, sizeof pair, "%02x", digest[i]);
    hex += pair;
  }
  return hex;
}

}  // namespace lumafen::store
