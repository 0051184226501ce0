#include "copy_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "destination.h"
#include "finish_folders.h"
#include "flush.h"
#include "metadata.h"
#include "tool_error.h"
#include "worker_pool.h"

namespace ditto {
namespace {

constexpr std::size_t kBufferSize = 1 << 20;
// The most one copy_file_range() call is asked to copy.
constexpr std::size_t kKernelChunk = 1 << 30;

Times timesOf(const struct stat& status) { return {status.st_atim, status.st_mtim}; }
mode_t modeOf(const struct stat& status) { return status.st_mode & 07777; }

// The refusal of a source entry that is no regular file, folder or link.
ToolError notCopied(const std::string& path) {
  return ToolError("can't copy " + path +
                   ": it is a device file, FIFO or socket, which is not copied");
}

struct SourceFolder {
  /// Relative to the source (and to the destination); "" is the source itself.
  std::string path;
  struct stat status {};
  /// Read while the folder is listed and set when it is finished.
  Attributes attributes;
  /// The names of its regular files, filled in by its listing before any batch
  /// of them is handed out. Their mode, times and size are read once they are
  /// open, so that they describe the very file copied.
  std::vector<std::string> files;
};

struct SourceLink {
  std::string path;
  struct stat status {};
  std::string target;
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

std::string readLink(int folder, const char* name, const std::string& path, off_t sizeHint) {
  std::string target(static_cast<std::size_t>(std::max<off_t>(sizeHint, 63)) + 1, '\0');
  for (;;) {
    ssize_t n = ::readlinkat(folder, name, target.data(), target.size());
    if (n < 0) throw systemError("read link", path, errno);
    if (static_cast<std::size_t>(n) < target.size()) {
      target.resize(static_cast<std::size_t>(n));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

// The copy's shared to-do list, on the pool's work queue. Listing a folder (which
// also makes it in the destination) adds its subfolders, links and batches of its
// files, and copying a batch may hand part of it back (the pool's batch policy:
// a batch's sizes are known only as its files are opened). Listings are taken
// first, so the tree is found early and its files keep every worker busy.
// Folders never move once added. Thread-safe.
class CopyWork {
 public:
  /// Listing `folder` when `listing`, else copying its files [begin, end).
  struct Task {
    SourceFolder* folder = nullptr;
    bool listing = false;
    std::size_t begin = 0, end = 0;
  };
  using Queue = helper::WorkQueue<Task>;

  explicit CopyWork(SourceFolder top) {
    folders_.push_back(std::move(top));
    queue_.add({&folders_.back(), true});
  }

  Queue& queue() { return queue_; }

  /// Adds what listing `folder` found (its files are in folder.files).
  void finishListing(SourceFolder& folder, std::vector<SourceFolder>& subfolders,
                     std::vector<SourceLink>& links) {
    std::vector<Task> batches;
    for (std::size_t begin = 0; begin < folder.files.size(); begin += helper::kBatchItems)
      batches.push_back({&folder, false, begin, std::min(begin + helper::kBatchItems, folder.files.size())});
    std::vector<SourceFolder*> added;
    {
      std::lock_guard lock(mutex_);
      for (auto& subfolder : subfolders) {
        folders_.push_back(std::move(subfolder));
        added.push_back(&folders_.back());
      }
      for (auto& link : links) links_.push_back(std::move(link));
    }
    for (SourceFolder* subfolder : added) queue_.addFirst({subfolder, true});
    queue_.add(batches);
  }

  /// Offers the rest of a batch, `rest`, to the next worker that asks.
  void giveBack(const Task& rest) { queue_.addFirst(rest); }

  /// Once all workers have ended: every folder (the source itself first) and link.
  const std::deque<SourceFolder>& folders() const { return folders_; }
  const std::vector<SourceLink>& links() const { return links_; }

 private:
  std::mutex mutex_;
  std::deque<SourceFolder> folders_;
  std::vector<SourceLink> links_;
  Queue queue_;
};

// Lets the kernel copy (sharing blocks where the file system can). Where it
// cannot, large reads and writes go on from where it stopped, and report a real
// failure with the side it happened on.
// `size` is what the listing saw: the kernel copy runs to the end of the file, so
// once it has copied that much the file is done (a file that grew since is
// followed to its new end); some file systems make it report an early end, which
// the plain reads then check.
void copyData(int from, int to, off_t size, std::vector<char>& buffer,
              const std::string& fromPath, const std::string& toPath) {
  for (off_t copied = 0;;) {
    ssize_t n = ::copy_file_range(from, nullptr, to, nullptr, kKernelChunk, 0);
    if (n > 0) {
      copied += n;
      if (copied == size && static_cast<std::size_t>(n) < kKernelChunk) return;
      continue;
    }
    if (n == 0 && copied >= size) return;
    if (n == 0 || errno != EINTR) break;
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

// Copies `length` bytes at `offset` of `from` to the same place in `to`.
void copyRange(int from, int to, off_t offset, off_t length, std::vector<char>& buffer,
               const std::string& fromPath, const std::string& toPath) {
  if (buffer.empty()) buffer.resize(kBufferSize);
  for (const off_t end = offset + length; offset < end;) {
    const auto want = static_cast<std::size_t>(std::min<off_t>(end - offset, static_cast<off_t>(buffer.size())));
    ssize_t n = ::pread(from, buffer.data(), want, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw systemError("read", fromPath, errno);
    if (n == 0) return;  // the file shrank meanwhile
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::pwrite(to, buffer.data() + done, static_cast<std::size_t>(n - done), offset + done);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) throw systemError("write", toPath, errno);
      done += w;
    }
    offset += n;
  }
}

// Copies a file with holes as `cp -a` does: only its data, the holes left holes
// (a sparse disk image stays as small as it was). False, with nothing written,
// when the file system cannot tell data from holes.
bool copySparse(int from, int to, std::vector<char>& buffer, const std::string& fromPath,
                const std::string& toPath) {
  for (off_t at = 0;;) {
    const off_t data = ::lseek(from, at, SEEK_DATA);
    if (data < 0) {
      if (errno == ENXIO) break;  // nothing but a hole up to the end
      if (at == 0 && (errno == EINVAL || errno == EOPNOTSUPP)) return false;
      throw systemError("read", fromPath, errno);
    }
    const off_t hole = ::lseek(from, data, SEEK_HOLE);
    if (hole < 0) throw systemError("read", fromPath, errno);
    copyRange(from, to, data, hole - data, buffer, fromPath, toPath);
    at = hole;
  }
  const off_t end = ::lseek(from, 0, SEEK_END);
  if (end < 0) throw systemError("read", fromPath, errno);
  if (::ftruncate(to, end) != 0) throw systemError("write", toPath, errno);
  return true;
}

// Files the source holds under several names inside the tree, by identity: the
// destination path of the copy made for the first name met. The others become
// links to it, as `cp -a` keeps them. Thread-safe.
class LinkedFiles {
 public:
  /// Makes the destination file `name` in the folder `folder` (open as `folderFd`)
  /// for the source file `status`: a new file, returned open, or, when another
  /// name of the same file was copied already, a link to that copy, for which an
  /// empty descriptor is returned.
  UniqueFd createOrLink(const struct stat& status, FolderOpener& opener, int folderFd,
                        const std::string& folder, const std::string& name, mode_t mode) {
    if (status.st_nlink < 2) return createFile(opener, folder, name.c_str(), mode);
    // Made under the lock, so that a second name never looks for a copy not yet there.
    std::lock_guard lock(mutex_);
    auto [first, fresh] = copies_.try_emplace({status.st_dev, status.st_ino}, join(folder, name));
    if (fresh) return createFile(opener, folder, name.c_str(), mode);
    Destination& destination = opener.destination();
    const std::string relative = join(folder, name);
    for (bool replaced = false;; replaced = true) {
      if (::linkat(destination.fd(), first->second.c_str(), folderFd, name.c_str(), 0) == 0) break;
      if (errno != EEXIST || replaced)
        throw systemError("link " + destination.describe(first->second) + " as", destination.describe(relative), errno);
      if (::unlinkat(folderFd, name.c_str(), 0) != 0 && errno != ENOENT)
        throw systemError("replace", destination.describe(relative), errno);
    }
    opener.noteCreatedIn(folder, name);
    return UniqueFd();
  }

 private:
  std::mutex mutex_;
  std::map<std::pair<dev_t, ino_t>, std::string> copies_;
};

// Lists one folder of the source, after making it in the destination, and adds
// what it holds to the work.
void listFolder(const Source& source, SourceFolder& folder, CopyWork& work,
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

  std::vector<SourceFolder> subfolders;
  std::vector<SourceLink> links;
  struct stat status {};
  for (;;) {
    errno = 0;
    const dirent* found = ::readdir(dir.get());
    if (!found) {
      if (errno != 0) throw systemError("read folder", full, errno);
      break;
    }
    const char* name = found->d_name;
    if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
    if (found->d_type == DT_REG) {  // examined once open
      folder.files.emplace_back(name);
      continue;
    }
    if (::fstatat(fd, name, &status, AT_SYMLINK_NOFOLLOW) != 0)
      throw systemError("read", source.describe(join(folder.path, name)), errno);
    switch (status.st_mode & S_IFMT) {
      case S_IFREG: folder.files.emplace_back(name); break;
      case S_IFDIR: subfolders.push_back({join(folder.path, name), status, {}, {}}); break;
      case S_IFLNK: {
        std::string path = join(folder.path, name);
        std::string target = readLink(fd, name, source.describe(path), status.st_size);
        links.push_back({std::move(path), status, std::move(target)});
        break;
      }
      default: throw notCopied(source.describe(join(folder.path, name)));
    }
  }
  work.finishListing(folder, subfolders, links);
}

// What one worker keeps from batch to batch.
struct WorkerState {
  /// The source folder of the last batch, open for reading its files by name.
  const SourceFolder* openFolder = nullptr;
  UniqueFd openFolderFd;
  /// The umask files are made under, to tell whether they come out with their final mode.
  mode_t umask = 0;
  std::vector<char> buffer;  // only for files the kernel cannot copy, or with holes
  LinkedFiles* linked = nullptr;
  std::string from, to;      // the paths of the file being copied, for messages
};

// Whether files made in the destination folder open as `folderFd` get the mode
// they are made with, less the umask: false where a default ACL decides it.
bool umaskDecidesModes(int folderFd) {
  if (::getxattr(pathAt(folderFd, "").c_str(), "system.posix_acl_default", nullptr, 0) >= 0)
    return false;
  return errno == ENODATA || errno == ENOTSUP || errno == EOPNOTSUPP;
}

// Copies the files of one batch, all made in the same destination folder. Once
// the batch is full (helper::BatchSize), what is left goes back to the work for another worker.
void copyBatch(const Source& source, const CopyWork::Task& batch, CopyWork& work,
               Destination& destination, FolderOpener& opener, WorkerState& state) {
  const SourceFolder& folder = *batch.folder;
  const std::string sourcePrefix = source.describe(folder.path) + "/";
  const std::string destinationPrefix = destination.describe(folder.path) + "/";
  int in = source.rootFd.get();
  if (!folder.path.empty()) {
    if (state.openFolder != &folder) {
      state.openFolder = nullptr;
      state.openFolderFd = UniqueFd(::openat(source.rootFd.get(), folder.path.c_str(),
                                             O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!state.openFolderFd) throw systemError("read folder", source.describe(folder.path), errno);
      state.openFolder = &folder;
    }
    in = state.openFolderFd.get();
  }
  const int out = opener.open(folder.path, true);
  const bool umaskDecides = umaskDecidesModes(out);

  helper::BatchSize size;
  std::size_t end = batch.end;
  for (std::size_t k = batch.begin; k < end; ++k) {
    const std::string& name = folder.files[k];
    state.from.assign(sourcePrefix).append(name);
    state.to.assign(destinationPrefix).append(name);
    // What is open is examined, not what the name held when listed: a FIFO or
    // device put there since opens without waiting (O_NONBLOCK) and is refused.
    UniqueFd input(::openat(in, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat status {};
    if (!input) {
      const int err = errno;  // a socket cannot be opened at all
      if (err == ENXIO && ::fstatat(in, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISSOCK(status.st_mode))
        throw notCopied(state.from);
      throw systemError("read", state.from, err);
    }
    if (::fstat(input.get(), &status) != 0) throw systemError("read", state.from, errno);
    if (S_ISDIR(status.st_mode))
      throw ToolError("can't copy " + state.from + ": it became a folder during the copy");
    if (!S_ISREG(status.st_mode)) throw notCopied(state.from);
    if (::fcntl(input.get(), F_SETFL, 0) != 0) throw systemError("read", state.from, errno);
    size.add(static_cast<std::uint64_t>(status.st_size));
    if (size.full() && k + 1 < end) {
      work.giveBack({batch.folder, false, k + 1, end});
      end = k + 1;
    }
    const mode_t mode = modeOf(status);
    const Times times = timesOf(status);
    const Attributes attributes = readAttributes(input.get(), state.from);
    // Made with its final mode where that comes out exactly and still lets the
    // attributes be written; otherwise private until its mode is set.
    const bool finalMode = umaskDecides && (mode & 07000) == 0 && (mode & state.umask) == 0 &&
                           ((mode & S_IWUSR) != 0 || attributes.empty());
    UniqueFd output = state.linked->createOrLink(status, opener, out, folder.path, name,
                                                 finalMode ? mode : 0600);
    if (!output) continue;  // another name of a file copied already
    // Fewer blocks than the size needs: the file has holes, kept as holes.
    const bool sparse = status.st_blocks * 512 < status.st_size;
    if (!sparse || !copySparse(input.get(), output.get(), state.buffer, state.from, state.to))
      copyData(input.get(), output.get(), status.st_size, state.buffer, state.from, state.to);
    startWriteBack(output.get());
    writeAttributes(attributes, output.get(), state.to);
    if (finalMode) {
      if (::futimens(output.get(), times.data()) != 0)
        throw systemError("set the time of", state.to, errno);
    } else {
      setModeAndTimes(output.get(), mode, times, state.to);
    }
    if (int err = output.close()) throw systemError("write", state.to, err);
  }
}

// One worker: lists folders and copies batches of files as the work offers them,
// until it is all done or some worker failed. Runs on a worker thread.
void copyWorker(const Source& source, CopyWork& work, CopyWork::Queue::Taker& tasks,
                Destination& destination, mode_t umask, LinkedFiles& linked) {
  FolderOpener opener(destination);
  WorkerState state;
  state.umask = umask;
  state.linked = &linked;
  CopyWork::Task task;
  while (tasks.next(task)) {
    if (task.listing) listFolder(source, *task.folder, work, opener);
    else copyBatch(source, task, work, destination, opener, state);
  }
}

void copyLink(const Source& source, const SourceLink& item, Destination& destination,
              FolderOpener& opener) {
  createLink(destination, opener, item.path, item.target, timesOf(item.status));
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
  SourceFolder top;
  if (::fstat(source.rootFd.get(), &top.status) != 0)
    throw systemError("read folder", source.root, errno);
  refuseDestinationInSource(top.status, source.root, destinationPath);

  Destination destination(destinationPath);
  // Read once, before any worker starts.
  const mode_t umask = currentUmask();
  CopyWork work(std::move(top));
  LinkedFiles linked;
  work.queue().run(std::max(jobs, 1u), [&](CopyWork::Queue::Taker& tasks) {
    copyWorker(source, work, tasks, destination, umask, linked);
  });

  // Links once every file is in place, so that nothing is written through one.
  FolderOpener opener(destination);
  for (const SourceLink& link : work.links()) copyLink(source, link, destination, opener);
  std::vector<FolderToFinish> folders;
  folders.reserve(work.folders().size());
  for (const SourceFolder& folder : work.folders())
    folders.push_back({folder.path, modeOf(folder.status), timesOf(folder.status),
                       folder.attributes});
  finishFolders(folders, destination, jobs);
  flushTree(destination.describe(""), destination.fd());
  destination.commit();
}

}  // namespace ditto
