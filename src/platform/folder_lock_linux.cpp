#include "platform/folder_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "platform/error.h"

namespace lumafen::platform {

namespace {
int openFolder(const std::string& path, int extraFlags = 0) {
  return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | extraFlags);
}
}  // namespace

FolderLock::FolderLock(const std::string& path, Mode mode) : fd_(openFolder(path)) {
  if (fd_ < 0) throw fileError("Couldn't open the folder", path, errno);
  while (flock(fd_, mode == shared ? LOCK_SH : LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    int error = errno;
    ::close(fd_);
    throw fileError("Couldn't lock the folder", path, error);
  }
}

FolderLock::~FolderLock() { ::close(fd_); }

std::unique_ptr<FolderLock> FolderLock::tryExclusive(const std::string& path) {
  int fd = openFolder(path, O_NOFOLLOW);
  if (fd < 0) return nullptr;
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return nullptr;
  }
  return std::unique_ptr<FolderLock>(new FolderLock(fd));
}

}  // namespace lumafen::platform
