#pragma once
// File services: the folders the installer works in and the few operations on
// items it needs. Every failure raises `PlatformError` naming the path and the
// reason. All functions are safe to call from any thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace lumafen::platform {

/// The user's temporary folder: $TMPDIR when set and non-empty, else "/tmp".
std::string temporaryFolder();
/// The user's home folder: $HOME when set and non-empty (a relative one taken from
/// the working folder, as a shell takes it), else the password entry's. Raises
/// `PlatformError` when HOME is relative and the working folder cannot be read.
std::string homeFolder();
/// The user's data folder: $XDG_DATA_HOME when set to an absolute path, else the
/// home folder's ".local/share".
std::string userDataFolder();
/// The working folder at the time of the call.
std::string currentFolder();
/// Whether the current user may write to `path` (false when it does not exist).
bool isWritable(const std::string& path);

/// The nearest of `path` and its ancestors that exists (links followed), as
/// written in `path`; `path` is absolute and lexically normal. "/" at the least.
std::string nearestExisting(const std::string& path);
/// Whether `folder` is a folder (after links) in which the current user may create
/// and remove items: writable and searchable, on a file system not mounted read-only.
bool canWriteInto(const std::string& folder);
/// Bytes an unprivileged user may still write on the file system of `path`
/// (which must exist). Raises `PlatformError` when it cannot be asked.
std::uint64_t freeSpace(const std::string& path);
/// The length of the file at `path` in bytes. Raises `PlatformError` when it
/// cannot be read.
std::uint64_t fileSize(const std::string& path);
/// Whether the existing items `a` and `b` lie on one file system; false when
/// either cannot be asked.
bool sameFileSystem(const std::string& a, const std::string& b);

/// Puts `content` at the file `path` in one step: written to a hidden file beside
/// it, flushed, then renamed over whatever was there, with `mode` as its
/// permissions. Readers see the old file or the whole new one. Raises `PlatformError`.
void writeFileAtomically(const std::string& path, const std::string& content, unsigned mode = 0644);

/// What is at `path` itself; a link is reported as a link, never followed.
enum class ItemKind { none, folder, link, other };
ItemKind kindOf(const std::string& path);

/// What is at `path` itself (never followed): its kind, whether it is a regular
/// file, its permission bits (with set-id and sticky bits) and its size in bytes.
/// Kind `none` when nothing is there or it cannot be examined. `inode` and
/// `changed` (its status change time in nanoseconds, which every write and every
/// change of mode moves and no caller can set back) say whether it is still the
/// same item, unchanged, when asked again.
struct ItemStatus {
  ItemKind kind = ItemKind::none;
  bool regular = false;
  unsigned mode = 0;
  std::uint64_t size = 0;
  std::uint64_t inode = 0;
  std::int64_t changed = 0;
  bool operator==(const ItemStatus&) const = default;
};
ItemStatus statusOf(const std::string& path);

/// The item at `relative` inside the folder `root`, reached without following a
/// link anywhere on the way or at its end, so that nothing outside `root` is ever
/// reached (a folder replaced by a link is no way in). A regular file is opened for
/// reading without blocking; any other item is only looked at, never opened, so a
/// FIFO, a socket or a device never holds the caller up. Raises `PlatformError`
/// when nothing can be reached there so.
class ItemInside {
 public:
  ItemInside(const std::string& root, const std::string& relative);
  ~ItemInside();
  ItemInside(const ItemInside&) = delete;
  ItemInside& operator=(const ItemInside&) = delete;

  /// What the item was when it was reached.
  const ItemStatus& status() const { return status_; }
  /// What the same item (the same inode, whatever its name now) is at this moment.
  ItemStatus statusNow() const;
  /// Reads up to `size` bytes of a regular file; 0 only at its end. Raises
  /// `PlatformError` for another kind of item and when a read fails.
  std::size_t read(void* buffer, std::size_t size);
  /// A link's target (at most 4,095 bytes). Raises `PlatformError` for another kind of item.
  std::string linkTarget() const;

 private:
  std::string path_;
  int fd_ = -1;
  ItemStatus status_;
};

/// The names in `folder` that begin with `prefix`, in no particular order; none
/// when the folder cannot be read.
std::vector<std::string> namesStartingWith(const std::string& folder, const std::string& prefix);

/// Creates `path` and any missing parents; an existing folder is no error.
void createFolders(const std::string& path);
/// Removes whatever is at `path`, a folder with everything in it; nothing there is no error.
void removeAll(const std::string& path);
/// Moves `from` to `to` (rename, or copy then remove across file systems).
void moveItem(const std::string& from, const std::string& to);

