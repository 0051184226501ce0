// Zstandard data (zip method 93): one or more frames, decoded by libzstd with a
// window of at most kDecoderMemoryLimit. Only the frames of the format as it is
// published (RFC 8878) are taken, and skippable frames: the legacy formats of the
// library's early versions, which it still reads, are refused as damaged data,
// since their streaming reader's result can depend on how the input is cut.

#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <new>

#include "decoders.h"

namespace ditto {
namespace {

static_assert(kDecoderMemoryLimit == 1ull << 27, "the window limit below is its log");
constexpr int kWindowLogMax = 27;

/// The four bytes a frame starts with: the published format's magic number, or
/// one of the sixteen of a skippable frame (little-endian 0x184D2A50-0x184D2A5F).
bool isFrameMagic(const unsigned char (&magic)[4]) {
  if (magic[0] == 0x28 && magic[1] == 0xB5 && magic[2] == 0x2F && magic[3] == 0xFD) return true;
  return (magic[0] & 0xF0) == 0x50 && magic[1] == 0x2A && magic[2] == 0x4D && magic[3] == 0x18;
}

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
    magicNeeded_ = sizeof magic_;
  }

  // A frame that ends with the input ends the data; one that ends before it is
  // followed by another.
  Decoded decode(const unsigned char* input, std::size_t length, bool last,
                 const DecodedPiece& output) override {
    ZSTD_inBuffer in{input, length, 0};
    // How far into this input the bytes have been looked at for a frame's magic.
    std::size_t examined = 0;
    const Decoded status = drain(buffer_, capacity_, output, [&](unsigned char* out, std::size_t room) {
      if (magicNeeded_ > 0) {
        std::size_t at = std::max(examined, in.pos);
        for (; magicNeeded_ > 0 && at < length; --magicNeeded_) magic_[sizeof magic_ - magicNeeded_] = input[at++];
        examined = at;
        if (magicNeeded_ == 0 && !isFrameMagic(magic_)) return Step{0, in.size - in.pos, Decoded::Damaged};
      }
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
      // A frame that ended is followed by another, or by nothing; either way the
      // next bytes are a frame's first.
      if (frameEnded_ && magicNeeded_ == 0) {
        magicNeeded_ = sizeof magic_;
        examined = in.pos;
      }
      return step;
    });
    return status == Decoded::Going && last && frameEnded_ ? Decoded::Ended : status;
  }

 private:
  unsigned char* buffer_;
  std::size_t capacity_;
  ZSTD_DCtx* context_;
  bool frameEnded_ = false;
  /// The magic number of the frame being started, and how many of its bytes are
  /// still to come.
  unsigned char magic_[4] = {};
  std::size_t magicNeeded_ = sizeof magic_;
};

}  // namespace

std::unique_ptr<Decoder> makeZstdDecoder(unsigned char* buffer, std::size_t capacity) {
  return std::make_unique<ZstdDecoder>(buffer, capacity);
}

}  // namespace ditto
