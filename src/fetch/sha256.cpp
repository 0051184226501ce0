/*
 * Feeds a file's bytes chunk by chunk into one SHA-256 state and writes the result as hex. Both
 * file overloads share one template, so a path and an already opened item are hashed alike.
 */
#include "fetch/sha256.h"

#include <memory>

#include "platform/digest.h"
#include "platform/files.h"

namespace lumafen {

namespace {
constexpr std::size_t kChunk = 1 << 20;
}  // namespace

std::string hexDigest(const platform::Sha256Digest& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(digest.size() * 2);
  for (std::uint8_t byte : digest) {
    // High four bits first: 0x3C gives "3", then "c".
    text.push_back(kDigits[byte >> 4]);
    text.push_back(kDigits[byte & 0x0F]);
  }
  return text;
}

namespace {
// `Reader` needs only a `read(buffer, size)` returning the bytes got; 0 ends the loop, so a short
// read is hashed and reading goes on.
template <typename Reader>
std::string sha256Of(Reader& file) {
  platform::Sha256 hash;
  // One buffer for the whole file: each chunk is hashed straight from it.
  auto chunk = std::make_unique_for_overwrite<unsigned char[]>(kChunk);
  while (std::size_t got = file.read(chunk.get(), kChunk)) hash.update(chunk.get(), got);
  return hexDigest(hash.finish());
}
}  // namespace

std::string sha256(const std::string& of) {
  platform::FileReader file(of);
  return sha256Of(file);
}

std::string sha256(platform::ItemInside& item) { return sha256Of(item); }

}  // namespace lumafen
