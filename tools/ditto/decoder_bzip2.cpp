// bzip2 data (zip method 12) streamed through libbz2.

#include <bzlib.h>

#include <new>

#include "decoders.h"

namespace ditto {
namespace {

// One libbz2 stream lives from begin() to the next begin() or the destructor. decode() points it
// at a piece of input, and the lambda given to drain() makes one library call each time it runs.
// The stream keeps its place between decode() calls, so an entry may arrive in pieces, but begin()
// must come first.
class Bzip2Decoder final : public Decoder {
 public:
  Bzip2Decoder(unsigned char* buffer, std::size_t capacity) : buffer_(buffer), capacity_(capacity) {}
  ~Bzip2Decoder() override { end(); }
  Bzip2Decoder(const Bzip2Decoder&) = delete;
  Bzip2Decoder& operator=(const Bzip2Decoder&) = delete;

  // libbz2 has no reset: each entry gets a fresh stream.
  void begin(std::uint64_t, std::uint64_t, std::uint16_t) override {
    end();
    stream_ = bz_stream{};
    // active_ is set only after this succeeds, so a throw here leaves end() with nothing to free.
    if (BZ2_bzDecompressInit(&stream_, 0, 0) != BZ_OK) throw std::bad_alloc();
    active_ = true;
  }

  Decoded decode(const unsigned char* input, std::size_t length, bool,
                 const DecodedPiece& output) override {
    stream_.next_in = reinterpret_cast<char*>(const_cast<unsigned char*>(input));
    stream_.avail_in = static_cast<unsigned>(length);
    return drain(buffer_, capacity_, output, [this](unsigned char* out, std::size_t room) {
      stream_.next_out = reinterpret_cast<char*>(out);
      stream_.avail_out = static_cast<unsigned>(room);
      const int status = BZ2_bzDecompress(&stream_);
      // What was made is the room less what libbz2 left unused: 4096 offered and 1000 left over
      // means 3096 bytes.
      Step step{room - stream_.avail_out, stream_.avail_in, Decoded::Going};
      if (status == BZ_STREAM_END) step.status = Decoded::Ended;
      else if (status == BZ_MEM_ERROR) throw std::bad_alloc();
      else if (status != BZ_OK) step.status = Decoded::Damaged;
      return step;
    });
  }

 private:
  void end() {
    // The flag lets begin() and the destructor both call this, with no stream open yet or one
    // already ended.
    if (active_) BZ2_bzDecompressEnd(&stream_);
    active_ = false;
  }

  unsigned char* buffer_;
  std::size_t capacity_;
  bz_stream stream_{};
  bool active_ = false;
};

}  // namespace

std::unique_ptr<Decoder> makeBzip2Decoder(unsigned char* buffer, std::size_t capacity) {
  return std::make_unique<Bzip2Decoder>(buffer, capacity);
}

}  // namespace ditto
