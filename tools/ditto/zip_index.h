#pragma once
// What a zip archive holds, read once from its central directory and checked
// before anything is written: each entry's place inside the destination, its
// kind, permission bits, time and where its data lies in the archive. An index
// exists only for an archive whose every entry is safe to write: no absolute
// path, no ".." name, no NUL in a name, nothing beneath a link or a file of the
// archive, no device or socket, no encryption, no compression other than
// stored and deflate. Resource-fork metadata under "__MACOSX/" is left out.
//
// The index is the one description of the archive that every worker shares,
// read-only once made; workers then read each entry's data by its offset. It is
// kept small, since archives of large apps hold hundreds of thousands of
// entries: per entry a fixed record of 48 bytes and its last name; every folder
// path is kept once.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <deque>
#include <string>
#include <vector>

#include "tool_error.h"

namespace ditto {

enum class EntryKind : std::uint8_t { Folder, File, Link, Skipped };

/// How an entry's data is stored.
enum class Compression : std::uint8_t { Stored = 0, Deflate = 8 };

struct IndexedEntry {
  /// Where the entry's local header starts in the archive.
  std::uint64_t localOffset = 0;
  std::uint64_t compressedSize = 0;
  /// The size the central directory declares: the most the entry may be written with.
  std::uint64_t size = 0;
  /// Modification time (seconds since 1970, UTC) as the central directory gives it;
  /// the local header may give a finer one.
  std::int64_t modified = 0;
  std::uint32_t crc = 0;
  /// The folder the entry lies in, as an index into ZipIndex::folders.
  std::uint32_t folder = 0;
  /// The entry's last name: an offset into ZipIndex::names, NUL-terminated.
  std::uint32_t name = 0;
  /// Permission bits only: set-uid, set-gid and sticky bits are dropped.
  std::uint16_t permissions = 0;
  Compression compression = Compression::Stored;
  EntryKind kind = EntryKind::Skipped;
};

struct ZipIndex {
  /// The archive's size in bytes; no entry's data reaches beyond it.
  std::uint64_t archiveSize = 0;
  /// Every entry in central-directory order.
  std::vector<IndexedEntry> entries;
  /// Every folder path relative to the destination, named by an entry or implied
  /// by one; folders[0] is "" (the destination itself). Elements never move.
  std::deque<std::string> folders;
  /// Indexes into folders of the folders to make, parents first.
  std::vector<std::uint32_t> foldersToMake;
  /// Last names of entries, each ended by a NUL.
  std::string names;
  /// Indexes into entries of the links.
  std::vector<std::uint32_t> links;
  /// Indexes into entries of the folders named by entries, whose modes and times
  /// are set once everything else is written.
  std::vector<std::uint32_t> finishedFolders;

  const char* nameOf(const IndexedEntry& entry) const { return names.data() + entry.name; }
  /// The entry's path relative to the destination.
  std::string pathOf(const IndexedEntry& entry) const;
};

/// Reads and checks the central directory of the zip open as `fd` (`archiveName`
/// for messages). An archive without entries gives an empty index. Raises ToolError
/// "can't extract ARCHIVE: REASON" for damage or any unsafe entry.
ZipIndex readZipIndex(int fd, const std::string& archiveName);

/// `name` in double quotes, control characters shown as \xNN so that a hostile
/// name cannot break the one-line message it appears in.
std::string quotedName(const std::string& name);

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

/// Reads exactly `size` bytes at `offset` of `fd`; false when the file ends first.
/// Raises ToolError for a failed read.
bool readAt(int fd, void* buffer, std::size_t size, std::uint64_t offset,
            const std::string& archiveName);

}  // namespace ditto
