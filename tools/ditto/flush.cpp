#include "flush.h"

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "tool_error.h"
#include "unique_fd.h"

namespace ditto {
namespace {

// FUSE file systems drop a whole-file-system flush when their server does not
// take part in it, and report success all the same; they get a flush per item.
constexpr long kFuseMagic = 0x65735546;

// Files smaller than this are not sent to the disk one by one. Each would be a
// write of a block or two of its own, queued apart from its neighbours, and with
// thousands of them the workers wait on the disk: 100,000 small files unpacked
// and flushed took about twice as long that way as with the one flush at the
// end, which writes neighbouring small files in long runs.
constexpr off_t kWriteBackMinimum = 64 * 1024;

bool flushWanted() {
  const char* off = std::getenv("LUMAFEN_NO_FLUSH");
  return !(off && std::strcmp(off, "1") == 0);
}

// Flushes the item at `path`; the errno of a failure, else 0.
int flushPath(const char* path, int flags) {
  UniqueFd fd(::open(path, flags | O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd || ::fsync(fd.get()) != 0) return errno;
  return 0;
}

// The first item the flush per item could not flush, and why. nftw() takes a
// plain function, and one flush runs at a time.
thread_local std::string failedPath;
thread_local int failure = 0;

// The flush per item: every file, then its folder, deepest first. Links need no
// flush of their own: their target is written with their entry.
int flushItem(const char* path, const struct stat* status, int type, struct FTW*) {
  int err = 0;
  if (type == FTW_DP) err = flushPath(path, O_DIRECTORY);
  else if (type == FTW_F && S_ISREG(status->st_mode)) err = flushPath(path, 0);
  else if (type == FTW_DNR || type == FTW_NS) err = EACCES;
  if (err == 0) return 0;
  failedPath = path;
  failure = err;
  return 1;
}

}  // namespace

void startWriteBack(int fd) noexcept {
  static const bool wanted = flushWanted();
  struct stat status {};
  if (wanted && ::fstat(fd, &status) == 0 && status.st_size >= kWriteBackMinimum)
    ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
}

void flushTree(const std::filesystem::path& root, int rootFd) {
  if (!flushWanted()) return;
  struct statfs fileSystem {};
  if (::fstatfs(rootFd, &fileSystem) != 0) throw systemError("flush to disk", root.string(), errno);
  if (fileSystem.f_type == kFuseMagic) {
    failure = 0;
    const int walked = ::nftw(root.c_str(), flushItem, 16, FTW_PHYS | FTW_DEPTH | FTW_MOUNT);
    if (failure != 0) throw systemError("flush to disk", failedPath, failure);
    if (walked != 0) throw systemError("flush to disk", root.string(), errno);
  } else if (::syncfs(rootFd) != 0) {
    throw systemError("flush to disk", root.string(), errno);
  }
  // The folder's own entry; on most file systems the flush above already holds it.
  const std::filesystem::path parent = root.has_parent_path() ? root.parent_path() : ".";
  if (int err = flushPath(parent.c_str(), O_DIRECTORY))
    throw systemError("flush to disk", parent.string(), err);
}

}  // namespace ditto
