#pragma once
// Putting a folder tree on stable storage: the one rule that the installer
// (platform::flushTree, platform::flushFolder) and its helper ditto (ditto::flushTree)
// both follow, and the one reading of LUMAFEN_NO_FLUSH. Header-only, so that the
// helpers link none of the installer's layers and the installer none of the
// helpers' code. Nothing here raises: a failure comes back as the path and the
// errno, which each caller words in its own way. Safe from any thread.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace lumafen::flush_kit {

/// The variable that turns every flush of a run off when it is "1", for throwaway
/// installs (the installer's helpers inherit it).
inline constexpr char kNoFlushVariable[] = "LUMAFEN_NO_FLUSH";

/// Whether a run with `environment` (as `environ`: "NAME=value" entries,
/// null-terminated, may be null) flushes: unless its first LUMAFEN_NO_FLUSH entry,
/// the one getenv finds, is "1".
inline bool flushWanted(const char* const* environment) {
  constexpr std::size_t length = sizeof kNoFlushVariable - 1;
  for (auto entry = environment; entry && *entry; ++entry) {
    if (std::strncmp(*entry, kNoFlushVariable, length) == 0 && (*entry)[length] == '=')
      return std::strcmp(*entry + length + 1, "1") != 0;
  }
  return true;
}

/// FUSE file systems drop a whole-file-system flush (syncfs) when their server does
/// not take part in it, and report success all the same; on them every file and
/// folder is flushed by itself.
inline constexpr long kFuseMagic = 0x65735546;

/// What could not be put on stable storage: the item and the errno; `error` 0 when all was.
struct FlushResult {
  std::string path;
  int error = 0;
};

/// Flushes the item at `path` (`flags` O_DIRECTORY for a folder, O_NOFOLLOW not to
/// follow a last link): the errno of a failure, else 0.
inline int flushItem(const std::string& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errno;
  const int error = ::fsync(fd) == 0 ? 0 : errno;
  ::close(fd);
  return error;
}

/// The flush of each item: every regular file beneath the folder `path` (open as
/// `fd`, which it closes), each folder after what it holds, on the file system
/// `device` only. Links need no flush of their own: they are written with their
/// folder's entries.
inline FlushResult flushEachItem(const std::string& path, int fd, dev_t device) {
  DIR* listing = ::fdopendir(fd);
  if (!listing) {
    const int error = errno;
    ::close(fd);
    return {path, error};
  }
  FlushResult result;
  errno = 0;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::string item = path + "/" + name;
    struct stat status {};
    if (::fstatat(::dirfd(listing), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
      result = {item, errno};
    } else if (S_ISDIR(status.st_mode) && status.st_dev == device) {
      const int child = ::openat(::dirfd(listing), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      result = child < 0 ? FlushResult{item, errno} : flushEachItem(item, child, device);
    } else if (S_ISREG(status.st_mode)) {
      result.error = flushItem(item, O_NOFOLLOW);
      if (result.error != 0) result.path = item;
    }
    if (result.error != 0) break;
    errno = 0;
  }
  if (result.error == 0 && errno != 0) result = {path, errno};
  if (result.error == 0 && ::fsync(::dirfd(listing)) != 0) result = {path, errno};
  ::closedir(listing);
  return result;
}

/// Puts the folder `root` (open as `rootFd`), everything beneath it and its entry in
/// its parent on stable storage: one flush of its whole file system where the file
/// system honours that, else a flush of every item. Never consults
/// LUMAFEN_NO_FLUSH: the caller decides whether to flush.
inline FlushResult flushTree(const std::string& root, int rootFd) {
  struct statfs fileSystem {};
  if (::fstatfs(rootFd, &fileSystem) != 0) return {root, errno};
  if (fileSystem.f_type == kFuseMagic) {
    struct stat status {};
    if (::fstat(rootFd, &status) != 0) return {root, errno};
    // A descriptor of its own for the walk: the listing's position is not the caller's.
    const int walked = ::openat(rootFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (walked < 0) return {root, errno};
    if (FlushResult each = flushEachItem(root, walked, status.st_dev); each.error != 0) return each;
  } else if (::syncfs(rootFd) != 0) {
    return {root, errno};
  }
  // The folder's own entry; on most file systems the flush above already holds it.
  const auto slash = root.find_last_of('/');
  const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : root.substr(0, slash);
  if (const int error = flushItem(parent, O_DIRECTORY); error != 0) return {parent, error};
  return {};
}

}  // namespace lumafen::flush_kit
