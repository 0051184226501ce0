#include "zip_format.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <vector>

#include <libdeflate.h>

#include "tool_error.h"

namespace ditto {

bool readAt(int fd, void* buffer, std::size_t size, std::uint64_t offset,
            const std::string& archiveName) {
  auto* bytes = static_cast<unsigned char*>(buffer);
  while (size > 0) {
    const ssize_t n = ::pread(fd, bytes, size, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw systemError("read", archiveName, errno);
    }
    if (n == 0) return false;
    bytes += n;
    size -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return true;
}

const unsigned char* ArchiveWindow::bytes(std::uint64_t offset, std::size_t length,
                                          std::uint64_t ahead) {
  if (offset >= start_ && offset - start_ + length <= length_) return buffer_.get() + (offset - start_);
  if (length > capacity_ || offset > archive_.size || length > archive_.size - offset) return nullptr;
  start_ = offset;
  length_ = static_cast<std::size_t>(std::min<std::uint64_t>(
      {capacity_, archive_.size - offset, std::max<std::uint64_t>(length, ahead)}));
  if (!archive_.readAt(buffer_.get(), length_, start_)) {
    length_ = 0;
    return nullptr;
  }
  return buffer_.get();
}

// O_NONBLOCK keeps the open itself from waiting for a FIFO's writer; the type is
// then read from what was opened.
Archive Archive::open(const std::string& name) {
  Archive archive;
  archive.name = name;
  archive.file = UniqueFd(::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!archive.file) throw systemError("read", name, errno);
  struct stat status {};
  if (::fstat(archive.fd(), &status) != 0) throw systemError("read", name, errno);
  if (!S_ISREG(status.st_mode))
    throw archive.refusal(std::string("it is ") +
                          (S_ISDIR(status.st_mode) ? "a folder" : "not a regular file") +
                          ", not a zip archive");
  if (::fcntl(archive.fd(), F_SETFL, 0) != 0) throw systemError("read", name, errno);
  archive.size = static_cast<std::uint64_t>(status.st_size);
  return archive;
}

ToolError Archive::refusal(const std::string& reason) const {
  return ToolError("can't extract " + name + ": " + reason);
}

ToolError Archive::unreadable(const std::string& why) const {
  return refusal("it is not a readable zip archive (" + why + ")");
}

std::string quotedName(const std::string& name) {
  std::string text = "\"";
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f) {
      char escape[5];
      std::snprintf(escape, sizeof escape, "\\x%02x", c);
      text += escape;
    } else {
      text += static_cast<char>(c);
    }
  }
  return text + "\"";
}

void readExtraTimes(const unsigned char* extra, std::size_t length, bool centralDirectory,
                    ExtraTimes& times) {
  for (std::size_t at = 0; at + 4 <= length;) {
    const std::uint16_t tag = le16(extra + at);
    const std::size_t size = le16(extra + at + 2);
    if (at + 4 + size > length) return;
    const unsigned char* p = extra + at + 4;
    if (tag == 0x5455 && size >= 1) {  // "UT": Unix times, seconds, UTC
      const unsigned flags = p[0];
      std::size_t offset = 1;
      if ((flags & 1) && offset + 4 <= size) {
        times.modifiedSet = true;
        times.modified = {static_cast<time_t>(le32(p + offset)), 0};
        offset += 4;
      }
      // The central directory's copy holds the modification time alone.
      if (!centralDirectory && (flags & 2) && offset + 4 <= size) {
        times.accessedSet = true;
        times.accessed = {static_cast<time_t>(le32(p + offset)), 0};
      }
    }
    at += 4 + size;
  }
}

