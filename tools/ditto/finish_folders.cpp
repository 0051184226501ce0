/*
 * Sorts the folders into levels by depth, then works through the levels from the deepest up, each
 * with a queue of its own. A parent thus gets its final mode only after the folders inside it have
 * been opened.
 */
#include "finish_folders.h"

#include <algorithm>
#include <atomic>

#include "worker_pool.h"

namespace ditto {

void finishFolders(const std::vector<FolderToFinish>& folders, Destination& destination,
                   unsigned jobs) {
  // The folders of one depth are independent of each other.
  std::vector<std::vector<const FolderToFinish*>> byDepth;
  for (const FolderToFinish& folder : folders) {
    const std::size_t d = depth(folder.path);
    // Depths that no folder has stay as empty levels.
    if (byDepth.size() <= d) byDepth.resize(d + 1);
    byDepth[d].push_back(&folder);
  }
  for (auto level = byDepth.rbegin(); level != byDepth.rend(); ++level) {
    helper::WorkQueue<const FolderToFinish*> queue;
    queue.add(*level);
    // With 8 jobs, 3 folders get 3 workers; an empty level gives 0, raised to 1 below.
    const auto workers = static_cast<unsigned>(std::min<std::size_t>(jobs, level->size()));
    queue.run(std::max(workers, 1u), [&](helper::WorkQueue<const FolderToFinish*>::Taker& taker) {
      FolderOpener opener(destination);
      for (const FolderToFinish* next = nullptr; taker.next(next);) {
        const FolderToFinish& folder = *next;
        const std::string path = destination.describe(folder.path);
        UniqueFd fd = openFolder(destination, opener, folder.path);
        // Attributes go before the mode: a read-only mode could refuse them.
        writeAttributes(folder.attributes, fd.get(), path);
        setModeAndTimes(fd.get(), folder.mode, folder.times, path);
      }
    });
  }
}

}  // namespace ditto
