#include "extract.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <iostream>
#include <limits>
#include <vector>

#include "destination.h"
#include "entry_reader.h"
#include "finish_folders.h"
#include "flush.h"
#include "free_space.h"
#include "metadata.h"
#include "tool_error.h"
#include "worker_pool.h"
#include "zip_index.h"

namespace ditto {
namespace {

// A batch of files one worker claims at once: files side by side in the archive
// and in one folder, so that workers mostly create files in different folders
// (creations in one folder queue on its lock) and read the archive in runs.
constexpr std::size_t kBatchFiles = 64;
constexpr std::uint64_t kBatchBytes = 4 << 20;
// What a local header with its name and extra fields usually takes.
constexpr std::uint64_t kLocalHeaderAllowance = 1024;

// Hands out batches of the index's files, the largest first: workers then end
// at about the same time, the small batches filling in at the end, however the
// sizes fall. Each batch lies side by side in the archive. Thread-safe.
class BatchQueue {
 public:
  explicit BatchQueue(const ZipIndex& index) : order_(cut(index)), claims_(order_.size()) {}

  std::size_t batches() const { return order_.size(); }
  /// The next unclaimed batch as a range of entry indexes (of which only the
  /// files are the batch's), or false when none is left or `stop` says another
  /// worker failed.
  bool claim(std::size_t& begin, std::size_t& end, const std::atomic<bool>& stop) {
    std::size_t k = 0;
    if (!claims_.claim(k, stop)) return false;
    begin = starts_[order_[k]];
    end = ends_[order_[k]];
    return true;
  }

 private:
  // Cuts the files into batches (starts_, ends_) and gives their order, largest first.
  std::vector<std::uint32_t> cut(const ZipIndex& index) {
    std::vector<std::uint64_t> bytes;
    std::size_t files = 0, lastFile = 0;
    const IndexedEntry* previous = nullptr;
    for (std::size_t i = 0; i < index.entries.size(); ++i) {
      const IndexedEntry& entry = index.entries[i];
      if (entry.kind != EntryKind::File) continue;
      const bool fresh = starts_.empty() || files >= kBatchFiles || bytes.back() >= kBatchBytes ||
                         entry.folder != previous->folder;
      if (fresh) {
        if (!starts_.empty()) ends_.push_back(lastFile + 1);
        starts_.push_back(i);
        bytes.push_back(0);
        files = 0;
      }
      bytes.back() += entry.size;
      ++files;
      previous = &entry;
      lastFile = i;
    }
    if (!starts_.empty()) ends_.push_back(lastFile + 1);
    std::vector<std::uint32_t> order(bytes.size());
    for (std::uint32_t b = 0; b < order.size(); ++b) order[b] = b;
    std::stable_sort(order.begin(), order.end(),
                     [&bytes](std::uint32_t a, std::uint32_t b) { return bytes[a] > bytes[b]; });
    return order;
  }

