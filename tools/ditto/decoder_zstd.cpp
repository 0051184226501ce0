// Zstandard data (zip method 93): one or more frames, decoded by libzstd with a
// window of at most kDecoderMemoryLimit.

#include <zstd.h>
#include <zstd_errors.h>

#include <new>

#include "decoders.h"

namespace ditto {
namespace {

static_assert(kDecoderMemoryLimit == 1ull << 27, "the window limit below is its log");
constexpr int kWindowLogMax = 27;

class ZstdDecoder final : public Decoder {
 public:
  ZstdDecoder(unsigned char* buffer, std::size_t capacity)
      : buffer_(buffer), capacity_(capacity), context_(ZSTD_createDCtx()) {
    if (!context_ || ZSTD_isError(ZSTD_DCtx_setParameter(context_, ZSTD_d_windowLogMax, kWindowLogMax)))
      throw std::bad_alloc();
  }
  ~ZstdDecoder() override { ZSTD_freeDCtx(context_); }
  ZstdDecoder(const ZstdDecoder&) = delete;
  ZstdDecoder& operator=(const ZstdDecoder&) = delete;

  void begin(std::uint64_t, std::uint64_t, std::uint16_t) override {
    ZSTD_DCtx_reset(context_, ZSTD_reset_session_only);
    frameEnded_ = false;
  }

  // A frame that ends with the input ends the data; one that ends before it is
  // followed by another.
  Decoded decode(const unsigned char* input, std::size_t length, bool last,
                 const DecodedPiece& output) override {
    ZSTD_inBuffer in{input, length, 0};
    const Decoded status = drain(buffer_, capacity_, output, [&](unsigned char* out, std::size_t room) {
      ZSTD_outBuffer made{out, room, 0};
      const std::size_t before = in.pos;
      const std::size_t result = ZSTD_decompressStream(context_, &made, &in);
      Step step{made.pos, in.size - in.pos, Decoded::Going};
      if (ZSTD_isError(result)) {
        const ZSTD_ErrorCode error = ZSTD_getErrorCode(result);
        if (error == ZSTD_error_memory_allocation) throw std::bad_alloc();
        step.status = error == ZSTD_error_frameParameter_windowTooLarge ? Decoded::NeedsMemory
                                                                         : Decoded::Damaged;
      }
      // A call that did nothing (the output buffer filled just as a frame ended)
      // says nothing new about where the frame stands.
      if (made.pos > 0 || in.pos > before) frameEnded_ = result == 0;
      return step;
    });
    return status == Decoded::Going && last && frameEnded_ ? Decoded::Ended : status;
  }

 private:
  unsigned char* buffer_;
  std::size_t capacity_;
  ZSTD_DCtx* context_;
  bool frameEnded_ = false;
};

}  // namespace

std::unique_ptr<Decoder> makeZstdDecoder(unsigned char* buffer, std::size_t capacity) {
  return std::make_unique<ZstdDecoder>(buffer, capacity);
}

}  // namespace ditto
