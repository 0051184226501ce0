// LZMA data (zip method 14): a 4-byte header (the encoder's version, then the
// length of the properties, 5), the LZMA properties, then raw LZMA data, with or
// without an end marker (general-purpose flag 1 says which; both are accepted).
// Decoding ends at the end marker or at the entry's declared size, whichever
// comes first: liblzma's raw decoder is never given room for more, so that data
// without a marker cannot be read past its end. (Its decoder that knows the size
// itself, LZMA1EXT, refuses valid data whose last bytes arrive in a call of
// their own.)

#include <algorithm>
#include <array>
#include <cstdlib>

#include "decoder_liblzma.h"
#include "zip_format.h"

namespace ditto {
namespace {

constexpr std::size_t kHeaderSize = 4, kPropertiesSize = 5;

class LzmaDecoder final : public LiblzmaDecoder {
 public:
  using LiblzmaDecoder::LiblzmaDecoder;

  void begin(std::uint64_t, std::uint64_t size) override {
    size_ = left_ = size;
    headerLength_ = 0;
  }

  Decoded decode(const unsigned char* input, std::size_t length, bool,
                 const DecodedPiece& output) override {
    if (headerLength_ < header_.size()) {
      const std::size_t take = std::min(length, header_.size() - headerLength_);
      std::copy_n(input, take, header_.begin() + static_cast<std::ptrdiff_t>(headerLength_));
      headerLength_ += take;
      input += take;
      length -= take;
      if (headerLength_ < header_.size()) return Decoded::Going;
      if (const Decoded status = start(); status != Decoded::Going) return status;
    }
    return run(input, length, output, &left_);
  }

 private:
  // Sets the raw decoder up from the header's properties.
  Decoded start() {
    if (le16(header_.data() + 2) != kPropertiesSize) return Decoded::Damaged;
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, nullptr}, {LZMA_VLI_UNKNOWN, nullptr}};
    if (!started(lzma_properties_decode(&filters[0], nullptr, header_.data() + kHeaderSize,
                                        kPropertiesSize)))
      return Decoded::Damaged;
    auto* options = static_cast<lzma_options_lzma*>(filters[0].options);
    struct Free {
      void* options;
      ~Free() { std::free(options); }
    } free{options};
    // No match reaches further back than the entry's start: a dictionary larger
    // than the entry is never used.
    options->dict_size = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(options->dict_size, std::max<std::uint64_t>(size_, LZMA_DICT_SIZE_MIN)));
    return started(lzma_raw_decoder(&stream_, filters)) ? Decoded::Going : Decoded::Damaged;
  }

  std::uint64_t size_ = 0, left_ = 0;
  std::array<unsigned char, kHeaderSize + kPropertiesSize> header_{};
  std::size_t headerLength_ = 0;
};

}  // namespace

std::unique_ptr<Decoder> makeLzmaDecoder(unsigned char* buffer, std::size_t capacity) {
  return std::make_unique<LzmaDecoder>(buffer, capacity);
}

}  // namespace ditto
