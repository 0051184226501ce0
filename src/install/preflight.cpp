#include "install/preflight.h"

#include "core/failure.h"
#include "core/text.h"
#include "platform/files.h"

namespace lumafen {

void checkCanWriteInto(const std::string& into) {
  const std::string nearest = platform::nearestExisting(into);
  if (platform::canWriteInto(nearest)) return;
  const bool folder = platform::kindOf(platform::resolvedPath(nearest)) == platform::ItemKind::folder;
  if (nearest == into)
    throw Failure(fill(folder ? text("You can't write to %s, so Lumafen can't be installed there.")
                              : text("%s isn't a folder, so Lumafen can't be installed there."),
                       {nearest}));
  throw Failure(fill(folder ? text("You can't write to %s, so Lumafen can't be installed into %s.")
                            : text("%s isn't a folder, so Lumafen can't be installed into %s."),
                     {nearest, into}));
}

namespace {

/// `bytes` in binary units, with counts under 1 KiB in the user's words.
std::string bytesForPeople(std::uint64_t bytes) {
  if (bytes >= 1024) return binaryBytes(bytes);
  return fill(textN("%s byte", "%s bytes", static_cast<unsigned long>(bytes)), {std::to_string(bytes)});
}

}  // namespace

std::string roomProblem(std::uint64_t archiveBytes, const Room& room) {
  // The unpacked app: at least the archive's size again.
  const std::uint64_t temporaryNeed = 2 * archiveBytes;
  if (room.temporaryFree < temporaryNeed)
    // TRANSLATORS: the space needed, the temporary folder, the download's size, the space there is.
    return fill(text("There isn't room to download Lumafen: it needs at least %s in %s (the %s download and as "
                     "much again to unpack it), and there is %s free."),
                {bytesForPeople(temporaryNeed), room.temporaryFolder, bytesForPeople(archiveBytes),
                 bytesForPeople(room.temporaryFree)});
  if (!room.sameFileSystem && room.destinationFree < archiveBytes)
    // TRANSLATORS: the destination folder, the space needed, the space there is.
    return fill(text("There isn't room for Lumafen in %s: it needs at least %s there (as much as its download), "
                     "and there is %s free."),
                {room.destination, bytesForPeople(archiveBytes), bytesForPeople(room.destinationFree)});
  return "";
}

void checkRoomFor(std::uint64_t archiveBytes, const std::string& temporaryFolder, const std::string& into,
                  std::uint64_t kept) {
  const std::string destinationVolume = platform::nearestExisting(into);
  Room room{temporaryFolder, 0, into, 0, platform::sameFileSystem(temporaryFolder, destinationVolume)};
  try {
    room.temporaryFree = platform::freeSpace(temporaryFolder);
    room.destinationFree = platform::freeSpace(destinationVolume);
    room.temporaryFree += kept;
    if (room.sameFileSystem) room.destinationFree += kept;
  } catch (const PlatformError&) {
    return;  // Not known: the writing itself will tell.
  }
  if (std::string problem = roomProblem(archiveBytes, room); !problem.empty()) throw Failure(problem);
}

}  // namespace lumafen
