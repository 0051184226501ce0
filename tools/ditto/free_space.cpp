/*
 * Asks statvfs() about the nearest existing ancestor and turns its block counts into bytes.
 */
#include "free_space.h"

#include <sys/statvfs.h>

#include <cerrno>

#include "destination.h"
#include "tool_error.h"

namespace ditto {

FreeSpace freeSpaceFor(const std::filesystem::path& folder) {
  const std::filesystem::path existing = nearestExisting(folder);
  struct statvfs status {};
  if (::statvfs(existing.c_str(), &status) != 0)
    throw systemError("find the free space for", folder.string(), errno);
  // f_bavail counts in f_frsize units; the fallbacks keep the block size above zero, since callers
  // divide by it.
  const std::uint64_t block = status.f_frsize ? status.f_frsize : status.f_bsize;
  FreeSpace space;
  space.blockSize = block ? block : 1;
  space.available = static_cast<std::uint64_t>(status.f_bavail) * space.blockSize;
  return space;
}

}  // namespace ditto
