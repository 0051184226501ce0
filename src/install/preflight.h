#pragma once
// Checks that find a destination that cannot work before the archive is fetched,
// so that a run fails in seconds, with a sentence naming the user's folder.

#include <cstdint>
#include <string>

#include "core/byte_count.h"

namespace lumafen {

/// Raises a `Failure` naming `into` when the current user could not make it and
/// write into it: its nearest existing ancestor (itself when it exists) must be a
/// folder this user may write to.
void checkCanWriteInto(const std::string& into);

/// What the room check looks at: the free bytes of the temporary folder's file
/// system and of the destination's (its nearest existing ancestor's), and whether
/// the two are one.
struct Room {
  std::string temporaryFolder;
  std::uint64_t temporaryFree = 0;
  std::string destination;
  std::uint64_t destinationFree = 0;
  bool sameFileSystem = false;
};

/// The sentence for an archive of `archiveBytes` that cannot fit, or "" when it
/// can. The unpacked app is taken to need at least as much as the archive (a zip
/// archive is never much larger than what it holds; the exact figure is only
/// known from its index, which the unpacking checks again). The temporary folder
/// holds the archive and the unpacked app; the destination the app, unless it is
/// on the same file system, where the app is moved rather than copied.
std::string roomProblem(std::uint64_t archiveBytes, const Room& room);

/// The room of the temporary folder and of `into` as the system reports it now;
/// raises `Failure` with `roomProblem`'s sentence when the archive cannot fit.
/// Passes when the system cannot say how much room there is. `kept` bytes of the
/// archive already lie in the temporary folder (a download that announced no
/// length is checked as it grows): they count as room the archive has.
void checkRoomFor(std::uint64_t archiveBytes, const std::string& temporaryFolder, const std::string& into,
                  std::uint64_t kept = 0);


}  // namespace lumafen
