#include "platform/folder_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "core/text.h"
#include "platform/error.h"

namespace lumafen::platform {

namespace {

int openFolder(const std::string& path, int extraFlags = 0) {
  return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | extraFlags);
}

bool lockNow(int fd) {
  for (;;) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno != EINTR) return false;
  }
}

}  // namespace

FolderLock::~FolderLock() { ::close(fd_); }

std::unique_ptr<FolderLock> FolderLock::tryExclusive(const std::string& path) {
  int fd = openFolder(path, O_NOFOLLOW);
  if (fd < 0) return nullptr;
  if (!lockNow(fd)) {
    ::close(fd);
    return nullptr;
  }
  return std::unique_ptr<FolderLock>(new FolderLock(fd));
}

std::unique_ptr<FolderLock> FolderLock::createLocked(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) != 0) throw fileError(text("Couldn't create the folder %s"), path, errno);
  // Between mkdir and flock a sweeper may find the folder unlocked and take it. It
  // holds its lock while it removes the folder, so either our flock fails, or it
  // succeeds on a folder that is no longer the one at `path`.
  std::unique_ptr<FolderLock> lock = tryExclusive(path);
  if (!lock) return nullptr;
  struct stat locked {}, named {};
  if (fstat(lock->fd_, &locked) != 0 || lstat(path.c_str(), &named) != 0 || locked.st_dev != named.st_dev ||
      locked.st_ino != named.st_ino)
    return nullptr;
  return lock;
}

bool FolderLock::ownedByMe() const {
  struct stat info {};
  return fstat(fd_, &info) == 0 && info.st_uid == geteuid();
}

namespace {

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The lock file's permissions: read and write for each class of user (owner,
// group, others) that may write the folder, so that nobody who may only read the
// folder can open the file, nor take its lock.
void matchFolder(int file, const struct stat& folder) {
  mode_t mode = S_IRUSR | S_IWUSR;
  if (folder.st_mode & S_IWGRP) mode |= S_IRGRP | S_IWGRP;
  if (folder.st_mode & S_IWOTH) mode |= S_IROTH | S_IWOTH;
  if (::fchown(file, static_cast<uid_t>(-1), folder.st_gid) != 0) {
    // Not in the folder's group: the group keeps the file's own, and no rights.
    mode &= ~static_cast<mode_t>(S_IRGRP | S_IWGRP);
  }
  ::fchmod(file, mode);
}

}  // namespace

TurnLock::~TurnLock() {
  // Removed while still held, so a run waiting on this file finds it gone and
  // makes a new one instead of taking a lock nobody else sees.
  struct stat held {}, named {};
  if (::fstat(file_, &held) == 0 && ::fstatat(folder_, name_.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
      sameFile(held, named))
    ::unlinkat(folder_, name_.c_str(), 0);
  ::close(file_);
  ::close(folder_);
}

std::unique_ptr<TurnLock> TurnLock::take(const std::string& folder, const std::string& name,
                                         std::chrono::milliseconds patience) {
  const std::string path = folder + "/" + name;
  const int folderFd = openFolder(folder);
  if (folderFd < 0) throw fileError(text("Couldn't open the folder %s"), folder, errno);
  struct stat folderStatus {};
  if (::fstat(folderFd, &folderStatus) != 0) {
    const int err = errno;
    ::close(folderFd);
    throw fileError(text("Couldn't read the folder %s"), folder, err);
  }
  auto fail = [&](const std::string& action, int err) {
    ::close(folderFd);
    return fileError(action, path, err);
  };
  // Polling, not a blocking flock: a blocked flock cannot be given up after a while.
  const auto giveUpAt = std::chrono::steady_clock::now() + patience;
  auto pause = std::chrono::milliseconds(2);
  for (;;) {
    constexpr int kFlags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    int fd = ::openat(folderFd, name.c_str(), kFlags | O_CREAT | O_EXCL, S_IRUSR | S_IWUSR);
    if (fd >= 0) {
      matchFolder(fd, folderStatus);
    } else if (errno == EEXIST) {
      fd = ::openat(folderFd, name.c_str(), kFlags);
      if (fd < 0 && errno == ENOENT) continue;  // its holder has just removed it
    }
    if (fd < 0) throw fail(text("Couldn't open the lock file %s"), errno);
    struct stat held {}, named {};
    if (::fstat(fd, &held) != 0 || !S_ISREG(held.st_mode)) {
      ::close(fd);
      ::close(folderFd);
      throw PlatformError(fill(text("Couldn't use %s as a lock file: it is not a plain file"), {path}));
    }
    if (lockNow(fd)) {
      // A holder removes the file before it lets go: the lock taken is the turn
      // only while the name still leads to the same file.
      if (::fstatat(folderFd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && sameFile(held, named))
        return std::unique_ptr<TurnLock>(new TurnLock(folderFd, fd, name, path));
      ::close(fd);
      continue;
    }
    const int err = errno;
    ::close(fd);
    if (err != EWOULDBLOCK) throw fail(text("Couldn't lock %s"), err);
    if (std::chrono::steady_clock::now() >= giveUpAt) {
      ::close(folderFd);
      return nullptr;
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(100));
  }
}

}  // namespace lumafen::platform
