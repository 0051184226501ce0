#pragma once
// Reads the data of indexed zip entries straight from the archive by offset:
// the entry's local header, then its bytes through the decoder of its method
// (decoders.h), checked against the size and CRC-32 the central directory
// declares. Small stored and deflated entries are read and inflated whole; the
// rest stream through fixed buffers, so a reader's memory stays the same whatever
// the entries' sizes. Many readers may share one archive descriptor (each reads
// with pread()); a reader belongs to one thread.

#include <libdeflate.h>

#include <array>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "decoders.h"
#include "metadata.h"
#include "tool_error.h"
#include "zip_index.h"

namespace ditto {

class EntryReader {
 public:
  /// Reads `archive`, described by `index`; both must outlive the reader.
  EntryReader(const Archive& archive, const ZipIndex& index);
  ~EntryReader();
  EntryReader(const EntryReader&) = delete;
  EntryReader& operator=(const EntryReader&) = delete;

  /// Says that the entries read next end before `offset`: reads then take in no
  /// more than that, so that workers reading neighbouring runs of entries do not
  /// each read the other's.
  void expectUntil(std::uint64_t offset) { readUntil_ = offset; }

  /// Reads the local header of `entry`: where its data starts and its times (the
  /// local header's, else the central directory's). Call before the data calls.
  /// Raises ToolError when the header is damaged or lies outside the archive.
  Times open(const IndexedEntry& entry);

  /// Sees the decoded bytes of an entry in order, piece by piece (to hash them).
  using Seen = std::function<void(const unsigned char* data, std::size_t size)>;

  /// Writes the data of the entry last opened into the new file `fd` (`path` for
  /// messages), showing each piece to `seen` when given. Raises ToolError when the
  /// data is damaged, would exceed the declared size (nothing beyond it is
  /// written), ends early, fails its CRC, or cannot be written.
  void writeTo(int fd, const std::string& path, const Seen& seen = {});

  /// The data of the entry last opened, a link's target. Same checks as writeTo().
  std::string readAll();

 private:
  using Sink = std::function<void(const unsigned char* data, std::size_t size, std::uint64_t at)>;
  void read(const Sink& sink);
  void readWhole(const Sink& sink);
  void readStreaming(const Sink& sink);
  void decodeStreaming(const Sink& sink);
  /// `length` bytes of the archive from `offset`, through the window.
  const unsigned char* bytesAt(std::uint64_t offset, std::size_t length);
  ToolError refusal(const std::string& reason) const;
  ToolError damaged() const;
  ToolError tooLarge() const;
  ToolError failsCrc() const;
  /// The decoder of the method in place `slot` of kMethods, made when first needed.
  Decoder& decoderFor(std::uint8_t slot);

  const Archive& archive_;
  const ZipIndex& index_;
  ArchiveWindow window_;
  std::uint64_t readUntil_ = 0;
  std::unique_ptr<unsigned char[]> output_;
  libdeflate_decompressor* decompressor_;
  std::array<std::unique_ptr<Decoder>, kMethodCount> decoders_;
  const IndexedEntry* entry_ = nullptr;
  std::uint64_t dataOffset_ = 0;
  /// The general-purpose flags of the entry's local header.
  std::uint16_t flags_ = 0;
};

}  // namespace ditto
