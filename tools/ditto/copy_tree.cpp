#include "copy_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <vector>

#include "destination.h"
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
};

struct SourceTree {
  std::filesystem::path root;
  UniqueFd rootFd;
  /// Parents before children, the source itself first.
  std::vector<SourceItem> folders;
  std::vector<SourceItem> files;
  std::vector<SourceItem> links;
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

// Lists the whole tree first, so that a source that cannot be read fails the run
// before anything is written.
SourceTree listSource(const std::filesystem::path& source) {
  SourceTree tree;
  tree.root = source;
  tree.rootFd = UniqueFd(::open(source.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!tree.rootFd) throw systemError("read folder", source.string(), errno);
  SourceItem top;
  if (::fstat(tree.rootFd.get(), &top.status) != 0)
    throw systemError("read folder", source.string(), errno);
  tree.folders.push_back(top);

  // Folders are visited from a queue instead of by recursion: depth costs neither
  // stack nor open descriptors.
  for (std::size_t next = 0; next < tree.folders.size(); ++next) {
    const std::string folderPath = tree.folders[next].path;
    const std::string fullFolder = (tree.root / folderPath).string();
    int fd = folderPath.empty()
                 ? ::fcntl(tree.rootFd.get(), F_DUPFD_CLOEXEC, 0)
                 : ::openat(tree.rootFd.get(), folderPath.c_str(),
                            O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) throw systemError("read folder", fullFolder, errno);
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(fd), ::closedir);
    if (!dir) {
      int err = errno;
      ::close(fd);
      throw systemError("read folder", fullFolder, err);
    }
    for (;;) {
      errno = 0;
      const dirent* found = ::readdir(dir.get());
      if (!found) {
        if (errno != 0) throw systemError("read folder", fullFolder, errno);
        break;
      }
      const std::string name = found->d_name;
      if (name == "." || name == "..") continue;
      SourceItem item;
      item.path = join(folderPath, name);
      const std::string full = (tree.root / item.path).string();
      if (::fstatat(::dirfd(dir.get()), name.c_str(), &item.status, AT_SYMLINK_NOFOLLOW) != 0)
        throw systemError("read", full, errno);
      const mode_t type = item.status.st_mode & S_IFMT;
      if (type == S_IFDIR) {
        tree.folders.push_back(std::move(item));
      } else if (type == S_IFREG) {
        tree.files.push_back(std::move(item));
      } else if (type == S_IFLNK) {
        item.linkTarget = readLink(::dirfd(dir.get()), name, full, item.status.st_size);
        tree.links.push_back(std::move(item));
      } else {
        throw ToolError("can't copy " + full +
                        ": it is a device file, FIFO or socket, which is not copied");
      }
    }
  }
  return tree;
}

bool unsupported(int err) { return err == ENOTSUP || err == EOPNOTSUPP; }

// Reads a list or value with the size-then-read dance; false when the file
// system has no extended attributes.
template <typename Call>
bool readAttributeBuffer(Call call, std::vector<char>& buffer, const std::string& what,
                         const std::string& path) {
  for (;;) {
    ssize_t size = call(nullptr, 0);
    if (size < 0) {
      if (unsupported(errno)) return false;
      throw systemError(what, path, errno);
    }
    buffer.resize(static_cast<std::size_t>(size));
    if (size == 0) return true;
    ssize_t n = call(buffer.data(), buffer.size());
    if (n >= 0) {
      buffer.resize(static_cast<std::size_t>(n));
      return true;
    }
    if (errno != ERANGE) {  // ERANGE: it grew in between; ask again
      if (unsupported(errno)) return false;
      throw systemError(what, path, errno);
    }
  }
}

// Extended attributes from one file to another, both reached through the given
// calls (f*xattr on descriptors, l*xattr on paths for links).
template <typename List, typename Get, typename Set>
void copyAttributes(List list, Get get, Set set, const std::string& from, const std::string& to) {
  std::vector<char> names;
  if (!readAttributeBuffer(list, names, "read the attributes of", from)) return;
  std::vector<char> value;
  for (std::size_t at = 0; at < names.size();) {
    const char* name = names.data() + at;
    at += std::strlen(name) + 1;
    auto getOne = [&](void* data, std::size_t size) { return get(name, data, size); };
    if (!readAttributeBuffer(getOne, value, "read the attributes of", from)) return;
    if (set(name, value.data(), value.size()) != 0) {
      if (unsupported(errno)) continue;  // the destination cannot hold this one
      throw systemError(std::string("copy the attribute ") + name + " to", to, errno);
    }
  }
}

void copyAttributesByFd(int from, int to, const std::string& fromPath, const std::string& toPath) {
  copyAttributes(
      [from](char* list, std::size_t size) { return ::flistxattr(from, list, size); },
      [from](const char* name, void* data, std::size_t size) {
        return ::fgetxattr(from, name, data, size);
      },
      [to](const char* name, const void* data, std::size_t size) {
        return ::fsetxattr(to, name, data, size, 0);
      },
      fromPath, toPath);
}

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

void copyFile(const SourceTree& tree, const SourceItem& item, Destination& destination,
              FolderOpener& opener, std::vector<char>& buffer) {
  const std::string from = (tree.root / item.path).string();
  const std::string to = destination.describe(item.path);
  UniqueFd in(::openat(tree.rootFd.get(), item.path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!in) throw systemError("read", from, errno);
  UniqueFd out = createFile(destination, opener, item.path);
  copyData(in.get(), out.get(), item.status.st_size, buffer, from, to);
  copyAttributesByFd(in.get(), out.get(), from, to);
  if (::fchmod(out.get(), item.status.st_mode & 07777) != 0)
    throw systemError("set the mode of", to, errno);
  const Times times = timesOf(item.status);
  if (::futimens(out.get(), times.data()) != 0) throw systemError("set the time of", to, errno);
  if (int err = out.close()) throw systemError("write", to, err);
}

// One worker: copies the files it claims from the shared list until none is left
// or another worker failed. Runs on a worker thread.
void copyClaimedFiles(const SourceTree& tree, std::atomic<std::size_t>& next,
                      Destination& destination, const std::atomic<bool>& stop) {
  FolderOpener opener(destination);
  std::vector<char> buffer;  // only for files the kernel cannot copy
  for (std::size_t k; !stop && (k = next.fetch_add(1)) < tree.files.size();)
    copyFile(tree, tree.files[k], destination, opener, buffer);
}

void copyLink(const SourceTree& tree, const SourceItem& item, Destination& destination,
              FolderOpener& opener) {
  createLink(destination, opener, item.path, item.linkTarget, timesOf(item.status));
  auto [parent, name] = splitLast(item.path);
  const std::string from = pathAt(tree.rootFd.get(), item.path);
  const std::string to = pathAt(opener.open(parent, false), name);
  copyAttributes(
      [&from](char* list, std::size_t size) { return ::llistxattr(from.c_str(), list, size); },
      [&from](const char* attribute, void* data, std::size_t size) {
        return ::lgetxattr(from.c_str(), attribute, data, size);
      },
      [&to](const char* attribute, const void* data, std::size_t size) {
        return ::lsetxattr(to.c_str(), attribute, data, size, 0);
      },
      (tree.root / item.path).string(), destination.describe(item.path));
}

void finishFolder(const SourceTree& tree, const SourceItem& item, Destination& destination,
                  FolderOpener& opener) {
  const std::string from = (tree.root / item.path).string();
  const std::string to = destination.describe(item.path);
  UniqueFd in(item.path.empty() ? ::fcntl(tree.rootFd.get(), F_DUPFD_CLOEXEC, 0)
                                : ::openat(tree.rootFd.get(), item.path.c_str(),
                                           O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!in) throw systemError("read folder", from, errno);
  UniqueFd out = openFolder(destination, opener, item.path);
  copyAttributesByFd(in.get(), out.get(), from, to);
  if (::fchmod(out.get(), item.status.st_mode & 07777) != 0)
    throw systemError("set the mode of", to, errno);
  const Times times = timesOf(item.status);
  if (::futimens(out.get(), times.data()) != 0) throw systemError("set the time of", to, errno);
}

}  // namespace

void copyTree(const std::filesystem::path& source, const std::filesystem::path& destinationPath,
              unsigned jobs) {
  SourceTree tree = listSource(source);
  Destination destination(destinationPath);
  FolderOpener opener(destination);
  for (const SourceItem& folder : tree.folders)
    if (!folder.path.empty()) opener.open(folder.path, true);

  // Folders all exist now, so workers only ever add files to them.
  std::atomic<std::size_t> next{0};
  const unsigned workers = static_cast<unsigned>(std::min<std::size_t>(jobs, tree.files.size()));
  runWorkers(std::max(workers, 1u), [&](const std::atomic<bool>& stop) {
    copyClaimedFiles(tree, next, destination, stop);
  });

  for (const SourceItem& link : tree.links) copyLink(tree, link, destination, opener);
  // Children before parents: a read-only folder still receives its contents, and
  // writing inside a folder no longer moves its time.
  for (auto it = tree.folders.rbegin(); it != tree.folders.rend(); ++it)
    finishFolder(tree, *it, destination, opener);
  destination.commit();
}

}  // namespace ditto
