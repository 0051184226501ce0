#pragma once
// What a folder tree holds, as a value tests can compare: every entry's kind,
// permission bits, modification time, content digest, link target and user
// extended attributes; and sample trees to copy and pack.

#include <sys/types.h>

#include <ctime>
#include <filesystem>
#include <map>
#include <ostream>
#include <string>

namespace lumafen::test {

struct TreeEntry {
  char kind = '?';  ///< 'd' folder, 'f' file, 'l' link
  mode_t mode = 0;  ///< permission bits, including set-uid, set-gid and sticky
  time_t mtime = 0;
  long mtimeNanoseconds = 0;
  std::size_t size = 0;
  std::size_t digest = 0;  ///< hash of a file's content
  std::string linkTarget;
  std::map<std::string, std::string> attributes;  ///< "user." ones only

  bool operator==(const TreeEntry&) const = default;
};

/// Relative path -> entry for everything beneath the root (not the root itself).
using TreeSnapshot = std::map<std::string, TreeEntry>;

/// Reads the tree under `root` without following links. With `wholeSeconds`, times
/// are cut to seconds, the precision zip archives keep.
TreeSnapshot snapshotTree(const std::filesystem::path& root, bool wholeSeconds = false);

void PrintTo(const TreeEntry& entry, std::ostream* out);

/// True when the file system under `folder` accepts "user." extended attributes.
bool userAttributesWork(const std::filesystem::path& folder);

/// Sets the "user." attribute `name` on `path` (not following a link); throws on failure.
void setUserAttribute(const std::filesystem::path& path, const std::string& name,
                      const std::string& value);

/// Builds an application-like tree under `root`: executables, a read-only file, an
/// empty file, a file with a non-ASCII name, an empty folder, a read-only folder
/// with a file inside, relative, absolute and dangling links, and fixed past times
/// on everything. With `extraFiles` > 0 it also holds that many generated files of
/// mixed sizes (empty up to a few MiB) spread over nested folders.
void makeSampleTree(const std::filesystem::path& root, std::size_t extraFiles = 0);

}  // namespace lumafen::test
