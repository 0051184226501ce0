#include "extract.h"

#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>

#include "destination.h"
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
  reader.writeData(fd.get(), path);
  if (::fchmod(fd.get(), entry.permissions) != 0) throw systemError("set the mode of", path, errno);
  if (::futimens(fd.get(), entry.times.data()) != 0)
    throw systemError("set the time of", path, errno);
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

}  // namespace

void extractZip(const std::filesystem::path& archive, const std::filesystem::path& folder,
                unsigned jobs) {
  const std::string archiveName = archive.string();
  UniqueFd archiveFd(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
  if (!archiveFd) throw systemError("read", archiveName, errno);

  ZipPlan plan;
  {
    ZipReader reader(archiveFd.get(), archiveName);
    plan = readZipPlan(reader);
  }

  Destination destination(folder);
  FolderOpener opener(destination);
  for (const std::string& path : plan.folders) opener.open(path, true);

  // Folders all exist now, so workers only ever add files to them.
  const unsigned workers = static_cast<unsigned>(std::min<std::size_t>(jobs, plan.files.size()));
  FileQueue queue(plan);
  runWorkers(std::max(workers, 1u), [&](const std::atomic<bool>& stop) {
    writeClaimedFiles(archiveFd.get(), archiveName, plan, queue, destination, stop);
  });

  // Links last, so that no file of this archive is ever written through one.
  for (std::size_t i : plan.links) {
    const PlannedEntry& link = plan.entries[i];
    createLink(destination, opener, link.path, link.linkTarget, link.times);
  }
  // Modes and times of folders last, children first: a read-only folder still
  // receives its contents, and writing inside a folder no longer moves its time.
  for (std::size_t i : plan.finishedFolders) {
    const PlannedEntry& entry = plan.entries[i];
    const std::string path = destination.describe(entry.path);
    UniqueFd fd = openFolder(destination, opener, entry.path);
    if (::fchmod(fd.get(), entry.permissions) != 0)
      throw systemError("set the mode of", path, errno);
    if (::futimens(fd.get(), entry.times.data()) != 0)
      throw systemError("set the time of", path, errno);
  }
  destination.commit();
}

}  // namespace ditto
