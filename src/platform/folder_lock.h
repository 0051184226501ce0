#pragma once
// Advisory locks on folders (flock). The system releases a lock when its holder
// dies, so a crashed run never blocks the next one. The descriptor is closed on
// exec, so the tools a run starts never hold its locks.

#include <memory>
#include <string>

namespace lumafen::platform {

class FolderLock {
 public:
  enum Mode { shared, exclusive };

  /// Waits until the lock on the folder `path` is had. Raises `PlatformError` when
  /// the folder cannot be opened.
  FolderLock(const std::string& path, Mode mode);
  ~FolderLock();
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

  /// The exclusive lock on the folder at `path` when nobody else holds one at this
  /// moment; null when it is held, or is no folder that can be opened (a link is
  /// never followed).
  static std::unique_ptr<FolderLock> tryExclusive(const std::string& path);

 private:
  explicit FolderLock(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace lumafen::platform
