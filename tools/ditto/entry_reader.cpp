#include "entry_reader.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>

#include "tool_error.h"

namespace ditto {
namespace {

// The window of archive bytes each reader keeps: one read serves many small
// entries that lie side by side. Also the most an entry may take, compressed and
// inflated, to be read whole; larger ones stream through it.
constexpr std::size_t kWindow = 256 << 10;

void writeAll(int fd, const unsigned char* data, std::size_t size, std::uint64_t offset,
              const std::string& path) {
  while (size > 0) {
    const ssize_t n = ::pwrite(fd, data, size, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw systemError("write", path, errno);
    }
    data += n;
    size -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
}

}  // namespace

EntryReader::EntryReader(const Archive& archive, const ZipIndex& index)
    : archive_(archive),
      index_(index),
      window_(archive, kWindow),
      // Left uninitialised: pages are only touched by what fills them.
      output_(new unsigned char[kWindow]),
      decompressor_(libdeflate_alloc_decompressor()) {
  if (!decompressor_) throw archive_.refusal("out of memory");
}

EntryReader::~EntryReader() { libdeflate_free_decompressor(decompressor_); }

ToolError EntryReader::refusal(const std::string& reason) const {
  return archive_.refusal(reason);
}

ToolError EntryReader::damaged() const {
  return refusal("the data of the entry " + quotedName(index_.pathOf(*entry_)) + " is damaged");
}

// An entry that inflates past the size its header declares: nothing beyond that
// size is ever written.
ToolError EntryReader::tooLarge() const {
  return refusal("the entry " + quotedName(index_.pathOf(*entry_)) + " holds more than the " +
                 std::to_string(entry_->size) + " bytes its header declares");
}

ToolError EntryReader::failsCrc() const {
  return refusal("the entry " + quotedName(index_.pathOf(*entry_)) + " fails its CRC check");
}

// As much as the window holds, or up to where the expected entries end.
const unsigned char* EntryReader::bytesAt(std::uint64_t offset, std::size_t length) {
  return window_.bytes(offset, length, readUntil_ > offset ? readUntil_ - offset : kWindow);
}

Times EntryReader::open(const IndexedEntry& entry) {
  entry_ = &entry;
  const unsigned char* fixed = bytesAt(entry.localOffset, zip::kLocalSize);
  zip::LocalHeader header;
  if (!fixed || !zip::readLocalHeader(fixed, header))
    throw refusal("the local header of the entry " + quotedName(index_.pathOf(entry)) +
                  " is damaged");
  flags_ = header.flags;
  const unsigned char* extra = bytesAt(header.extraAt(entry.localOffset), header.extraLength);
  if (!extra) throw damaged();
  ExtraTimes times;
  readExtraTimes(extra, header.extraLength, false, times);
  dataOffset_ = header.dataAt(entry.localOffset);
  if (dataOffset_ > index_.archiveSize || entry.compressedSize > index_.archiveSize - dataOffset_)
    throw damaged();
  Times result{};
  result[0] = times.accessedSet ? times.accessed : timespec{0, UTIME_OMIT};
  result[1] = times.modifiedSet ? times.modified : timespec{static_cast<time_t>(entry.modified), 0};
  return result;
}

void EntryReader::writeTo(int fd, const std::string& path, const Seen& seen) {
  read([&](const unsigned char* data, std::size_t size, std::uint64_t at) {
    if (seen) seen(data, size);
    writeAll(fd, data, size, at, path);
  });
}

std::string EntryReader::readAll() {
  std::string data;
  read([&](const unsigned char* bytes, std::size_t size, std::uint64_t) {
    data.append(reinterpret_cast<const char*>(bytes), size);
  });
  return data;
}

void EntryReader::read(const Sink& sink) {
  // An empty file may be stored with no data at all, whatever its method.
  if (entry_->size == 0 && entry_->compressedSize == 0) {
    if (entry_->crc != 0) throw failsCrc();
    return;
  }
  const bool whole = entry_->method == kStoredSlot || entry_->method == kDeflateSlot;
  if (whole && entry_->compressedSize <= kWindow && entry_->size <= kWindow)
    readWhole(sink);
  else
    readStreaming(sink);
}

Decoder& EntryReader::decoderFor(std::uint8_t slot) {
  if (!decoders_[slot]) decoders_[slot] = kMethods[slot].make(output_.get(), kWindow);
  return *decoders_[slot];
}

// The entry at once: one read (often none, the window holding it already), one
// inflation into a buffer of the declared size, which also bounds it.
void EntryReader::readWhole(const Sink& sink) {
  const auto compressed = static_cast<std::size_t>(entry_->compressedSize);
  const auto size = static_cast<std::size_t>(entry_->size);
  const unsigned char* input = bytesAt(dataOffset_, compressed);
  if (!input) throw damaged();
  const unsigned char* data = input;
  std::size_t produced = compressed;
  if (entry_->method == kDeflateSlot) {
    switch (libdeflate_deflate_decompress(decompressor_, input, compressed, output_.get(), size,
                                          &produced)) {
      case LIBDEFLATE_SUCCESS: break;
      case LIBDEFLATE_INSUFFICIENT_SPACE: throw tooLarge();
      default: throw damaged();
    }
    data = output_.get();
  }
  if (produced != size) throw damaged();
  if (libdeflate_crc32(0, data, size) != entry_->crc)
    throw failsCrc();
  if (size > 0) sink(data, size, 0);
}

// The entry a window at a time through its method's decoder, never more than
// the declared size handed on.
void EntryReader::readStreaming(const Sink& sink) {
  try {
    decodeStreaming(sink);
  } catch (const std::bad_alloc&) {
    throw refusal("there is not enough memory to decompress the entry " +
                  quotedName(index_.pathOf(*entry_)));
  }
}

void EntryReader::decodeStreaming(const Sink& sink) {
  Decoder& decoder = decoderFor(entry_->method);
  decoder.begin(entry_->compressedSize, entry_->size, flags_);
  std::uint64_t consumed = 0, written = 0;
  std::uint32_t crc = 0;
  const DecodedPiece hand = [&](const unsigned char* data, std::size_t size) {
    if (size > entry_->size - written) throw tooLarge();
    crc = static_cast<std::uint32_t>(libdeflate_crc32(crc, data, size));
    sink(data, size, written);
    written += size;
  };
  Decoded status = Decoded::Going;
  while (status == Decoded::Going && consumed < entry_->compressedSize) {
    // A fresh window each time: the pieces of one entry lie in order and the
    // last one is used up.
    const auto length = static_cast<std::size_t>(
        std::min<std::uint64_t>(kWindow, entry_->compressedSize - consumed));
    window_.forget();
    const unsigned char* input = bytesAt(dataOffset_ + consumed, length);
    if (!input) throw damaged();
    consumed += length;
    status = decoder.decode(input, length, consumed == entry_->compressedSize, hand);
  }
  if (status == Decoded::NeedsMemory)
    throw refusal("the entry " + quotedName(index_.pathOf(*entry_)) +
                  " needs more than " + std::to_string(kDecoderMemoryLimit >> 20) +
                  " MiB of memory to decompress");
  // Data that ran out before its stream ended is damaged too. A declared size
  // off by whole multiples of 4 GiB is a writer's wrapped 32-bit count, which
  // bsdtar, Info-ZIP and Python's zipfile all take: only its low 32 bits count.
  if (status != Decoded::Ended || written > entry_->size ||
      ((entry_->size - written) & 0xffffffffu) != 0)
    throw damaged();
  if (crc != entry_->crc) throw failsCrc();
}

}  // namespace ditto
