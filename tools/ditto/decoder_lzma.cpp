// LZMA data (zip method 14): a 4-byte header (the encoder's version, then the
// length of the properties, 5), the LZMA properties, then raw LZMA data, with or
// without an end marker (general-purpose flag 1 says it has one).
//
// Data flagged with an end marker must end with it, right after the declared
// size: liblzma's raw decoder is given room for one byte more, which the caller
// refuses as too large. Data without the flag is decoded up to the declared size
// and no further, so that data without a marker cannot be read past its end
// (where its decoding stops, and so whether bytes are left over, depends on how
// the library is handed the input: it is no sign the data goes on).
// (liblzma's decoder that knows the size itself, LZMA1EXT, refuses valid data
// whose last bytes arrive in a call of their own.)
//
// Memory: the dictionary is cut to the entry's size, as no match reaches further
// back than the entry's start; a decoder asking for more than
// kDecoderMemoryLimit is refused, as xz refuses one; and the decoders of all
// readers of the process take at most kDecoderMemoryLimit together: one whose
// entry would pass it waits until others have ended their entries. Each decoder
// gives its memory back as its entry ends.

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "decoder_liblzma.h"
#include "zip_format.h"

namespace ditto {
namespace {

constexpr std::size_t kHeaderSize = 4, kPropertiesSize = 5;

// What the LZMA decoders of the process hold together.
class Budget {
 public:
  /// Waits until `bytes` (at most kDecoderMemoryLimit) fit beside what the
  /// others hold, and takes them.
  void take(std::uint64_t bytes) {
    std::unique_lock lock(mutex_);
    freed_.wait(lock, [&] { return held_ + bytes <= kDecoderMemoryLimit; });
    held_ += bytes;
  }
  void giveBack(std::uint64_t bytes) {
    {
      std::lock_guard lock(mutex_);
      held_ -= bytes;
    }
    freed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable freed_;
  std::uint64_t held_ = 0;
};

Budget& budget() {
  static Budget shared;
  return shared;
}

class LzmaDecoder final : public LiblzmaDecoder {
 public:
  using LiblzmaDecoder::LiblzmaDecoder;
  ~LzmaDecoder() override { release(); }
  LzmaDecoder(const LzmaDecoder&) = delete;
  LzmaDecoder& operator=(const LzmaDecoder&) = delete;

  void begin(std::uint64_t, std::uint64_t size, std::uint16_t flags) override {
    release();
    size_ = size;
    marked_ = (flags & zip::kFlagLzmaEndMarker) != 0;
    // One byte of room past the declared size shows data that goes on.
    left_ = marked_ ? size + 1 : size;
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
    const Decoded status = run(input, length, output, &left_);
    if (status != Decoded::Going) release();
    return status;
  }

 private:
  // Sets the raw decoder up from the header's properties, within the budget.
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
    options->dict_size = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(options->dict_size, std::max<std::uint64_t>(size_, LZMA_DICT_SIZE_MIN)));
    const std::uint64_t memory = lzma_raw_decoder_memusage(filters);
    if (memory == UINT64_MAX) return Decoded::Damaged;
    if (memory > kDecoderMemoryLimit) return Decoded::NeedsMemory;
    budget().take(memory);
    held_ = memory;
    return started(lzma_raw_decoder(&stream_, filters)) ? Decoded::Going : Decoded::Damaged;
  }

  // Frees the entry's decoder and gives its memory back to the budget.
  void release() {
    if (held_ == 0) return;
    lzma_end(&stream_);
    budget().giveBack(held_);
    held_ = 0;
  }

  std::uint64_t size_ = 0, left_ = 0, held_ = 0;
  bool marked_ = false;
  std::array<unsigned char, kHeaderSize + kPropertiesSize> header_{};
  std::size_t headerLength_ = 0;
};

}  // namespace

std::unique_ptr<Decoder> makeLzmaDecoder(unsigned char* buffer, std::size_t capacity) {
  return std::make_unique<LzmaDecoder>(buffer, capacity);
}

}  // namespace ditto
