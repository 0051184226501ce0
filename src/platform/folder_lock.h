#pragma once
// Advisory locks (flock). The system releases a lock when its holder dies, so a
// crashed run never blocks the next one. Descriptors are closed on exec, so the
// tools a run starts never hold its locks. No call waits without a bound. Safe to
// use from any thread.
//
// FolderLock locks a folder itself: any user who can read the folder can take
// that lock, so it only marks the run's own private folders as in use. TurnLock
// lets the runs into one shared folder take turns: it is held through a file in
// that folder which only the users who can write the folder can open.

#include <chrono>
#include <memory>
#include <string>
#include <utility>

namespace lumafen::platform {

class FolderLock {
 public:
  ~FolderLock();
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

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

class TurnLock {
 public:
  /// Removes the lock file, then lets go of the lock.
  ~TurnLock();
  TurnLock(const TurnLock&) = delete;
  TurnLock& operator=(const TurnLock&) = delete;

  /// The turn in the folder at `folder` (a link to a folder counts as that folder),
  /// held through the file `name` in it, which is made when missing: readable and
  /// writable by the owner, group and others each only when the folder is writable
  /// to them, and given the folder's group. Waits at most `patience` for the run
  /// whose turn it is; null when that run still holds it then. Raises
  /// `PlatformError` when the folder or the file cannot be opened (a file this user
  /// may not open, a link, anything but a plain file).
  static std::unique_ptr<TurnLock> take(const std::string& folder, const std::string& name,
                                        std::chrono::milliseconds patience);

  /// The lock file's path.
  const std::string& path() const { return path_; }

 private:
  TurnLock(int folder, int file, std::string name, std::string path)
      : folder_(folder), file_(file), name_(std::move(name)), path_(std::move(path)) {}
  int folder_;
  int file_;
  std::string name_;
  std::string path_;
};

}  // namespace lumafen::platform