/// Renames `from` to `to` when both lie on one file system; false when they do
/// not. Raises `PlatformError` for any other failure.
bool renameWithin(const std::string& from, const std::string& to);

/// Swaps the items at `a` and `b` in one atomic step (both must exist, on one file
/// system). False when the file system cannot do that; raises `PlatformError` for
/// any other failure.
bool swapItems(const std::string& a, const std::string& b);

/// Puts the folder `path`'s entries (what renames into, out of and within it did)
/// on stable storage.
void flushFolder(const std::string& path);
/// Puts the folder `path`, everything beneath it and its entry in its parent on
/// stable storage: one flush of its whole file system where the file system
/// honours that, else a flush of every file and folder.
void flushTree(const std::string& path);

/// `path` in lexically normal form: repeated separators and "." removed, ".."
/// resolved, no trailing slash; relative paths are first made absolute against `base`.
std::string normalPath(const std::string& path, const std::string& base = "/");
/// `path` with every link resolved, as the system reaches it: the real location of
/// its deepest existing ancestor, followed by the rest in lexically normal form.
/// Relative paths are taken against the working folder.
std::string resolvedPath(const std::string& path);
/// The last component of `path` ("ditto" for "/usr/bin/ditto").
std::string fileName(const std::string& path);

/// What a regular file is, beyond its content: enough to tell whether two files
/// could be one (the same length, permissions, owner and modification time).
struct FileFacts {
  std::uint64_t size = 0;
  unsigned mode = 0;  ///< the permission bits
  unsigned owner = 0, group = 0;
  std::int64_t modifiedNs = 0;  ///< nanoseconds since 1970
  std::uint64_t device = 0, inode = 0;
  bool operator==(const FileFacts&) const = default;
};

/// Every regular file under the folder `root` (which must be a real folder), with
/// its path relative to `root`, in no particular order. Links are never followed,
/// neither to files nor into folders; what cannot be read is left out.
std::vector<std::pair<std::string, FileFacts>> regularFilesIn(const std::string& root);

/// The access and modification times of the item at `path` itself (a link is not
/// followed), in nanoseconds since 1970. Raises `PlatformError`.
struct ItemTimes {
  std::int64_t accessedNs = 0, modifiedNs = 0;
};
ItemTimes timesOf(const std::string& path);
/// Sets them again on the item at `path` itself. Raises `PlatformError`.
void setTimes(const std::string& path, const ItemTimes& times);

/// Puts a hard link to the file `target` in place of the file at `path` in one
/// step (made under a hidden name beside `path`, then renamed over it): `target`
/// itself is not changed, and a reader of `path` sees the old file or `target`.
/// Raises `PlatformError` (the old file stays) when the link cannot be made, as
/// across file systems. The folder's times change, as with any new name in it.
void replaceWithLink(const std::string& target, const std::string& path);

/// A file open for reading from its start, read in caller-sized chunks.
class FileReader {
 public:
  /// Raises `PlatformError` when the file cannot be opened for reading.
  explicit FileReader(const std::string& path);
  ~FileReader();
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;

  /// Reads up to `size` bytes; 0 only at the end of the file. Raises
  /// `PlatformError` when a read fails.
  std::size_t read(void* buffer, std::size_t size);

 private:
  std::string path_;
  int fd_;
};

/// A file open for writing at chosen offsets: opened, or created (mode 0644 less
/// the umask), never truncated; bytes beyond its end grow it, a gap reads as zeros.
class FileWriter {
 public:
  /// Raises `PlatformError` when the file cannot be opened or made.
  explicit FileWriter(const std::string& path);
  ~FileWriter();
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;

  /// Writes all `size` bytes at `offset`; raises `PlatformError` when that fails.
  void writeAt(std::uint64_t offset, const void* data, std::size_t size);
  /// Closes the file; raises `PlatformError` when the system reports a failed write.
  void close();

 private:
  std::string path_;
  int fd_;
};

}  // namespace lumafen::platform

namespace lumafen::platform {

/// The first bytes of the regular file at `path` (a link at `path` itself followed
/// unless `followLink` is false, when it reads as nothing): at most
/// `most` + 1 of them, so that a caller can tell a file longer than `most`.
/// Nothing when no regular file is there or it cannot be read. What is no regular
/// file (a FIFO, a device, a link to one) is never waited for: the file is opened
/// without blocking and checked before a byte is read. Never fails.
std::optional<std::string> readRegularFile(const std::string& path, std::size_t most, bool followLink = true);

}  // namespace lumafen::platform
