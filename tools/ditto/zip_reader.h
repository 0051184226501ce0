#pragma once
// One libarchive reader over a zip archive that is already open. Several readers
// may share the archive's descriptor, one per thread: each reads with pread() at
// its own position, so all of them see the very same file. A reader itself
// belongs to one thread.

#include <archive.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

namespace ditto {

class ToolError;

class ZipReader {
 public:
  /// Starts reading the zip open as `fd`; `name` is its path for messages.
  /// Raises ToolError when it is no readable zip archive.
  ZipReader(int fd, const std::string& name);
  ~ZipReader();
  ZipReader(const ZipReader&) = delete;
  ZipReader& operator=(const ZipReader&) = delete;

  /// The next entry's header (owned by the reader, valid until the next call),
  /// or nullptr after the last. Raises ToolError when the archive is damaged.
  archive_entry* next();
  /// Writes the data of the entry last returned by next() into the new file `fd`
  /// (`path` for messages), at most `declaredSize` bytes of it. Raises ToolError
  /// when the data is damaged (bad CRC, truncation), would grow beyond
  /// `declaredSize` (nothing beyond it is written), or cannot be written.
  void writeData(int fd, const std::string& path, std::uint64_t declaredSize);
  /// The error "can't extract ARCHIVE: REASON".
  ToolError refusal(const std::string& reason) const;

 private:
  ToolError archiveError() const;
  static la_ssize_t readCallback(archive*, void* self, const void** buffer);
  static la_int64_t seekCallback(archive*, void* self, la_int64_t offset, int whence);
  static la_int64_t skipCallback(archive*, void* self, la_int64_t request);

  int fd_;
  std::string name_;
  off_t position_ = 0;
  archive_entry* entry_ = nullptr;
  std::unique_ptr<char[]> buffer_;
  archive* archive_;
};

/// Whether the zip open as `fd` is a valid archive without a single entry: only
/// the end record, naming no entries. libarchive does not take such an archive
/// for a zip at all, so it is recognised here. Raises ToolError when it cannot
/// be read.
bool isEmptyZip(int fd, const std::string& name);

/// `name` in double quotes, control characters shown as \xNN so that a hostile
/// name cannot break the one-line message it appears in.
std::string quotedName(const std::string& name);

}  // namespace ditto
