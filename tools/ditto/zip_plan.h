#pragma once
// What a zip archive holds, read and checked before anything is written: each
// entry's place inside the destination, its kind, permission bits and times.
// A plan exists only for an archive whose every entry is safe to write: no
// absolute path, no ".." name, nothing beneath a link or a file of the archive,
// no device, FIFO or socket, no file without a declared size. Resource-fork metadata under "__MACOSX/" is left
// out. A plan is read-only once made and may be shared by threads.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "metadata.h"

namespace ditto {

class ZipReader;

enum class EntryKind { Folder, File, Link, Skipped };

struct PlannedEntry {
  /// The entry's name as the archive spells it.
  std::string archiveName;
  /// Where it goes, relative to the destination.
  std::string path;
  EntryKind kind = EntryKind::Skipped;
  /// Permission bits only: set-uid, set-gid and sticky bits are dropped.
  mode_t permissions = 0;
  Times times{};
  std::string linkTarget;
  /// A file's size as its header declares it: the most it may be written with.
  std::uint64_t size = 0;
};

struct ZipPlan {
  /// Every entry in archive order: the n-th header any reader returns is entries[n].
  std::vector<PlannedEntry> entries;
  /// Every folder to make, named by an entry or implied by one, parents first.
  std::vector<std::string> folders;
  /// Indexes into entries of the files, in archive order.
  std::vector<std::size_t> files;
  /// Indexes into entries of the links.
  std::vector<std::size_t> links;
  /// Indexes into entries of the folders named by entries, in archive order: those
  /// whose modes and times are set once everything else is written.
  std::vector<std::size_t> finishedFolders;
};

/// Reads every header of the archive behind `reader` (which is then at its end).
/// Raises ToolError "can't extract ARCHIVE: REASON" for damage or any unsafe entry.
ZipPlan readZipPlan(ZipReader& reader);

}  // namespace ditto
