#pragma once
// The last step of a run: folders get their mode, times and extended attributes
// only once everything inside them is written, so that a read-only folder still
// receives its contents and writing inside a folder no longer moves its time.

#include <sys/types.h>

#include <string>
#include <vector>

#include "destination.h"
#include "metadata.h"

namespace ditto {

/// A folder of the destination and what it is given when finished.
struct FolderToFinish {
  /// Relative to the destination; "" is the destination itself.
  std::string path;
  mode_t mode = 0;
  Times times{};
  Attributes attributes;
};

/// Opens each of `folders` (never through a link) and sets its attributes, mode
/// and times, deepest first; the folders of one depth on up to `jobs` threads.
/// Raises ToolError for the first that fails.
void finishFolders(const std::vector<FolderToFinish>& folders, Destination& destination,
                   unsigned jobs);

}  // namespace ditto
