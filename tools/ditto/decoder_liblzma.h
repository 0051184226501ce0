#pragma once
// What the LZMA and xz decoders share: a liblzma stream run over the pieces.

#include <lzma.h>

#include <new>

#include "decoders.h"

namespace ditto {

class LiblzmaDecoder : public Decoder {
 public:
  LiblzmaDecoder(unsigned char* buffer, std::size_t capacity) : buffer_(buffer), capacity_(capacity) {}
  ~LiblzmaDecoder() override { lzma_end(&stream_); }
  LiblzmaDecoder(const LiblzmaDecoder&) = delete;
  LiblzmaDecoder& operator=(const LiblzmaDecoder&) = delete;

 protected:
  /// Runs the stream, set up by the caller, over `input`. With `left`, it makes
  /// no more than that many bytes (counting them off) and ends there.
  Decoded run(const unsigned char* input, std::size_t length, const DecodedPiece& output,
              std::uint64_t* left = nullptr) {
    stream_.next_in = input;
    stream_.avail_in = length;
    if (left && *left == 0) return Decoded::Ended;
    return drain(buffer_, capacity_, output, [this, left](unsigned char* out, std::size_t room) {
      if (left && room > *left) room = static_cast<std::size_t>(*left);
      stream_.next_out = out;
      stream_.avail_out = room;
      const lzma_ret status = lzma_code(&stream_, LZMA_RUN);
      Step step{room - stream_.avail_out, stream_.avail_in, Decoded::Going};
      if (left) {
        *left -= step.made;
        if (*left == 0) step.status = Decoded::Ended;
      }
      if (step.status == Decoded::Ended) return step;
      switch (status) {
        case LZMA_OK: break;
        case LZMA_STREAM_END: step.status = Decoded::Ended; break;
        case LZMA_MEM_ERROR: throw std::bad_alloc();
        case LZMA_MEMLIMIT_ERROR: step.status = Decoded::NeedsMemory; break;
        // No progress: more input is needed, or none can help.
        case LZMA_BUF_ERROR: if (stream_.avail_in == 0) break; [[fallthrough]];
        default: step.status = Decoded::Damaged; break;
      }
      return step;
    });
  }
  /// Raises std::bad_alloc for a liblzma setup that failed for want of memory;
  /// false for any other failure.
  static bool started(lzma_ret status) {
    if (status == LZMA_MEM_ERROR) throw std::bad_alloc();
    return status == LZMA_OK;
  }

  lzma_stream stream_ = LZMA_STREAM_INIT;

 private:
  unsigned char* buffer_;
  std::size_t capacity_;
};

}  // namespace ditto
