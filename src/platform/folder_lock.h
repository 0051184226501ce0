#pragma once
// Advisory locks on folders (flock). The system releases a lock when its holder
// dies, so a crashed run never blocks the next one. The descriptor is closed on
// exec, so the tools a run starts never hold its locks. No call waits without a
// bound: any user may lock a folder they can read, so a lock held by a stranger
// must never stall a run. Safe to use from any thread.

#include <chrono>
#include <memory>
#include <string>

namespace lumafen::platform {

class FolderLock {
 public:
  ~FolderLock();
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

  /// The exclusive lock on the folder at `path` (a link to a folder counts as that
  /// folder), waiting at most `patience` for whoever holds it; null when it is
  /// still held then. Raises `PlatformError` when the folder cannot be opened.
  static std::unique_ptr<FolderLock> exclusive(const std::string& path, std::chrono::milliseconds patience);

  /// The exclusive lock on the folder at `path` when nobody else holds one at this
  /// moment; null when it is held, or is no folder that can be opened (a link is
  /// never followed).
  static std::unique_ptr<FolderLock> tryExclusive(const std::string& path);

  /// Creates the new folder `path` (mode 0700) and locks it, so that it is never
  /// seen unlocked for long. Null when a sweeper that found it unlocked took or
  /// removed it first: the caller tries another name. Raises `PlatformError` when
  /// the folder cannot be made (also when something is already at `path`).
  static std::unique_ptr<FolderLock> createLocked(const std::string& path);

  /// Whether the locked folder belongs to the current user.
  bool ownedByMe() const;

 private:
  explicit FolderLock(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace lumafen::platform