namespace zip {
namespace {

constexpr std::size_t kMaxComment = 0xffff;

// Whether the end record at `p`, `position` bytes into the archive, could be the
// archive's: one disk, and a directory that ends before it (or zip64 values).
bool plausibleEnd(const unsigned char* p, std::uint64_t position) {
  const std::uint16_t disk = le16(p + 4), directoryDisk = le16(p + 6);
  if ((disk != 0 && disk != 0xffff) || (directoryDisk != 0 && directoryDisk != 0xffff))
    return false;
  const std::uint32_t size = le32(p + 12), offset = le32(p + 16);
  if (size == 0xffffffff || offset == 0xffffffff) return true;
  return std::uint64_t{size} + offset <= position;
}

}  // namespace

EndRecords findEndRecords(const Archive& archive) {
  if (archive.size < kEndSize) throw archive.unreadable("too short to be a zip archive");
  const auto tailSize = static_cast<std::size_t>(
      std::min<std::uint64_t>(archive.size, kEndSize + kMaxComment + kEnd64LocatorSize));
  std::vector<unsigned char> tail(tailSize);
  const std::uint64_t tailStart = archive.size - tailSize;
  if (!archive.readAt(tail.data(), tailSize, tailStart))
    throw archive.unreadable("it ended while being read");

  // The record whose comment reaches exactly to the end; failing that, the last
  // plausible one with bytes after it; failing that, the last plausible one whose
  // comment the file cuts short (its length says more than is left).
  const unsigned char* end = nullptr;
  for (int pass = 0; pass < 3 && !end; ++pass) {
    for (std::size_t at = tailSize - kEndSize + 1; at-- > 0;) {
      const unsigned char* p = tail.data() + at;
      if (le32(p) != kEndSignature) continue;
      const std::size_t recordEnd = at + kEndSize + le16(p + 20);
      const bool fits = pass == 0 ? recordEnd == tailSize
                        : pass == 1 ? recordEnd <= tailSize
                                    : recordEnd > tailSize;
      if (fits && (pass == 0 || plausibleEnd(p, tailStart + at))) {
        end = p;
        break;
      }
    }
  }
  if (!end) throw archive.unreadable("no end of central directory record");
  const std::uint64_t endOffset = tailStart + static_cast<std::uint64_t>(end - tail.data());

  EndRecords records;
  records.directorySize = le32(end + 12);
  records.directoryOffset = le32(end + 16);
  records.recordsOffset = endOffset;
  bool oneDisk = le16(end + 4) == 0 && le16(end + 6) == 0;

  // A zip64 locator right before the end record: the zip64 end record's values
  // hold, whatever the old record says.
  unsigned char locator[kEnd64LocatorSize];
  if (endOffset >= kEnd64LocatorSize + kEnd64Size &&
      archive.readAt(locator, sizeof locator, endOffset - kEnd64LocatorSize) &&
      le32(locator) == kEnd64LocatorSignature) {
    const std::uint64_t locatorOffset = endOffset - kEnd64LocatorSize;
    // Writers put the record right before the locator; the locator's offset
    // misses it by the size of a stub in front.
    std::uint64_t recordOffset = locatorOffset - kEnd64Size;
    unsigned char record[kEnd64Size];
    bool found = archive.readAt(record, sizeof record, recordOffset) &&
                 le32(record) == kEnd64Signature;
    if (!found) {
      recordOffset = le64(locator + 8);
      found = recordOffset <= locatorOffset - kEnd64Size &&
              archive.readAt(record, sizeof record, recordOffset) &&
              le32(record) == kEnd64Signature;
    }
    if (!found) throw archive.unreadable("a damaged zip64 end record");
    oneDisk = le32(locator + 4) == 0 && le32(locator + 16) <= 1 && le32(record + 16) == 0 &&
              le32(record + 20) == 0;
    records.directorySize = le64(record + 40);
    records.directoryOffset = le64(record + 48);
    records.recordsOffset = recordOffset;
  }
  if (!oneDisk) throw archive.refusal("the archive spans several disks, which is not supported");
  if (records.directorySize > records.recordsOffset)
    throw archive.unreadable("the central directory lies outside the archive");

  // Writers put the directory right before the end records. Found there rather
  // than where the records say, with no directory where they say: the archive
  // has a stub in front that its offsets do not count.
  const std::uint64_t expected = records.recordsOffset - records.directorySize;
  if (records.directoryOffset < expected && records.directorySize >= kCentralSize) {
    unsigned char atExpected[4], atDeclared[4];
    if (archive.readAt(atExpected, 4, expected) && le32(atExpected) == kCentralSignature &&
        !(archive.readAt(atDeclared, 4, records.directoryOffset) &&
          le32(atDeclared) == kCentralSignature)) {
      records.stubBytes = expected - records.directoryOffset;
      records.directoryOffset = expected;
    }
  }
  if (records.directoryOffset > records.recordsOffset ||
      records.directorySize > records.recordsOffset - records.directoryOffset)
    throw archive.unreadable("the central directory lies outside the archive");
  return records;
}

CentralRecord readCentralRecord(const unsigned char* p) {
  CentralRecord record;
  record.madeBy = le16(p + 4);
  record.flags = le16(p + 8);
  record.method = le16(p + 10);
  record.dosTime = le16(p + 12);
  record.dosDate = le16(p + 14);
  record.crc = le32(p + 16);
  record.compressedSize = le32(p + 20);
  record.size = le32(p + 24);
  const std::size_t nameLength = le16(p + 28);
  record.extraLength = le16(p + 30);
  record.externalAttributes = le32(p + 38);
  record.localOffset = le32(p + 42);
  record.storedName = std::string_view(reinterpret_cast<const char*>(p + kCentralSize), nameLength);
  record.name = record.storedName;
  record.extra = p + kCentralSize + nameLength;
  record.length = centralRecordLength(p);

  // Writers that store names in a legacy code page give the UTF-8 name in a
  // Unicode path field, which holds only while it matches the stored name (an
  // older tool may have renamed the entry without updating the field).
  if (!(record.flags & kFlagUtf8)) {
    std::uint32_t crc = 0;
    const std::string_view unicode = unicodePath(record.extra, record.extraLength, crc);
    if (!unicode.empty() && crc == libdeflate_crc32(0, record.storedName.data(), record.storedName.size()))
      record.name = unicode;
  }

  // The zip64 field replaces each 32-bit value that is saturated, in this order.
  const bool sizeWide = record.size == 0xffffffff,
             compressedWide = record.compressedSize == 0xffffffff,
             offsetWide = record.localOffset == 0xffffffff;
  for (std::size_t at = 0; at + 4 <= record.extraLength;) {
    const std::uint16_t tag = le16(record.extra + at);
    const std::size_t size = le16(record.extra + at + 2);
    if (at + 4 + size > record.extraLength) break;
    if (tag == 0x0001) {
      const unsigned char* field = record.extra + at + 4;
      std::size_t left = size;
      auto take = [&](std::uint64_t& value) {
        if (left < 8) return;
        value = le64(field);
        field += 8;
        left -= 8;
      };
      if (sizeWide) take(record.size);
      if (compressedWide) take(record.compressedSize);
      if (offsetWide) take(record.localOffset);
      break;
    }
    at += 4 + size;
  }
  return record;
}

std::string_view unicodePath(const unsigned char* extra, std::size_t length, std::uint32_t& crc) {
  for (std::size_t at = 0; at + 4 <= length;) {
    const std::uint16_t tag = le16(extra + at);
    const std::size_t size = le16(extra + at + 2);
    if (at + 4 + size > length) break;
    // Version 1, the CRC-32 of the stored name, then the UTF-8 name.
    if (tag == 0x7075 && size > 5 && extra[at + 4] == 1) {
      crc = le32(extra + at + 5);
      return {reinterpret_cast<const char*>(extra + at + 9), size - 5};
    }
    at += 4 + size;
  }
  return {};
}

bool readLocalHeader(const unsigned char* p, LocalHeader& header) {
  if (le32(p) != kLocalSignature) return false;
  header.flags = le16(p + 6);
  header.method = le16(p + 8);
  header.nameLength = le16(p + 26);
  header.extraLength = le16(p + 28);
  return true;
}

std::int64_t dosTime(std::uint16_t time, std::uint16_t date) {
  std::tm parts{};
  parts.tm_year = ((date >> 9) & 0x7f) + 80;
  parts.tm_mon = ((date >> 5) & 0x0f) - 1;
  parts.tm_mday = date & 0x1f;
  parts.tm_hour = (time >> 11) & 0x1f;
  parts.tm_min = (time >> 5) & 0x3f;
  parts.tm_sec = (time << 1) & 0x3e;
  parts.tm_isdst = -1;
  return static_cast<std::int64_t>(std::mktime(&parts));
}

}  // namespace zip
}  // namespace ditto
