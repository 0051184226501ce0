#pragma once
// Copying a folder tree, the "ditto SRC DST" mode.

#include <filesystem>

namespace ditto {

/// Copies the folder tree `source` into `destination`, made with its parents when
/// missing: folders, regular files (content, permission bits, times; holes kept as
/// holes; several names of one file inside the tree kept as links to one copy),
/// symbolic links as links (never followed), and extended attributes where both
/// file systems have them. A FIFO, device or socket is refused, also one that
/// takes a file's place during the copy, and never waited on. Everything is on
/// stable storage when it returns (see flush.h). `jobs` threads list folders and copy files side by side;
/// links, then the modes and times of folders, are set once every file is in.
/// Raises ToolError for anything that fails; what the run created is then removed
/// again. A `destination` that is `source` or lies inside it, also by way of links
/// or "..", is refused before anything is written.
void copyTree(const std::filesystem::path& source, const std::filesystem::path& destination,
              unsigned jobs);

}  // namespace ditto
