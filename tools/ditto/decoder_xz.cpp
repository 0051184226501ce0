// xz data (zip method 95): a whole .xz stream, its own integrity check included,
// decoded by liblzma within kDecoderMemoryLimit.

#include "decoder_liblzma.h"

namespace ditto {
namespace {

class XzDecoder final : public LiblzmaDecoder {
 public:
  using LiblzmaDecoder::LiblzmaDecoder;

  void begin(std::uint64_t, std::uint64_t, std::uint16_t) override {
    // Reuses the stream's memory from the entry before.
    if (!started(lzma_stream_decoder(&stream_, kDecoderMemoryLimit, 0))) throw std::bad_alloc();
  }

  Decoded decode(const unsigned char* input, std::size_t length, bool,
                 const DecodedPiece& output) override {
    return run(input, length, output);
  }
};

}  // namespace

std::unique_ptr<Decoder> makeXzDecoder(unsigned char* buffer, std::size_t capacity) {
  return std::make_unique<XzDecoder>(buffer, capacity);
}

}  // namespace ditto
