#pragma once
// How much a folder's file system can still take, asked before writing so that
// a run that cannot fit fails before its first byte instead of filling the disk.

#include <cstdint>
#include <filesystem>
#include <string>

namespace ditto {

struct FreeSpace {
  /// Bytes an unprivileged user may still write (the root reserve left out).
  std::uint64_t available = 0;
  /// The file system's block: the unit each file's size is rounded up to.
  std::uint64_t blockSize = 1;
};

/// The free space of the file system `folder` lives on, or will live on once made:
/// that of its nearest existing ancestor. Raises ToolError when none can be asked.
FreeSpace freeSpaceFor(const std::filesystem::path& folder);

}  // namespace ditto