  // Declared in this order: cut() fills the first two while order_ is made.
  std::vector<std::size_t> starts_, ends_;
  std::vector<std::uint32_t> order_;
  helper::Claims claims_;
};

// One worker: writes the files of the batches it claims, marking each file it
// created in `created` (one flag per entry, each written by one worker only).
// Runs on a worker thread.
void writeClaimedFiles(const Archive& archive, const ZipIndex& index, BatchQueue& queue,
                       Destination& destination, mode_t umask, std::vector<std::uint8_t>& created,
                       const std::atomic<bool>& stop) {
  EntryReader reader(archive.fd(), index, archive.name);
  FolderOpener opener(destination);
  // The path of the folder the last file went into: a batch's files share one.
  std::uint32_t folderNumber = 0;
  std::string folder;
  std::size_t begin = 0, end = 0;
  while (queue.claim(begin, end, stop)) {
    // The batch's last data ends a local header past its compressed size; a
    // longer name or extra field than this allows for costs one more read.
    const IndexedEntry& last = index.entries[end - 1];
    reader.expectUntil(last.localOffset + last.compressedSize + kLocalHeaderAllowance);
    for (std::size_t i = begin; i < end && !stop; ++i) {
      const IndexedEntry& entry = index.entries[i];
      if (entry.kind != EntryKind::File) continue;
      const Times times = reader.open(entry);
      if (entry.folder != folderNumber) {
        folderNumber = entry.folder;
        folder = index.folderPath(folderNumber);
      }
      // Made with its final mode where the umask keeps all of it: no chmod then.
      UniqueFd fd = createUnrecordedFile(destination, opener, folder, index.nameOf(entry),
                                         entry.permissions);
      created[i] = 1;
      const std::string path = destination.describe(index.pathOf(entry));
      reader.writeTo(fd.get(), path);
      startWriteBack(fd.get());
      if ((entry.permissions & umask) != 0)
        setModeAndTimes(fd.get(), entry.permissions, times, path);
      else if (::futimens(fd.get(), times.data()) != 0)
        throw systemError("set the time of", path, errno);
      if (int err = fd.close()) throw systemError("write", path, err);
    }
  }
}

// Removes the files a failed run created; what cannot be reached is left.
void removeCreatedFiles(const ZipIndex& index, const std::vector<std::uint8_t>& created,
                        FolderOpener& opener) noexcept {
  for (std::size_t i = 0; i < created.size(); ++i) {
    if (!created[i]) continue;
    const IndexedEntry& entry = index.entries[i];
    try {
      ::unlinkat(opener.open(index.folderPath(entry.folder), false), index.nameOf(entry), 0);
    } catch (...) {
    }
  }
}

// Fails unless the files of `index` fit on the file system of `folder` with room
// to spare. Each file counts with its declared size rounded up to whole blocks,
// each other entry (folder, link) with one block; the total plus a sixteenth of it
// for the file system's own records must be free. The reserve grows with what is
// unpacked, so a small app fits where there is little room, and a large one never
// takes the last of the space.
void checkRoom(const ZipIndex& index, const std::filesystem::path& folder,
               const std::string& archiveName) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const FreeSpace space = freeSpaceFor(folder);
  std::uint64_t total = 0;
  for (const IndexedEntry& entry : index.entries) {
    const std::uint64_t size = entry.kind == EntryKind::File ? entry.size : 1;
    const std::uint64_t blocks = size / space.blockSize + (size % space.blockSize != 0);
    const std::uint64_t bytes = blocks > kMax / space.blockSize ? kMax : blocks * space.blockSize;
    total = bytes > kMax - total ? kMax : total + bytes;
  }
  const std::uint64_t margin = total / 16;
  const std::uint64_t needed = margin > kMax - total ? kMax : total + margin;
  if (needed <= space.available) return;
  throw ToolError("can't extract " + archiveName + ": its files take " + formatBytes(total) +
                  " and the file system of " + folder.string() + " has " +
                  formatBytes(space.available) + " free, less than the " +
                  formatBytes(needed) + " needed to keep room to spare");
}

}  // namespace

void extractZip(const std::filesystem::path& archivePath, const std::filesystem::path& folder,
                unsigned jobs) {
  const Archive archive = Archive::open(archivePath.string());
  const ZipIndex index = readZipIndex(archive);
  if (index.stubBytes > 0)
    std::cerr << "ditto: note: " << archive.name << " starts with " << index.stubBytes
              << " bytes that are not part of its zip data (such as a self-extracting program); "
                 "its offsets are read as moved by that many bytes\n";
  checkRoom(index, folder, archive.name);
  const mode_t umask = currentUmask();
  std::vector<std::uint8_t> created(index.entries.size());

  Destination destination(folder);
  destination.setUndoUnrecorded(
      [&](FolderOpener& undoOpener) { removeCreatedFiles(index, created, undoOpener); });
  FolderOpener opener(destination);
  for (std::uint32_t k : index.foldersToMake) opener.open(index.folderPath(k), true);

  // Folders all exist now, so workers only ever add files to them.
  BatchQueue queue(index);
  const unsigned workers = static_cast<unsigned>(
      std::min<std::size_t>(std::clamp(jobs, 1u, kMostWorkers), queue.batches()));
  if (workers > 0) {
    helper::runWorkers(workers, [&](const std::atomic<bool>& stop) {
      writeClaimedFiles(archive, index, queue, destination, umask, created, stop);
    });
  }

  // Links last, so that no file of this archive is ever written through one.
  EntryReader reader(archive.fd(), index, archive.name);
  for (std::uint32_t i : index.links) {
    const IndexedEntry& link = index.entries[i];
    const Times times = reader.open(link);
    const std::string target = reader.readAll();
    if (target.find('\0') != std::string::npos)
      throw archive.refusal("the entry " + quotedName(index.pathOf(link)) +
                            " is a symbolic link with a NUL in its target");
    createLink(destination, opener, index.pathOf(link), target, times);
  }
  std::vector<FolderToFinish> folders;
  folders.reserve(index.finishedFolders.size());
  for (std::uint32_t i : index.finishedFolders) {
    const IndexedEntry& entry = index.entries[i];
    folders.push_back({index.pathOf(entry), entry.permissions, reader.open(entry), {}});
  }
  finishFolders(folders, destination, std::clamp(jobs, 1u, kMostWorkers));
  destination.commit();
}

}  // namespace ditto
