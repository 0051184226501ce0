#include "remove_attribute.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "helper_fd.h"
#include "worker_pool.h"

namespace xattr {
namespace {

ToolError removalError(const std::string& name, const std::string& path, int err) {
  return helper::systemError("remove " + name + " from", path, err);
}

ToolError readError(const std::string& folder, int err) { return helper::systemError("read folder", folder, err); }

}  // namespace

std::string attributeName(const std::string& name) {
  static constexpr std::array<std::string_view, 4> kNamespaces = {"user.", "trusted.", "security.",
                                                                  "system."};
  for (std::string_view prefix : kNamespaces)
    if (name.starts_with(prefix)) return name;
  return "user." + name;
}

void removeAttribute(const std::string& name, const std::string& path) {
  if (::lremovexattr(path.c_str(), name.c_str()) == 0) return;
  const int err = errno;
  // Not there, or a file system that cannot hold attributes at all: nothing to remove.
  if (err == ENODATA || err == ENOTSUP) return;
  if (err == EPERM && name.starts_with("user.")) {
    // Linux refuses user attributes on links and special files rather than
    // reporting them missing; such a file cannot carry the attribute.
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return;
  }
  throw removalError(name, path, err);
}

namespace {

// The walk of a tree on the pool's work queue. Listing a folder adds batches of
// its entries (the pool's batch policy), each cleared by one worker in a row,
// and a listing of each subfolder; the first failure ends the walk for all.
struct Task {
  /// The folder to list, or the folder of the entries to clear.
  std::shared_ptr<const std::string> folder{};
  /// Entries of `folder` to clear, [begin, end) of `names`; none for a listing.
  std::shared_ptr<const std::vector<std::string>> names{};
  std::size_t begin = 0, end = 0;
};
using WalkQueue = helper::WorkQueue<Task>;

// Clears the entries of one batch.
void clearBatch(const std::string& name, const Task& batch) {
  for (std::size_t k = batch.begin; k < batch.end; ++k)
    removeAttribute(name, *batch.folder + "/" + (*batch.names)[k]);
}

// Lists `folder`: adds a listing of each subfolder and batches of its entries,
// and clears the first batch.
// The folder is opened without following a link, so a folder swapped for a
// link is not entered.
void listFolder(const std::string& name, const std::shared_ptr<const std::string>& folder, WalkQueue& queue) {
  helper::UniqueFd fd(::open(folder->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  DIR* listing = fd ? ::fdopendir(fd.get()) : nullptr;
  if (!listing) throw readError(*folder, errno);
  fd.release();  // the listing owns it now
  std::unique_ptr<DIR, int (*)(DIR*)> closer(listing, ::closedir);
  auto names = std::make_shared<std::vector<std::string>>();
  std::vector<Task> tasks;
  errno = 0;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view leaf = entry->d_name;
    if (leaf == "." || leaf == "..") {
      errno = 0;
      continue;
    }
    names->emplace_back(leaf);
    bool isFolder = entry->d_type == DT_DIR;
    if (entry->d_type == DT_UNKNOWN) {
      struct stat st {};
      isFolder = ::fstatat(::dirfd(listing), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                 S_ISDIR(st.st_mode);
    }
    if (isFolder) tasks.push_back({std::make_shared<const std::string>(*folder + "/" + entry->d_name)});
    errno = 0;
  }
  if (errno != 0) throw readError(*folder, errno);
  // The first batch is this worker's own; the others go to whoever is free.
  const std::size_t first = std::min(helper::kBatchItems, names->size());
  for (std::size_t begin = first; begin < names->size(); begin += helper::kBatchItems)
    tasks.push_back({folder, names, begin, std::min(begin + helper::kBatchItems, names->size())});
  queue.add(tasks);
  clearBatch(name, {folder, names, 0, first});
}

}  // namespace

void removeAttributeRecursively(const std::string& name, const std::string& path) {
  removeAttribute(name, path);
  std::error_code error;
  const auto status = std::filesystem::symlink_status(path, error);
  if (error || !std::filesystem::is_directory(status)) return;
  // A few threads: each entry costs a system call or two, which others overlap.
  WalkQueue queue;
  queue.add({std::make_shared<const std::string>(path)});
  const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
  queue.run(threads, [&](WalkQueue::Taker& tasks) {
    for (Task task; tasks.next(task);) {
      if (task.names) clearBatch(name, task);
      else listFolder(name, task.folder, queue);
    }
  });
}

}  // namespace xattr
