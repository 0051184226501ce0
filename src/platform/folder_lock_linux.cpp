#include "platform/folder_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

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

std::unique_ptr<FolderLock> FolderLock::exclusive(const std::string& path, std::chrono::milliseconds patience) {
  int fd = openFolder(path);
  if (fd < 0) throw fileError("Couldn't open the folder", path, errno);
  std::unique_ptr<FolderLock> lock(new FolderLock(fd));
  // Polling, not a blocking flock: a blocked flock cannot be given up after a while.
  const auto giveUpAt = std::chrono::steady_clock::now() + patience;
  auto pause = std::chrono::milliseconds(2);
  while (!lockNow(fd)) {
    if (errno != EWOULDBLOCK) throw fileError("Couldn't lock the folder", path, errno);
    if (std::chrono::steady_clock::now() >= giveUpAt) return nullptr;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(100));
  }
  return lock;
}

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
  if (::mkdir(path.c_str(), 0700) != 0) throw fileError("Couldn't create the folder", path, errno);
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

}  // namespace lumafen::platform
