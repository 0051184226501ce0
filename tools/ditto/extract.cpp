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

#include "core/byte_count.h"
#include "destination.h"
#include "entry_reader.h"
#include "finish_folders.h"
#include "free_space.h"
#include "metadata.h"
#include "tool_error.h"
#include "worker_pool.h"
#include "zip_index.h"

namespace ditto {
namespace {

// What a local header with its name and extra fields usually takes.
constexpr std::uint64_t kLocalHeaderAllowance = 1024;

// A batch of files: the entries [begin, end) of the index, of which only the
// files are the batch's.
struct Batch {
  std::size_t begin = 0, end = 0;
};

// Cuts the index's files into batches by the pool's batch policy, each lying
// side by side in the archive and in one folder, so that a worker reads the
// archive in runs. They come largest first: workers then end at about the same
// time, the small batches filling in at the end, however the sizes fall.
std::vector<Batch> cutIntoBatches(const ZipIndex& index) {
  std::vector<Batch> batches;
  std::vector<std::uint64_t> bytes;
  helper::BatchSize size;
  std::size_t lastFile = 0;
  const IndexedEntry* previous = nullptr;
  for (std::size_t i = 0; i < index.entries.size(); ++i) {
    const IndexedEntry& entry = index.entries[i];
    if (entry.kind != EntryKind::File) continue;
    if (batches.empty() || size.full() || entry.folder != previous->folder) {
      if (!batches.empty()) batches.back().end = lastFile + 1;
      batches.push_back({i, i});
      bytes.push_back(0);
      size = {};
    }
    size.add(entry.size);
    bytes.back() += entry.size;
    previous = &entry;
    lastFile = i;
  }
  if (!batches.empty()) batches.back().end = lastFile + 1;
  std::vector<std::uint32_t> order(batches.size());
  for (std::uint32_t b = 0; b < order.size(); ++b) order[b] = b;
  std::stable_sort(order.begin(), order.end(),
                   [&bytes](std::uint32_t a, std::uint32_t b) { return bytes[a] > bytes[b]; });
  std::vector<Batch> sorted;
  sorted.reserve(batches.size());
  for (std::uint32_t b : order) sorted.push_back(batches[b]);
  return sorted;
}

using BatchQueue = helper::WorkQueue<Batch>;

// One worker: writes the files of the batches it claims. Runs on a worker thread.
void writeClaimedFiles(const Archive& archive, const ZipIndex& index, BatchQueue::Taker& batches,
                       Destination& destination, mode_t umask) {
  EntryReader reader(archive, index);
  FolderOpener opener(destination);
  // The path of the folder the last file went into: a batch's files share one.
  std::uint32_t folderNumber = 0;
  std::string folder;
  Batch batch;
  while (batches.next(batch)) {
    const std::size_t begin = batch.begin, end = batch.end;
    // The batch's last data ends a local header past its compressed size; a
    // longer name or extra field than this allows for costs one more read.
    const IndexedEntry& last = index.entries[end - 1];
    reader.expectUntil(last.localOffset + last.compressedSize + kLocalHeaderAllowance);
    for (std::size_t i = begin; i < end && !batches.stopped(); ++i) {
      const IndexedEntry& entry = index.entries[i];
      if (entry.kind != EntryKind::File) continue;
      const Times times = reader.open(entry);
      if (entry.folder != folderNumber) {
        folderNumber = entry.folder;
        folder = index.folderPath(folderNumber);
      }
      // Made with its final mode where the umask keeps all of it: no chmod then.
      UniqueFd fd = createFile(opener, folder, index.nameOf(entry), entry.permissions);
      const std::string path = destination.describe(index.pathOf(entry));
      // No write-back hint here: the caller's one flush at the end was as fast on
      // the bench bundle and faster on many small files, and unpacking ran 10 %
      // faster without the hints.
      reader.writeTo(fd.get(), path);
      if ((entry.permissions & umask) != 0)
        setModeAndTimes(fd.get(), entry.permissions, times, path);
      else if (::futimens(fd.get(), times.data()) != 0)
        throw systemError("set the time of", path, errno);
      if (int err = fd.close()) throw systemError("write", path, err);
    }
  }
}

// Fails unless the files of `index` fit on the file system of `folder` with room
// to spare. Each file counts with its declared size rounded up to whole blocks,
// each other entry (folder, link) with one block; the total plus a sixteenth of it
// for the file system's own records must be free. The reserve grows with what is
// unpacked, so a small app fits where there is little room, and a large one never
// takes the last of the space.
void checkRoom(const Archive& archive, const ZipIndex& index, const std::filesystem::path& folder) {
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
  throw archive.refusal("its files take " + lumafen::binaryBytes(total) + " and the file system of " +
                        folder.string() + " has " + lumafen::binaryBytes(space.available) +
                        " free, less than the " + lumafen::binaryBytes(needed) + " needed to keep room to spare");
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
  checkRoom(archive, index, folder);
  const mode_t umask = currentUmask();

  Destination destination(folder);
  // The index outlives the destination: the log numbers folders and refers to
  // names as the index does.
  destination.shareFolders(index.folders);
  FolderOpener opener(destination);
  for (std::uint32_t k : index.foldersToMake) opener.open(index.folderPath(k), true);

  // Folders all exist now, so workers only ever add files to them.
  BatchQueue queue;
  std::vector<Batch> batches = cutIntoBatches(index);
  const unsigned workers = static_cast<unsigned>(
      std::min<std::size_t>(std::clamp(jobs, 1u, kMostWorkers), batches.size()));
  queue.add(batches);
  if (workers > 0) {
    queue.run(workers, [&](BatchQueue::Taker& taker) {
      writeClaimedFiles(archive, index, taker, destination, umask);
    });
  }

  // Links last, so that no file of this archive is ever written through one.
  EntryReader reader(archive, index);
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
