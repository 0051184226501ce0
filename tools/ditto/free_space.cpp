#include "free_space.h"

#include <sys/statvfs.h>

#include <cerrno>
#include <cstdio>

#include "destination.h"
#include "tool_error.h"

namespace ditto {

FreeSpace freeSpaceFor(const std::filesystem::path& folder) {
  const std::filesystem::path existing = nearestExisting(folder);
  struct statvfs status {};
  if (::statvfs(existing.c_str(), &status) != 0)
    throw systemError("find the free space for", folder.string(), errno);
  const std::uint64_t block = status.f_frsize ? status.f_frsize : status.f_bsize;
  FreeSpace space;
  space.blockSize = block ? block : 1;
  space.available = static_cast<std::uint64_t>(status.f_bavail) * space.blockSize;
  return space;
}

std::string formatBytes(std::uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
  static const char* const kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  double value = static_cast<double>(bytes) / 1024;
  std::size_t unit = 0;
  while (value >= 1024 && unit + 1 < std::size(kUnits)) {
    value /= 1024;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.1f %s", value, kUnits[unit]);
  return text;
}

}  // namespace ditto
