// Zstandard data (zip method 93): one or more frames, decoded by libzstd with a
// window of at most kDecoderMemoryLimit. Only the frames of the format as it is
// published (RFC 8878) are taken, and skippable frames: the legacy formats of the
// library's early versions, which it still reads, are refused as damaged data,
// since their streaming reader's result can depend on how the input is cut. A
// frame that names its content size must make exactly that many bytes, however
// its input and output are cut (the library checks it only on some paths). The
// library is never given a frame's header together with what follows it: given a
// whole frame at once it decodes it by another path than in pieces, and the two
// do not agree on every damaged frame, so every frame goes the streaming way.

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getFrameHeader
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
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
    startFrame();
  }

  // A frame that ends with the input ends the data; one that ends before it is
  // followed by another.
  Decoded decode(const unsigned char* input, std::size_t length, bool last,
                 const DecodedPiece& output) override {
    ZSTD_inBuffer in{input, length, 0};
    // How far into this input the bytes have been looked at for a frame's header.
    std::size_t examined = 0;
    const Decoded status = drain(buffer_, capacity_, output, [&](unsigned char* out, std::size_t room) {
      if (!headerRead_ && !readHeader(input, length, std::max(examined, in.pos), examined))
        return Step{0, in.size - in.pos, Decoded::Damaged};
      ZSTD_outBuffer made{out, room, 0};
      const std::size_t before = in.pos;
      // Until the frame's header is the library's, it is given only header bytes.
      ZSTD_inBuffer given = in;
      if (taken_ < gathered_ || !headerRead_) given.size = in.pos + (gathered_ - taken_);
      const std::size_t result = ZSTD_decompressStream(context_, &made, &given);
      in.pos = given.pos;
      taken_ += in.pos - before;
      Step step{made.pos, in.size - in.pos, Decoded::Going};
      if (ZSTD_isError(result)) {
        const ZSTD_ErrorCode error = ZSTD_getErrorCode(result);
        if (error == ZSTD_error_memory_allocation) throw std::bad_alloc();
        step.status = error == ZSTD_error_frameParameter_windowTooLarge ? Decoded::NeedsMemory
                                                                         : Decoded::Damaged;
      }
      // A call that did nothing (the output buffer filled just as a frame ended)
      // says nothing new about where the frame stands.
      const bool moved = made.pos > 0 || in.pos > before;
      if (moved) frameEnded_ = result == 0;
      made_ += made.pos;
      // A frame that ended is followed by another, or by nothing; either way the
      // next bytes are a frame's first.
      if (moved && frameEnded_ && headerRead_ && step.status == Decoded::Going) {
        if (header_.frameType == ZSTD_frame && header_.frameContentSize != ZSTD_CONTENTSIZE_UNKNOWN &&
            made_ != header_.frameContentSize)
          step.status = Decoded::Damaged;
        startFrame();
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
  /// The next bytes begin a frame: its header is gathered again.
  void startFrame() {
    headerRead_ = false;
    gathered_ = 0;
    taken_ = 0;
    made_ = 0;
  }

  /// Gathers the bytes of the starting frame's header from `input`, from `at` on
  /// (without taking them from the library); `examined` says how far it looked.
  /// False when they cannot begin a frame of the published format or a skippable
  /// one.
  bool readHeader(const unsigned char* input, std::size_t length, std::size_t at, std::size_t& examined) {
    while (!headerRead_ && at < length && gathered_ < sizeof bytes_) {
      bytes_[gathered_++] = input[at++];
      const std::size_t result = ZSTD_getFrameHeader(&header_, bytes_, gathered_);
      if (ZSTD_isError(result)) return false;
      headerRead_ = result == 0;
    }
    examined = at;
    return headerRead_ || gathered_ < sizeof bytes_;
  }

  bool frameEnded_ = false;
  /// The frame being decoded: its header once read, the bytes of it gathered so
  /// far, how many of its bytes the library has taken, and the bytes it has made.
  ZSTD_frameHeader header_{};
  bool headerRead_ = false;
  unsigned char bytes_[ZSTD_FRAMEHEADERSIZE_MAX] = {};
  std::size_t gathered_ = 0;
  std::uint64_t taken_ = 0;
  std::uint64_t made_ = 0;
};

}  // namespace

std::unique_ptr<Decoder> makeZstdDecoder(unsigned char* buffer, std::size_t capacity) {
  return std::make_unique<ZstdDecoder>(buffer, capacity);
}

}  // namespace ditto
