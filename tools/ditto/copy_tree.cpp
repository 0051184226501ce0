#include "copy_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "destination.h"
#include "finish_folders.h"
#include "metadata.h"
#include "tool_error.h"
#include "workers.h"

namespace ditto {
namespace {

constexpr std::size_t kBufferSize = 1 << 20;
// The most one copy_file_range() call is asked to copy.
constexpr std::size_t kKernelChunk = 1 << 30;

struct SourceItem {
  /// Relative to the source (and to the destination); "" is the source itself.
  std::string path;
  struct stat status {};
  std::string linkTarget;
  /// A folder's extended attributes, read while it is listed and set when it is
  /// finished.
  Attributes attributes;
};

/// The source folder, open once; everything in it is reached relative to it.
struct Source {
  std::string root;
  UniqueFd rootFd;
  std::string describe(const std::string& relative) const {
    return relative.empty() ? root : root + "/" + relative;
  }
};

std::string join(const std::string& folder, const std::string& name) {
  return folder.empty() ? name : folder + "/" + name;
}

std::string readLink(int folder, const std::string& name, const std::string& path,
                     off_t sizeHint) {
  std::string target(static_cast<std::size_t>(std::max<off_t>(sizeHint, 63)) + 1, '\0');
  for (;;) {
    ssize_t n = ::readlinkat(folder, name.c_str(), target.data(), target.size());
    if (n < 0) throw systemError("read link", path, errno);
    if (static_cast<std::size_t>(n) < target.size()) {
      target.resize(static_cast<std::size_t>(n));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

// The copy's shared to-do list. Listing a folder (which also makes it in the
// destination) adds its subfolders, files and links; workers take folders first,
// so the tree is found early and its files keep every worker busy. Items never
// move once added. Thread-safe.
class CopyWork {
 public:
  explicit CopyWork(SourceItem top) { folders_.push_back(std::move(top)); }

  struct Task {
    SourceItem* item = nullptr;
    bool isFolder = false;
  };

  /// Waits for the next task; false once everything is done or the copy failed.
  bool take(Task& task) {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (failed_) return false;
      if (nextFolder_ < folders_.size()) {
        task = {&folders_[nextFolder_++], true};
        ++listing_;
        return true;
      }
      if (nextFile_ < files_.size()) {
        task = {&files_[nextFile_++], false};
        return true;
      }
      if (listing_ == 0) return false;
      changed_.wait(lock);
    }
  }

  /// Adds what listing one folder found, and ends that listing.
  void finishListing(std::vector<SourceItem>& folders, std::vector<SourceItem>& files,
                     std::vector<SourceItem>& links) {
    auto append = [](std::deque<SourceItem>& into, std::vector<SourceItem>& found) {
      for (auto& item : found) into.push_back(std::move(item));
    };
    std::lock_guard lock(mutex_);
    append(folders_, folders);
    append(files_, files);
    append(links_, links);
    --listing_;
    changed_.notify_all();
  }

  /// Ends the copy early: every worker stops at its next take().
  void fail() {
    std::lock_guard lock(mutex_);
    failed_ = true;
    changed_.notify_all();
  }

  /// Once all workers have ended: every folder (the source itself first) and link.
  const std::deque<SourceItem>& folders() const { return folders_; }
  const std::deque<SourceItem>& links() const { return links_; }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<SourceItem> folders_, files_, links_;
  std::size_t nextFolder_ = 0, nextFile_ = 0;
  int listing_ = 0;
  bool failed_ = false;
};

// Lets the kernel copy (sharing blocks where the file system can). Where it
// cannot, large reads and writes go on from where it stopped, and report a real
// failure with the side it happened on.
// `size` is what the listing saw: some file systems make the kernel copy report an
// early end, which the plain reads then check.
void copyData(int from, int to, off_t size, std::vector<char>& buffer,
              const std::string& fromPath, const std::string& toPath) {
  for (off_t copied = 0;;) {
    ssize_t n = ::copy_file_range(from, nullptr, to, nullptr, kKernelChunk, 0);
    if (n == 0 && copied >= size) return;
    if (n > 0) copied += n;
    else if (n == 0 || errno != EINTR) break;
  }
  if (buffer.empty()) buffer.resize(kBufferSize);
  for (;;) {
    ssize_t n = ::read(from, buffer.data(), buffer.size());
    if (n == 0) return;
    if (n < 0) {
      if (errno == EINTR) continue;
      throw systemError("read", fromPath, errno);
    }
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(to, buffer.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        throw systemError("write", toPath, errno);
      }
      done += w;
    }
  }
}

Times timesOf(const struct stat& status) { return {status.st_atim, status.st_mtim}; }
mode_t modeOf(const struct stat& status) { return status.st_mode & 07777; }

// Lists one folder of the source, after making it in the destination, and adds
// what it holds to the work.
void listFolder(const Source& source, SourceItem& folder, CopyWork& work,
                FolderOpener& opener) {
  const std::string full = source.describe(folder.path);
  int fd = folder.path.empty() ? ::fcntl(source.rootFd.get(), F_DUPFD_CLOEXEC, 0)
                               : ::openat(source.rootFd.get(), folder.path.c_str(),
                                          O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) throw systemError("read folder", full, errno);
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(fd), ::closedir);
  if (!dir) {
    int err = errno;
    ::close(fd);
    throw systemError("read folder", full, err);
  }
  folder.attributes = readAttributes(fd, full);
  if (!folder.path.empty()) opener.open(folder.path, true);

  std::vector<SourceItem> folders, files, links;
  for (;;) {
    errno = 0;
    const dirent* found = ::readdir(dir.get());
    if (!found) {
      if (errno != 0) throw systemError("read folder", full, errno);
      break;
    }
    const std::string name = found->d_name;
    if (name == "." || name == "..") continue;
    SourceItem item;
    item.path = join(folder.path, name);
    if (::fstatat(fd, name.c_str(), &item.status, AT_SYMLINK_NOFOLLOW) != 0)
      throw systemError("read", source.describe(item.path), errno);
    switch (item.status.st_mode & S_IFMT) {
      case S_IFDIR: folders.push_back(std::move(item)); break;
      case S_IFREG: files.push_back(std::move(item)); break;
      case S_IFLNK:
        item.linkTarget = readLink(fd, name, source.describe(item.path), item.status.st_size);
        links.push_back(std::move(item));
        break;
      default:
        throw ToolError("can't copy " + source.describe(item.path) +
                        ": it is a device file, FIFO or socket, which is not copied");
    }
  }
  work.finishListing(folders, files, links);
}

void copyFile(const Source& source, const SourceItem& item, Destination& destination,
              FolderOpener& opener, std::vector<char>& buffer) {
  const std::string from = source.describe(item.path);
  const std::string to = destination.describe(item.path);
  UniqueFd in(::openat(source.rootFd.get(), item.path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!in) throw systemError("read", from, errno);
  UniqueFd out = createFile(destination, opener, item.path);
  copyData(in.get(), out.get(), item.status.st_size, buffer, from, to);
  writeAttributes(readAttributes(in.get(), from), out.get(), to);
  setModeAndTimes(out.get(), modeOf(item.status), timesOf(item.status), to);
  if (int err = out.close()) throw systemError("write", to, err);
}

// One worker: lists folders and copies files as the work offers them, until it
// is all done or some worker failed. Runs on a worker thread.
void copyWorker(const Source& source, CopyWork& work, Destination& destination) {
  FolderOpener opener(destination);
  std::vector<char> buffer;  // only for files the kernel cannot copy
  try {
    CopyWork::Task task;
    while (work.take(task)) {
      if (task.isFolder) listFolder(source, *task.item, work, opener);
      else copyFile(source, *task.item, destination, opener, buffer);
    }
  } catch (...) {
    work.fail();
    throw;
  }
}

void copyLink(const Source& source, const SourceItem& item, Destination& destination,
              FolderOpener& opener) {
  createLink(destination, opener, item.path, item.linkTarget, timesOf(item.status));
  auto [parent, name] = splitLast(item.path);
  const std::string from = pathAt(source.rootFd.get(), item.path);
  const std::string to = pathAt(opener.open(parent, false), name);
  copyLinkAttributes(from, to, source.describe(item.path), destination.describe(item.path));
}

// Refuses a destination that is the source or lies inside it: the copy would
// read what it writes, and replace source files by their own copies. Where the
// destination is still missing, its nearest existing ancestor is what counts;
// comparing folders by identity rather than by name sees through links, "..",
// and other mounts of the same folder.
void refuseDestinationInSource(const struct stat& source, const std::string& sourceName,
                               const std::filesystem::path& destinationPath) {
  namespace fs = std::filesystem;
  const fs::path existing = nearestExisting(destinationPath);
  std::error_code error;
  const fs::path real = fs::canonical(existing, error);
  if (error) throw systemError("examine", existing.string(), error.value());
  struct stat status {};
  for (fs::path folder = real;; folder = folder.parent_path()) {
    if (::stat(folder.c_str(), &status) != 0) throw systemError("read folder", folder.string(), errno);
    if (status.st_dev == source.st_dev && status.st_ino == source.st_ino)
      throw ToolError("can't copy " + sourceName + " to " + destinationPath.string() +
                      ": the destination is the source itself or lies inside it");
    if (folder == folder.root_path()) return;
  }
}

}  // namespace

void copyTree(const std::filesystem::path& sourcePath, const std::filesystem::path& destinationPath,
              unsigned jobs) {
  std::string root = sourcePath.string();
  while (root.size() > 1 && root.back() == '/') root.pop_back();  // for messages
  Source source{root, UniqueFd(::open(sourcePath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC))};
  if (!source.rootFd) throw systemError("read folder", source.root, errno);
  SourceItem top;
  if (::fstat(source.rootFd.get(), &top.status) != 0)
    throw systemError("read folder", source.root, errno);
  refuseDestinationInSource(top.status, source.root, destinationPath);

  Destination destination(destinationPath);
  CopyWork work(std::move(top));
  runWorkers(std::max(jobs, 1u), [&](const std::atomic<bool>&) {
    copyWorker(source, work, destination);
  });

  // Links once every file is in place, so that nothing is written through one.
  FolderOpener opener(destination);
  for (const SourceItem& link : work.links()) copyLink(source, link, destination, opener);
  std::vector<FolderToFinish> folders;
  folders.reserve(work.folders().size());
  for (const SourceItem& folder : work.folders())
    folders.push_back({folder.path, modeOf(folder.status), timesOf(folder.status),
                       folder.attributes});
  finishFolders(folders, destination, jobs);
  destination.commit();
}

}  // namespace ditto
