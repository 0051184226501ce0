// Deflate data streamed through zlib. (Small entries are inflated whole with
// libdeflate by the entry reader, which is faster; this serves the rest.)

#include <zlib.h>

#include <new>

#include "decoders.h"

namespace ditto {
namespace {

// One zlib stream is set up in the constructor and serves entry after entry, with begin()
// rewinding it and the destructor freeing it. decode() sets the input once, then the lambda given
// to drain() offers output room and turns zlib's result into a Step.
class DeflateDecoder final : public Decoder {
 public:
  DeflateDecoder(unsigned char* buffer, std::size_t capacity) : buffer_(buffer), capacity_(capacity) {
    // Negative window bits select raw deflate, with no zlib header or checksum around it;
    // MAX_WBITS takes the largest window.
    if (inflateInit2(&stream_, -MAX_WBITS) != Z_OK) throw std::bad_alloc();
  }
  ~DeflateDecoder() override { inflateEnd(&stream_); }
  DeflateDecoder(const DeflateDecoder&) = delete;
  DeflateDecoder& operator=(const DeflateDecoder&) = delete;

  void begin(std::uint64_t, std::uint64_t, std::uint16_t) override {
    // The reset keeps the allocated state and the raw format chosen at setup.
    if (inflateReset(&stream_) != Z_OK) throw std::bad_alloc();
  }

  Decoded decode(const unsigned char* input, std::size_t length, bool,
                 const DecodedPiece& output) override {
    stream_.next_in = const_cast<unsigned char*>(input);
    stream_.avail_in = static_cast<uInt>(length);
    return drain(buffer_, capacity_, output, [this](unsigned char* out, std::size_t room) {
      stream_.next_out = out;
      stream_.avail_out = static_cast<uInt>(room);
      // Z_BUF_ERROR with no input left stays Going; with 10 bytes still unread it counts as
      // Damaged.
      const int status = inflate(&stream_, Z_NO_FLUSH);
      Step step{room - stream_.avail_out, stream_.avail_in, Decoded::Going};
      // Z_BUF_ERROR: nothing more to do without more input.
      if (status == Z_STREAM_END) step.status = Decoded::Ended;
      else if (status == Z_MEM_ERROR) throw std::bad_alloc();
      else if (status != Z_OK && !(status == Z_BUF_ERROR && stream_.avail_in == 0))
        step.status = Decoded::Damaged;
      return step;
    });
  }

 private:
  unsigned char* buffer_;
  std::size_t capacity_;
  // Zeroed before the constructor's body runs: null allocator fields make inflateInit2 use zlib's
  // own allocator.
  z_stream stream_{};
};

}  // namespace

std::unique_ptr<Decoder> makeDeflateDecoder(unsigned char* buffer, std::size_t capacity) {
  return std::make_unique<DeflateDecoder>(buffer, capacity);
}

}  // namespace ditto
