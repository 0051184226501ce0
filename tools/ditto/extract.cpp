#include "extract.h"

#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>
#include <vector>

#include "destination.h"
#include "finish_folders.h"
#include "free_space.h"
#include "metadata.h"
#include "tool_error.h"
#include "workers.h"
#include "zip_plan.h"
#include "zip_reader.h"

namespace ditto {
namespace {

// Hands out the plan's files in archive order, so that workers share the load
// however the sizes fall, and each only ever moves forward through the archive:
// its next claim always lies beyond its last. Thread-safe.
class FileQueue {
 public:
  explicit FileQueue(const ZipPlan& plan) : plan_(plan) {}
  /// The entry index of the next unclaimed file, or false when none is left or
  /// `stop` says another worker failed.
  bool claim(std::size_t& index, const std::atomic<bool>& stop) {
    if (stop) return false;
    std::size_t k = next_.fetch_add(1);
    if (k >= plan_.files.size()) return false;
    index = plan_.files[k];
    return true;
  }

 private:
  const ZipPlan& plan_;
  std::atomic<std::size_t> next_{0};
};

void writeFile(ZipReader& reader, const PlannedEntry& entry, Destination& destination,
               FolderOpener& opener) {
  const std::string path = destination.describe(entry.path);
  UniqueFd fd = createFile(destination, opener, entry.path);
  reader.writeData(fd.get(), path, entry.size);
  setModeAndTimes(fd.get(), entry.permissions, entry.times, path);
  if (int err = fd.close()) throw systemError("write", path, err);
}

// One worker: its own reader over the shared archive, writing the files it claims.
// Runs on a worker thread.
void writeClaimedFiles(int archiveFd, const std::string& archiveName, const ZipPlan& plan,
                       FileQueue& queue, Destination& destination, const std::atomic<bool>& stop) {
  ZipReader reader(archiveFd, archiveName);
  FolderOpener opener(destination);
  std::size_t position = 0;  // index of the entry reader.next() returns next
  std::size_t index = 0;
  while (queue.claim(index, stop)) {
    archive_entry* entry = nullptr;
    while (position <= index) {
      entry = reader.next();
      ++position;
      if (!entry) throw reader.refusal("the archive changed while it was being read");
    }
    const PlannedEntry& planned = plan.entries[index];
    const char* name = archive_entry_pathname(entry);
    if (!name || planned.archiveName != name)
      throw reader.refusal("the archive changed while it was being read");
    writeFile(reader, planned, destination, opener);
  }
}

// Opens the archive, which must be a regular file: a FIFO or a device would
// block the run or feed it without end. O_NONBLOCK keeps the open itself from
// waiting for a FIFO's writer; the type is then read from what was opened.
UniqueFd openArchive(const std::filesystem::path& archive) {
  UniqueFd fd(::open(archive.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) throw systemError("read", archive.string(), errno);
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) throw systemError("read", archive.string(), errno);
  if (!S_ISREG(status.st_mode))
    throw ToolError("can't extract " + archive.string() + ": it is " +
                    (S_ISDIR(status.st_mode) ? "a folder" : "not a regular file") +
                    ", not a zip archive");
  if (::fcntl(fd.get(), F_SETFL, 0) != 0) throw systemError("read", archive.string(), errno);
  return fd;
}

// Fails unless the files of `plan` fit on the file system of `folder` with room
// to spare. Each file counts with its declared size rounded up to whole blocks;
// the total plus a margin of 5% of it, and never less than 64 MiB, must be free,
// so that a run never takes the last of the space other programs need.
void checkRoom(const ZipPlan& plan, const std::filesystem::path& folder,
               const std::string& archiveName) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  constexpr std::uint64_t kLeastMargin = 64ull << 20;
  const FreeSpace space = freeSpaceFor(folder);
  std::uint64_t total = 0;
  for (std::size_t i : plan.files) {
    const std::uint64_t size = plan.entries[i].size;
    const std::uint64_t blocks = size / space.blockSize + (size % space.blockSize != 0);
    const std::uint64_t bytes = blocks > kMax / space.blockSize ? kMax : blocks * space.blockSize;
    total = bytes > kMax - total ? kMax : total + bytes;
  }
  if (total == 0) return;
  const std::uint64_t margin = std::max(kLeastMargin, total / 20);
  const std::uint64_t needed = margin > kMax - total ? kMax : total + margin;
  if (needed <= space.available) return;
  throw ToolError("can't extract " + archiveName + ": its files take " + formatBytes(total) +
                  " and the file system of " + folder.string() + " has " +
                  formatBytes(space.available) + " free, less than the " +
                  formatBytes(needed) + " needed to keep room to spare");
}

}  // namespace

void extractZip(const std::filesystem::path& archive, const std::filesystem::path& folder,
                unsigned jobs) {
  const std::string archiveName = archive.string();
  UniqueFd archiveFd = openArchive(archive);

  ZipPlan plan;
  if (!isEmptyZip(archiveFd.get(), archiveName)) {
    ZipReader reader(archiveFd.get(), archiveName);
    plan = readZipPlan(reader);
  }
  checkRoom(plan, folder, archiveName);

  Destination destination(folder);
  FolderOpener opener(destination);
  for (const std::string& path : plan.folders) opener.open(path, true);

  // Folders all exist now, so workers only ever add files to them.
  const unsigned workers =
      static_cast<unsigned>(std::min<std::size_t>(std::max(jobs, 1u), plan.files.size()));
  FileQueue queue(plan);
  if (workers > 0) {
    runWorkers(workers, [&](const std::atomic<bool>& stop) {
      writeClaimedFiles(archiveFd.get(), archiveName, plan, queue, destination, stop);
    });
  }

  // Links last, so that no file of this archive is ever written through one.
  for (std::size_t i : plan.links) {
    const PlannedEntry& link = plan.entries[i];
    createLink(destination, opener, link.path, link.linkTarget, link.times);
  }
  std::vector<FolderToFinish> folders;
  folders.reserve(plan.finishedFolders.size());
  for (std::size_t i : plan.finishedFolders) {
    const PlannedEntry& entry = plan.entries[i];
    folders.push_back({entry.path, entry.permissions, entry.times, {}});
  }
  finishFolders(folders, destination, jobs);
  destination.commit();
}

}  // namespace ditto
