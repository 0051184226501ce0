#include "install/preflight.h"

#include "core/failure.h"
#include "platform/files.h"

namespace lumafen {

void checkCanWriteInto(const std::string& into) {
  const std::string nearest = platform::nearestExisting(into);
  if (platform::canWriteInto(nearest)) return;
  const bool folder = platform::kindOf(platform::resolvedPath(nearest)) == platform::ItemKind::folder;
  const std::string why = folder ? "You can't write to " + nearest : nearest + " isn't a folder";
  throw Failure(why + (nearest == into ? ", so Lumafen can't be installed there."
                                       : ", so Lumafen can't be installed into " + into + "."));
}

std::string roomProblem(std::uint64_t archiveBytes, const Room& room) {
  // The unpacked app: at least the archive's size again.
  const std::uint64_t temporaryNeed = 2 * archiveBytes;
  if (room.temporaryFree < temporaryNeed)
    return "There isn't room to download Lumafen: it needs at least " + binaryBytes(temporaryNeed) + " in " +
           room.temporaryFolder + " (the " + binaryBytes(archiveBytes) +
           " download and as much again to unpack it), and there is " + binaryBytes(room.temporaryFree) + " free.";
  if (!room.sameFileSystem && room.destinationFree < archiveBytes)
    return "There isn't room for Lumafen in " + room.destination + ": it needs at least " +
           binaryBytes(archiveBytes) + " there (as much as its download), and there is " +
           binaryBytes(room.destinationFree) + " free.";
  return "";
}

void checkRoomFor(std::uint64_t archiveBytes, const std::string& temporaryFolder, const std::string& into) {
  const std::string destinationVolume = platform::nearestExisting(into);
  Room room{temporaryFolder, 0, into, 0, platform::sameFileSystem(temporaryFolder, destinationVolume)};
  try {
    room.temporaryFree = platform::freeSpace(temporaryFolder);
    room.destinationFree = platform::freeSpace(destinationVolume);
  } catch (const PlatformError&) {
    return;  // Not known: the writing itself will tell.
  }
  if (std::string problem = roomProblem(archiveBytes, room); !problem.empty()) throw Failure(problem);
}

}  // namespace lumafen
