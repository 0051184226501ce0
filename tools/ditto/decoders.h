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
#include <iterator>
#include <memory>
#include <string>

namespace ditto {

/// What the pieces handed in so far came to.
enum class Decoded {
  Going,        ///< all input used; the compressed data goes on
  Ended,        ///< the compressed data ended; input after its end is ignored
  Damaged,      ///< the data is not valid for its method
  NeedsMemory,  ///< it asks for more memory than kDecoderMemoryLimit
};

/// The most memory an xz stream, a zstd frame or an LZMA entry may ask for (its
/// dictionary or window, mostly): as much as zstd's own tool and bsdtar allow a
/// zstd window, twice what the largest presets of xz, 7-Zip and zstd (xz -9e,
/// zstd --ultra -22) need. An LZMA dictionary is first cut to the entry's size
/// (no match reaches further back), and the LZMA dictionaries of all readers of
/// the process together take at most this much: a reader whose entry's
/// dictionary would pass it waits until others have ended theirs.
constexpr std::uint64_t kDecoderMemoryLimit = 128ull << 20;

/// Receives decoded bytes; may throw to stop decoding.
using DecodedPiece = std::function<void(const unsigned char* data, std::size_t size)>;

class Decoder {
 public:
  virtual ~Decoder() = default;
  /// Starts an entry whose data is `compressedSize` bytes long and declares `size`
  /// bytes; `flags` are its local header's general-purpose flags. Raises
  /// std::bad_alloc when the decoder's state cannot be made.
  virtual void begin(std::uint64_t compressedSize, std::uint64_t size, std::uint16_t flags) = 0;
  /// Decodes the next `length` bytes of the entry's data, handing on all it can
  /// make of them; `last` says no more follow.
  virtual Decoded decode(const unsigned char* input, std::size_t length, bool last,
                         const DecodedPiece& output) = 0;
};

// The units, one per method (decoder_METHOD.cpp): each makes a decoder that
// makes its pieces in `buffer`, `capacity` bytes, which it does not own.
std::unique_ptr<Decoder> makeStoredDecoder(unsigned char* buffer, std::size_t capacity);
std::unique_ptr<Decoder> makeDeflateDecoder(unsigned char* buffer, std::size_t capacity);
std::unique_ptr<Decoder> makeBzip2Decoder(unsigned char* buffer, std::size_t capacity);
std::unique_ptr<Decoder> makeLzmaDecoder(unsigned char* buffer, std::size_t capacity);
std::unique_ptr<Decoder> makeXzDecoder(unsigned char* buffer, std::size_t capacity);
std::unique_ptr<Decoder> makeZstdDecoder(unsigned char* buffer, std::size_t capacity);

/// A zip compression method ditto decodes: its number, its name and how its
/// decoder is made.
struct Method {
  std::uint16_t number;
  const char* name;
  std::unique_ptr<Decoder> (*make)(unsigned char* buffer, std::size_t capacity);
};
/// The methods ditto decodes, one entry each: adding a method is adding its unit
/// and its entry here. A place in this table names a method in an archive's
/// index (IndexedEntry::method) and a reader's decoder.
inline constexpr Method kMethods[] = {
    {0, "no compression", makeStoredDecoder}, {8, "Deflate", makeDeflateDecoder},
    {12, "bzip2", makeBzip2Decoder},          {14, "LZMA", makeLzmaDecoder},
    {93, "Zstandard", makeZstdDecoder},       {95, "xz", makeXzDecoder},
};
inline constexpr std::size_t kMethodCount = std::size(kMethods);
/// The places of the two methods the entry reader also decodes whole.
inline constexpr std::uint8_t kStoredSlot = 0, kDeflateSlot = 1;
static_assert(kMethods[kStoredSlot].number == 0 && kMethods[kDeflateSlot].number == 8);

/// The place of method `number` in kMethods, or kMethodCount when ditto has no
/// decoder for it.
std::size_t methodSlot(std::uint16_t number);

/// The name of zip compression method `method` ("bzip2", "PPMd", "Implode"), or ""
/// for a number no method is known by.
std::string compressionName(std::uint16_t method);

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

}  // namespace ditto
