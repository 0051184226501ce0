#pragma once
// What ditto keeps of a file besides its content: permission bits, times and
// extended attributes. They are read and set through descriptors the caller has
// opened (links, which cannot be opened, through "/proc/self/fd" paths), so no
// name is resolved again and no link is followed. Safe on any thread.

#include <sys/types.h>

#include <array>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

namespace ditto {

/// Access and modification time in futimens() order; UTIME_OMIT leaves one alone.
using Times = std::array<timespec, 2>;

/// Extended attributes as name and value.
using Attributes = std::vector<std::pair<std::string, std::string>>;

/// The bits the process's umask takes away from new files. Call it while no other
/// thread runs: the only way to read the umask also sets it.
mode_t currentUmask();

/// Gives the open file or folder `fd` the mode bits `mode`, then `times`; `path`
/// names it in errors. Raises ToolError "can't set the mode of PATH: ..." or
/// "can't set the time of PATH: ...".
void setModeAndTimes(int fd, mode_t mode, const Times& times, const std::string& path);

/// Every extended attribute of the open file or folder `fd`, none where its file
/// system has none; `path` names it in errors. Raises ToolError.
Attributes readAttributes(int fd, const std::string& path);

/// Sets `attributes` on the open file or folder `fd`, passing over those its file
/// system cannot hold; `path` names it in errors. Raises ToolError.
void writeAttributes(const Attributes& attributes, int fd, const std::string& path);

/// Copies the extended attributes of the link `from` to the link `to` (paths such
/// as pathAt() gives, neither followed); `fromName` and `toName` name them in
/// errors. Raises ToolError.
void copyLinkAttributes(const std::string& from, const std::string& to,
                        const std::string& fromName, const std::string& toName);

}  // namespace ditto
