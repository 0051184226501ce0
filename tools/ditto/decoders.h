#pragma once
// The decoders of the compression methods ditto extracts, behind one interface:
// stored, deflate, bzip2, LZMA, xz and zstd, each in a unit of its own
// (decoder_METHOD.cpp). A decoder takes an entry's data in pieces, in order, and
// hands on what it makes in pieces no larger than the output buffer it was given,
// so its memory stays the same whatever the entry's size. It only decodes: the
// caller holds the result to the entry's declared size and CRC-32 and stops it as
// soon as it would pass that size. A decoder serves entry after entry (begin()
// starts each) and belongs to one thread.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "zip_index.h"

namespace ditto {

/// What the pieces handed in so far came to.
enum class Decoded {
  Going,        ///< all input used; the compressed data goes on
  Ended,        ///< the compressed data ended; input after its end is ignored
  Damaged,      ///< the data is not valid for its method
  NeedsMemory,  ///< it asks for more memory than kDecoderMemoryLimit
};

/// The most memory an xz stream or a zstd frame may ask for (its dictionary or
/// window, mostly): as much as zstd's own tool and bsdtar allow a zstd window,
/// twice what the largest presets of xz, 7-Zip and zstd (xz -9e, zstd --ultra
/// -22) need. LZMA's dictionary is instead cut to the entry's size, which the
/// room check has bounded.
constexpr std::uint64_t kDecoderMemoryLimit = 128ull << 20;

/// Receives decoded bytes; may throw to stop decoding.
using DecodedPiece = std::function<void(const unsigned char* data, std::size_t size)>;

class Decoder {
 public:
  virtual ~Decoder() = default;
  /// Starts an entry whose data is `compressedSize` bytes long and declares `size`
  /// bytes. Raises std::bad_alloc when the decoder's state cannot be made.
  virtual void begin(std::uint64_t compressedSize, std::uint64_t size) = 0;
  /// Decodes the next `length` bytes of the entry's data, handing on all it can
  /// make of them; `last` says no more follow.
  virtual Decoded decode(const unsigned char* input, std::size_t length, bool last,
                         const DecodedPiece& output) = 0;
};

/// True for the zip compression methods a decoder exists for.
bool isDecodable(std::uint16_t method);

/// The name of zip compression method `method` ("bzip2", "PPMd", "Implode"), or ""
/// for a number no method is known by.
std::string compressionName(std::uint16_t method);

/// A decoder for `method` (one isDecodable() accepts) that makes its pieces in
/// `buffer`, `capacity` bytes, which it does not own.
std::unique_ptr<Decoder> makeDecoder(Compression method, unsigned char* buffer,
                                     std::size_t capacity);

/// One call of a streaming library over the input it holds: how many bytes it
/// made, how much input it has left, and whether it can go on.
struct Step {
  std::size_t made = 0;
  std::size_t inputLeft = 0;
  Decoded status = Decoded::Going;
};

/// The loop every streaming decoder shares: runs `step` (the library over its
/// input, into `buffer`) and hands on what it made, until the stream ends or fails
/// or the input is used up with room left over. A call that neither makes output
/// nor takes input counts as damaged data, so a library that stalls cannot hang.
template <typename Run>
Decoded drain(unsigned char* buffer, std::size_t capacity, const DecodedPiece& output, Run step) {
  std::size_t inputBefore = static_cast<std::size_t>(-1);
  for (;;) {
    const Step s = step(buffer, capacity);
    if (s.made > 0) output(buffer, s.made);
    if (s.status != Decoded::Going) return s.status;
    if (s.inputLeft == 0 && s.made < capacity) return Decoded::Going;
    if (s.made == 0 && s.inputLeft == inputBefore) return Decoded::Damaged;
    inputBefore = s.inputLeft;
  }
}

// The units, one per method.
std::unique_ptr<Decoder> makeStoredDecoder();
std::unique_ptr<Decoder> makeDeflateDecoder(unsigned char* buffer, std::size_t capacity);
std::unique_ptr<Decoder> makeBzip2Decoder(unsigned char* buffer, std::size_t capacity);
std::unique_ptr<Decoder> makeLzmaDecoder(unsigned char* buffer, std::size_t capacity);
std::unique_ptr<Decoder> makeXzDecoder(unsigned char* buffer, std::size_t capacity);
std::unique_ptr<Decoder> makeZstdDecoder(unsigned char* buffer, std::size_t capacity);

}  // namespace ditto
