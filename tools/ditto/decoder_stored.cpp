// Stored data: the bytes are the entry's, handed on where they lie.

#include "decoders.h"

namespace ditto {
namespace {

class StoredDecoder final : public Decoder {
 public:
  void begin(std::uint64_t compressedSize, std::uint64_t, std::uint16_t) override { left_ = compressedSize; }

  Decoded decode(const unsigned char* input, std::size_t length, bool,
                 const DecodedPiece& output) override {
    if (length > left_) length = static_cast<std::size_t>(left_);
    if (length > 0) output(input, length);
    left_ -= length;
    return left_ == 0 ? Decoded::Ended : Decoded::Going;
  }

 private:
  std::uint64_t left_ = 0;
};

}  // namespace

std::unique_ptr<Decoder> makeStoredDecoder(unsigned char*, std::size_t) {
  return std::make_unique<StoredDecoder>();
}

}  // namespace ditto
