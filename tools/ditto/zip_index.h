#pragma once
// What a zip archive holds, read once from its central directory and checked
// before anything is written: each entry's place inside the destination, its
// kind, permission bits, time and where its data lies in the archive. An index
// exists only for an archive whose every entry is safe to write: no absolute
// path, no ".." name, no NUL in a name, nothing beneath a link or a file of the
// archive, no device or socket, no encryption, no compression method without a
// decoder (decoders.h's table). Resource-fork metadata under "__MACOSX/" is left out.
//
// The index is the one description of the archive that every worker shares,
// read-only once made; workers then read each entry's data by its offset. It is
// kept small, since archives of large apps hold hundreds of thousands of
// entries: per entry a fixed record of 48 bytes and its last name; per folder 8
// bytes, its last name and its place in the folder table's hash (about 40 bytes),
// never its whole path.
//
// Memory is bounded by the central directory's size D whatever the names: every
// entry takes at least 46 bytes of D and every folder at least 2 ("a/"), so the
// index with its temporary tables takes at most about 40 × D bytes, besides a
// fixed 320 KiB of read buffers; making the folders logs about 110 bytes a
// folder more (measured, all together: 2.9 MB for 16,000 folders named in a
// 64 KB archive). Time is linear in the total length of the names: each name is
// split and hashed once, and folder paths are built only where a path is needed.
//
// Names are the stored ones, or the UTF-8 name of a Unicode path field that
// matches them. Paths are held to what the system allows: no name longer than
// kMaxName bytes, no path (relative to the destination) longer than kMaxPath.
// Every entry's bytes in the archive - local header and data - must lie apart from
// every other entry's and before the central directory, and its local header
// must give the central directory's name and compression method: an archive
// whose records share data could unpack to far more than its size.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "folder_table.h"
#include "tool_error.h"
#include "zip_format.h"

namespace ditto {

enum class EntryKind : std::uint8_t { Folder, File, Link, Skipped };

struct IndexedEntry {
  /// Where the entry's local header starts in the archive.
  std::uint64_t localOffset = 0;
  std::uint64_t compressedSize = 0;
  /// The size the central directory declares: the most the entry may be written
  /// with. For a stored entry, its compressed size: the stored bytes are its data.
  std::uint64_t size = 0;
  /// Modification time (seconds since 1970, UTC) as the central directory gives it;
  /// the local header may give a finer one.
  std::int64_t modified = 0;
  std::uint32_t crc = 0;
  /// The folder the entry lies in, a number of ZipIndex::folders.
  std::uint32_t folder = 0;
  /// The entry's last name: an offset into ZipIndex::folders.names(), NUL-terminated.
  std::uint32_t name = 0;
  /// Permission bits only: set-uid, set-gid and sticky bits are dropped.
  std::uint16_t permissions = 0;
  /// How its data is stored: a place in decoders.h's kMethods.
  std::uint8_t method = 0;
  EntryKind kind = EntryKind::Skipped;
};

/// The longest name and path (without the ending NUL) the system takes, and the
/// longest link target.
inline constexpr std::size_t kMaxName = 255, kMaxPath = 4095, kMaxLinkTarget = 4095;

struct ZipIndex {
  /// The archive's size in bytes; no entry's data reaches beyond it.
  std::uint64_t archiveSize = 0;
  /// Bytes before the zip data (such as a self-extracting program) by which every
  /// offset below was corrected; 0 for a plain archive.
  std::uint64_t stubBytes = 0;
  /// Every entry in central-directory order.
  std::vector<IndexedEntry> entries;
  /// Every folder named by an entry or implied by one, each after its parent;
  /// folder 0 is the destination itself. Also holds the entries' last names.
  FolderTable folders;
  /// The folders without subfolders, depth first: making each with its missing
  /// parents makes every folder, each path walked down once.
  std::vector<std::uint32_t> foldersToMake;
  /// Indexes into entries of the links.
  std::vector<std::uint32_t> links;
  /// Indexes into entries of the folders named by entries, whose modes and times
  /// are set once everything else is written.
  std::vector<std::uint32_t> finishedFolders;

  const char* nameOf(const IndexedEntry& entry) const { return folders.names().data() + entry.name; }
  /// The path of folder `folder` relative to the destination; "" for the destination.
  std::string folderPath(std::uint32_t folder) const { return folders.path(folder); }
  /// The entry's path relative to the destination.
  std::string pathOf(const IndexedEntry& entry) const;
};

/// Reads and checks the central directory of `archive`, and each entry's local
/// header. An archive without entries gives an empty index. Raises ToolError
/// "can't extract ARCHIVE: REASON" for damage or any unsafe entry.
ZipIndex readZipIndex(const Archive& archive);

}  // namespace ditto
