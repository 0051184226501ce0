#pragma once
// The zip format as ditto reads it, with no rules about what an archive may hold:
// the records' signatures and layouts, little-endian fields, the end records
// (zip64 ones included), the zip64 and time extra fields, and reading at an
// offset. zip_index.h holds the rules; this file only says what the bytes mean.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>

#include "tool_error.h"
#include "unique_fd.h"

namespace ditto {

/// Little-endian fields of zip records.
inline std::uint16_t le16(const unsigned char* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
inline std::uint32_t le32(const unsigned char* p) {
  return static_cast<std::uint32_t>(le16(p)) | (static_cast<std::uint32_t>(le16(p + 2)) << 16);
}
inline std::uint64_t le64(const unsigned char* p) {
  return static_cast<std::uint64_t>(le32(p)) | (static_cast<std::uint64_t>(le32(p + 4)) << 32);
}

/// Reads exactly `size` bytes at `offset` of `fd`; false when the file ends first.
/// Raises ToolError for a failed read, naming `archiveName`.
bool readAt(int fd, void* buffer, std::size_t size, std::uint64_t offset,
            const std::string& archiveName);

/// The archive a run reads: its open descriptor, its name for messages, its size,
/// and the sentence every refusal of it starts with.
struct Archive {
  UniqueFd file;
  std::string name;
  std::uint64_t size = 0;

  /// Opens `name` for reading; it must be a regular file, as a FIFO or a device
  /// would block the run or feed it without end. Raises ToolError otherwise.
  static Archive open(const std::string& name);

  int fd() const { return file.get(); }

  /// "can't extract NAME: REASON".
  ToolError refusal(const std::string& reason) const;
  /// A refusal for bytes that are no zip archive: "it is not a readable zip
  /// archive (WHY)".
  ToolError unreadable(const std::string& why) const;
  /// readAt() on this archive.
  bool readAt(void* buffer, std::size_t length, std::uint64_t offset) const {
    return ditto::readAt(fd(), buffer, length, offset, name);
  }
};

/// One reader's window on an archive: a buffer that one read fills with many
/// records or entries lying side by side, so that reading them one by one costs
/// few system calls. The central directory, the local headers and the entries'
/// data are all read through one. Belongs to one thread.
class ArchiveWindow {
 public:
  /// A window of at most `capacity` bytes on `archive`, which must outlive it.
  /// The buffer is left uninitialised: pages are only touched by what fills them.
  ArchiveWindow(const Archive& archive, std::size_t capacity)
      : archive_(archive), capacity_(capacity), buffer_(new unsigned char[capacity]) {}

  /// The `length` bytes at `offset`, or nullptr when they do not fit the window
  /// or the archive ends first. When the window does not hold them already, one
  /// read fills it from `offset` with up to `ahead` bytes (never fewer than
  /// `length`, never more than the window or the archive holds). Raises
  /// ToolError for a failed read.
  const unsigned char* bytes(std::uint64_t offset, std::size_t length, std::uint64_t ahead);
  /// Forgets what the window holds, so that the next bytes() reads afresh.
  void forget() { length_ = 0; }
  std::size_t capacity() const { return capacity_; }

 private:
  const Archive& archive_;
  std::size_t capacity_;
  std::unique_ptr<unsigned char[]> buffer_;
  std::uint64_t start_ = 0;
  std::size_t length_ = 0;
};

/// `name` in double quotes, control characters shown as \xNN so that a hostile
/// name cannot break the one-line message it appears in.
std::string quotedName(const std::string& name);

/// Times an entry's extra fields give: the Unix ("UT") field, read where it comes
/// (a later one winning); other fields leave the time to the DOS date and time.
/// `...Set` says which were given.
struct ExtraTimes {
  bool modifiedSet = false, accessedSet = false;
  timespec modified{}, accessed{};
};
/// Reads the time fields of an extra-field block; malformed fields are passed over.
void readExtraTimes(const unsigned char* extra, std::size_t length, bool centralDirectory,
                    ExtraTimes& times);

namespace zip {

inline constexpr std::uint32_t kLocalSignature = 0x04034b50;
inline constexpr std::uint32_t kCentralSignature = 0x02014b50;
inline constexpr std::uint32_t kEndSignature = 0x06054b50;
inline constexpr std::uint32_t kEnd64Signature = 0x06064b50;
inline constexpr std::uint32_t kEnd64LocatorSignature = 0x07064b50;
inline constexpr std::size_t kLocalSize = 30;
inline constexpr std::size_t kCentralSize = 46;
inline constexpr std::size_t kEndSize = 22;
inline constexpr std::size_t kEnd64Size = 56;
inline constexpr std::size_t kEnd64LocatorSize = 20;
/// General-purpose flag 1 of an LZMA entry: its data ends with an end marker.
inline constexpr std::uint16_t kFlagLzmaEndMarker = 0x0002;
/// General-purpose flags: encrypted, sizes in a data descriptor, strong
/// encryption, names in UTF-8.
inline constexpr std::uint16_t kFlagEncrypted = 0x0001, kFlagDescriptor = 0x0008,
                               kFlagStrongEncryption = 0x0040, kFlagUtf8 = 0x0800;
/// The signature a data descriptor may begin with (it is optional).
inline constexpr std::uint32_t kDescriptorSignature = 0x08074b50;

/// Where the central directory lies, read from the end records.
struct EndRecords {
  /// Where the directory starts, corrected by `stubBytes`, and its size.
  std::uint64_t directoryOffset = 0, directorySize = 0;
  /// Where the end records start (the zip64 end record, else the end record):
  /// nothing of an entry may reach it.
  std::uint64_t recordsOffset = 0;
  /// Bytes before the zip data that its offsets do not count, such as a
  /// self-extracting program: every offset the archive gives is this much short.
  std::uint64_t stubBytes = 0;
};

/// Finds the end records of `archive` as the common zip tools do: the end record
/// is the last one whose comment reaches the end of the file, else (bytes after
/// the archive, such as padding) the last plausible one that fits, else the last
/// plausible one whose comment the file cuts short; a zip64 locator right
/// before it leads to the zip64 end record, whose values then hold (the old
/// record's fields may be 0xFFFF or saturated). When the central directory does
/// not lie where the records say but right before them, the archive has a stub
/// in front and all offsets are corrected by its size. Raises ToolError for
/// archives spanning disks and for damaged records.
EndRecords findEndRecords(const Archive& archive);

/// One central directory record as stored.
struct CentralRecord {
  std::uint16_t madeBy = 0, flags = 0, method = 0, dosTime = 0, dosDate = 0;
  std::uint32_t crc = 0, externalAttributes = 0;
  std::uint64_t compressedSize = 0, size = 0, localOffset = 0;
  /// The entry's name: the Unicode path field's when the record has a valid one
  /// (see unicodePath()), else the stored name.
  std::string_view name;
  /// The name as the record stores it.
  std::string_view storedName;
  const unsigned char* extra = nullptr;
  std::size_t extraLength = 0;
  /// The whole record's length, variable fields included.
  std::size_t length = 0;
};
/// The length of the central record starting with the `kCentralSize` bytes at `p`.
inline std::size_t centralRecordLength(const unsigned char* p) {
  return kCentralSize + le16(p + 28) + le16(p + 30) + le16(p + 32);
}
/// Reads the whole central record at `p`, zip64 values in place of saturated ones.
CentralRecord readCentralRecord(const unsigned char* p);

/// The UTF-8 name of the Unicode path extra field (0x7075, Info-ZIP's) in an
/// extra-field block, or an empty view when there is none. The field also holds
/// the CRC-32 of the stored name it stands for, given in `crc`.
std::string_view unicodePath(const unsigned char* extra, std::size_t length, std::uint32_t& crc);

/// A local header's fixed part.
struct LocalHeader {
  std::uint16_t flags = 0, method = 0;
  std::size_t nameLength = 0, extraLength = 0;
  /// Where the name, the extra fields and the data start, for a header at `start`.
  std::uint64_t nameAt(std::uint64_t start) const { return start + kLocalSize; }
  std::uint64_t extraAt(std::uint64_t start) const { return nameAt(start) + nameLength; }
  std::uint64_t dataAt(std::uint64_t start) const { return extraAt(start) + extraLength; }
};
/// The local header at `p` (kLocalSize bytes), or false without its signature.
bool readLocalHeader(const unsigned char* p, LocalHeader& header);

/// An MS-DOS date and time, read as local time as the zip tools that wrote it meant.
std::int64_t dosTime(std::uint16_t time, std::uint16_t date);

}  // namespace zip
}  // namespace ditto
