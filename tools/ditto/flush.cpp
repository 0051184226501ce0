#include "flush.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "flush_kit.h"
#include "tool_error.h"

extern char** environ;

namespace ditto {
namespace {

// Files smaller than this are not sent to the disk one by one. Each would be a
// write of a block or two of its own, queued apart from its neighbours, and with
// thousands of them the workers wait on the disk: 100,000 small files unpacked
// and flushed took about twice as long that way as with the one flush at the
// end, which writes neighbouring small files in long runs.
constexpr off_t kWriteBackMinimum = 64 * 1024;

bool flushWanted() {
  static const bool wanted = lumafen::flush_kit::flushWanted(environ);
  return wanted;
}

}  // namespace

void startWriteBack(int fd) noexcept {
  struct stat status {};
  if (flushWanted() && ::fstat(fd, &status) == 0 && status.st_size >= kWriteBackMinimum)
    ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
}

void flushTree(const std::filesystem::path& root, int rootFd) {
  if (!flushWanted()) return;
  // The rule is the installer's own (tools/common/flush/flush_kit.h).
  const lumafen::flush_kit::FlushResult flushed = lumafen::flush_kit::flushTree(root.string(), rootFd);
  if (flushed.error != 0) throw systemError("flush to disk", flushed.path, flushed.error);
}

}  // namespace ditto
