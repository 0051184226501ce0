#include "remove_attribute.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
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

// The folders of a tree still to be listed, shared by the threads that walk it.
// A thread takes a folder, clears every entry in it and adds the subfolders it
// finds; the walk is over when no folder is left and no thread is listing one.
// The first failure ends it for all (and the worker pool reports it). Thread-safe.
class Walk {
 public:
  explicit Walk(std::string top) { pending_.push_back(std::move(top)); }

  void run(const std::string& name) {
    std::string folder;
    while (take(folder)) {
      std::vector<std::string> found;
      try {
        clearFolder(name, folder, found);
      } catch (...) {
        fail();
        throw;
      }
      finish(found);
    }
  }

 private:
  bool take(std::string& folder) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return failed_ || !pending_.empty() || listing_ == 0; });
    if (failed_ || pending_.empty()) return false;
    folder = std::move(pending_.back());
    pending_.pop_back();
    ++listing_;
    return true;
  }

  void finish(std::vector<std::string>& found) {
    std::lock_guard lock(mutex_);
    for (auto& folder : found) pending_.push_back(std::move(folder));
    --listing_;
    changed_.notify_all();
  }

  void fail() {
    std::lock_guard lock(mutex_);
    failed_ = true;
    --listing_;
    changed_.notify_all();
  }

  // Clears every entry of `folder` and collects its subfolders. The folder is
  // opened without following a link, so a folder swapped for a link is not entered.
  static void clearFolder(const std::string& name, const std::string& folder,
                          std::vector<std::string>& subfolders) {
    helper::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    DIR* listing = fd ? ::fdopendir(fd.get()) : nullptr;
    if (!listing) throw readError(folder, errno);
    fd.release();  // the listing owns it now
    std::unique_ptr<DIR, int (*)(DIR*)> closer(listing, ::closedir);
    errno = 0;
    while (const dirent* entry = ::readdir(listing)) {
      const std::string_view leaf = entry->d_name;
      if (leaf == "." || leaf == "..") continue;
      std::string path = folder + "/" + entry->d_name;
      removeAttribute(name, path);
      bool isFolder = entry->d_type == DT_DIR;
      if (entry->d_type == DT_UNKNOWN) {
        struct stat st {};
        isFolder = ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
      }
      if (isFolder) subfolders.push_back(std::move(path));
      errno = 0;
    }
    if (errno != 0) throw readError(folder, errno);
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> pending_;
  int listing_ = 0;
  bool failed_ = false;
};

}  // namespace

void removeAttributeRecursively(const std::string& name, const std::string& path) {
  removeAttribute(name, path);
  std::error_code error;
  const auto status = std::filesystem::symlink_status(path, error);
  if (error || !std::filesystem::is_directory(status)) return;
  // A few threads: each entry costs a system call or two, which others overlap.
  Walk walk(path);
  const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
  helper::runWorkers(threads, [&](const std::atomic<bool>&) { walk.run(name); });
}

}  // namespace xattr
