// Any bytes through ditto's decoders, one target for all six: the first byte
// picks the method, so that one run (and one corpus, whose seeds hold a valid
// stream of each) covers every decoder path. Layout: method (byte 0, modulo 6),
// the declared size (bytes 1-3, little-endian, its low 20 bits), a split (byte
// 4), then the data.
//
// Each input is decoded in pieces of 1 + 61 × split bytes into an output buffer
// of 1 + 17 × split bytes, then whole into a 256 KiB buffer by a fresh decoder,
// then in pieces again by the first. All three must keep the entry or refuse it
// alike, and keep the same bytes: a decoder's result may not depend on how its
// input or output is cut or on the entry before. Output counts up to the declared size, where the
// entry reader stops. A piece outside its buffer, a difference, a crash or a
// hang aborts.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "decoders.h"
#include "zip_format.h"

namespace {

using ditto::Decoded;

constexpr std::size_t kHeader = 5;
constexpr std::size_t kWholeBuffer = 256 << 10;

struct TooLarge {};

struct Result {
  Decoded status = Decoded::Going;
  bool tooLarge = false;
  std::uint64_t written = 0;
  std::uint64_t hash = 14695981039346656037ull;  // FNV-1a of the output

  /// What the reader would do: keep the entry (the data ended, within its
  /// size), or refuse it. Which refusal may differ with the cut: a library may
  /// find damage before or after handing on what came before it.
  bool kept() const { return status == Decoded::Ended && !tooLarge; }
  bool operator==(const Result& other) const {
    return kept() == other.kept() && (!kept() || (written == other.written && hash == other.hash));
  }
};

Result decode(ditto::Decoder& decoder, std::size_t method, std::uint16_t flags, const std::uint8_t* data,
              std::size_t size, std::uint64_t declared, std::size_t piece,
              const unsigned char* buffer, std::size_t capacity) {
  Result result;
  const ditto::DecodedPiece output = [&](const unsigned char* bytes, std::size_t length) {
    const bool inBuffer = bytes >= buffer && bytes + length <= buffer + capacity;
    const bool inInput = bytes >= data && bytes + length <= data + size;
    if (length == 0 || !(method == ditto::kStoredSlot ? inInput : inBuffer)) {
      std::fprintf(stderr, "a decoded piece of %zu bytes lies outside its buffer\n", length);
      std::abort();
    }
    // The bytes up to the declared size count whatever the pieces; past it the
    // reader stops.
    const bool tooLarge = length > declared - result.written;
    if (tooLarge) length = static_cast<std::size_t>(declared - result.written);
    for (std::size_t i = 0; i < length; ++i) result.hash = (result.hash ^ bytes[i]) * 1099511628211ull;
    result.written += length;
    if (tooLarge) throw TooLarge{};
  };
  decoder.begin(size, declared, flags);
  try {
    std::size_t at = 0;
    do {
      const std::size_t length = std::min(piece, size - at);
      result.status = decoder.decode(data + at, length, at + length == size, output);
      at += length;
    } while (result.status == Decoded::Going && at < size);
  } catch (const TooLarge&) {
    result.tooLarge = true;
  }
  return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < kHeader) return 0;
  const std::size_t method = data[0] % ditto::kMethodCount;
  // The flags the local header gives (an LZMA entry's end marker), from the same byte.
  const auto flags = static_cast<std::uint16_t>(data[0] & 0x80 ? ditto::zip::kFlagLzmaEndMarker : 0);
  // Below 1 MiB: enough for every buffer boundary, few enough bytes to stay fast.
  const std::uint64_t declared = (data[1] | data[2] << 8 | static_cast<std::uint64_t>(data[3]) << 16) & 0xfffff;
  const std::size_t split = data[4];
  data += kHeader;
  size -= kHeader;

  const std::size_t smallCapacity = 1 + 17 * split;
  std::vector<unsigned char> small(smallCapacity), whole(kWholeBuffer);
  // In pieces, whole by a fresh decoder, then in pieces again by the first one,
  // as a reader reuses its decoders: begin() must forget the entry before.
  std::unique_ptr<ditto::Decoder> decoder = ditto::kMethods[method].make(small.data(), smallCapacity);
  const Result pieces =
      decode(*decoder, method, flags, data, size, declared, 1 + 61 * split, small.data(), smallCapacity);
  std::unique_ptr<ditto::Decoder> other = ditto::kMethods[method].make(whole.data(), kWholeBuffer);
  const Result once = decode(*other, method, flags, data, size, declared, size + 1, whole.data(), kWholeBuffer);
  const Result again =
      decode(*decoder, method, flags, data, size, declared, 1 + 61 * split, small.data(), smallCapacity);
  if (!(pieces == once) || !(pieces == again)) {
    std::fprintf(stderr,
                 "method %d: in pieces status %d, %llu bytes, too large %d; whole status %d, "
                 "%llu bytes, too large %d; in pieces again status %d, %llu bytes\n",
                 static_cast<int>(ditto::kMethods[method].number), static_cast<int>(pieces.status),
                 static_cast<unsigned long long>(pieces.written), pieces.tooLarge,
                 static_cast<int>(once.status), static_cast<unsigned long long>(once.written),
                 once.tooLarge, static_cast<int>(again.status),
                 static_cast<unsigned long long>(again.written));
    std::abort();
  }
  return 0;
}
