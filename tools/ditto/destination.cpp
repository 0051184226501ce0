#include "destination.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "tool_error.h"

namespace ditto {
namespace {

constexpr int kFolderFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The reason an existing name cannot be entered as a folder.
ToolError notAFolder(int parent, const std::string& name, const std::string& full, int err) {
  struct stat st {};
  if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode))
      return ToolError("can't write into " + full +
                       ": it is a symbolic link, and links are never followed");
    if (!S_ISDIR(st.st_mode)) return ToolError("can't write into " + full + ": it is not a folder");
  }
  return systemError("open folder", full, err);
}

}  // namespace

Destination::Destination(const std::filesystem::path& path) : path_(path.lexically_normal()) {
  if (!path_.has_filename() && path_.has_parent_path() && path_ != path_.root_path())
    path_ = path_.parent_path();  // "a/b/" names the folder "a/b"
  std::vector<std::filesystem::path> missing;
  for (std::filesystem::path p = path_; !p.empty(); p = p.parent_path()) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) == 0) break;
    if (errno != ENOENT) throw systemError("create folder", p.string(), errno);
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0755) == 0)
      createdParents_.push_back(*it);
    else if (errno != EEXIST)
      throw systemError("create folder", it->string(), errno);
  }
  fd_ = UniqueFd(::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd_) {
    int err = errno;
    rollBack();
    throw systemError("open folder", path_.string(), err);
  }
}

Destination::~Destination() {
  if (!committed_) rollBack();
}

std::string Destination::describe(const std::string& relative) const {
  return relative.empty() ? path_.string() : (path_ / relative).string();
}

void Destination::noteCreated(const std::string& relative, bool folder) {
  std::lock_guard lock(mutex_);
  created_.emplace_back(relative, folder);
}

void Destination::rollBack() noexcept {
  if (fd_) {
    FolderOpener opener(*this);
    // Each step is best effort: what cannot be reached is left.
    auto parentOf = [&opener](const std::string& parent) {
      try {
        return opener.open(parent, false);
      } catch (...) {
        return -1;
      }
    };
    // Folders may already carry their final, perhaps read-only, modes.
    for (const auto& [relative, folder] : created_) {
      if (!folder) continue;
      auto [parent, name] = splitLast(relative);
      UniqueFd fd(::openat(parentOf(parent), name.c_str(),
                           O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (fd) ::fchmod(fd.get(), 0700);
    }
    for (auto it = created_.rbegin(); it != created_.rend(); ++it) {
      auto [parent, name] = splitLast(it->first);
      ::unlinkat(parentOf(parent), name.c_str(), it->second ? AT_REMOVEDIR : 0);
    }
  }
  created_.clear();
  fd_.close();
  for (auto it = createdParents_.rbegin(); it != createdParents_.rend(); ++it)
    ::rmdir(it->c_str());
  createdParents_.clear();
}

int FolderOpener::open(const std::string& relative, bool create) {
  if (relative.empty()) return destination_.fd();
  if (cached_ && relative == cachedPath_) return cached_.get();
  UniqueFd current;
  std::size_t start = 0;
  // Continue from the cached folder when it lies on the way.
  if (cached_ && relative.size() > cachedPath_.size() && relative.starts_with(cachedPath_) &&
      relative[cachedPath_.size()] == '/') {
    current = std::move(cached_);
    start = cachedPath_.size() + 1;
  }
  cached_.close();
  cachedPath_.clear();
  while (start <= relative.size()) {
    std::size_t end = relative.find('/', start);
    if (end == std::string::npos) end = relative.size();
    UniqueFd next = openChild(current ? current.get() : destination_.fd(),
                              relative.substr(start, end - start), relative.substr(0, end), create);
    current = std::move(next);
    start = end + 1;
  }
  cached_ = std::move(current);
  cachedPath_ = relative;
  return cached_.get();
}

UniqueFd FolderOpener::openChild(int parent, const std::string& name, const std::string& relative,
                                 bool create) {
  for (bool made = false;; made = true) {
    UniqueFd fd(::openat(parent, name.c_str(), kFolderFlags));
    if (fd) return fd;
    int err = errno;
    if (err == ENOENT && create && !made) {
      if (::mkdirat(parent, name.c_str(), 0755) == 0)
        destination_.noteCreated(relative, true);
      else if (errno != EEXIST)  // another worker may have just made it
        throw systemError("create folder", destination_.describe(relative), errno);
      continue;
    }
    throw notAFolder(parent, name, destination_.describe(relative), err);
  }
}

std::pair<std::string, std::string> splitLast(const std::string& relative) {
  std::size_t slash = relative.rfind('/');
  if (slash == std::string::npos) return {std::string(), relative};
  return {relative.substr(0, slash), relative.substr(slash + 1)};
}

UniqueFd createFile(Destination& destination, FolderOpener& opener, const std::string& relative) {
  auto [parent, name] = splitLast(relative);
  int folder = opener.open(parent, true);
  for (bool replaced = false;; replaced = true) {
    UniqueFd fd(::openat(folder, name.c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd) {
      destination.noteCreated(relative, false);
      return fd;
    }
    if (errno != EEXIST || replaced)
      throw systemError("create file", destination.describe(relative), errno);
    // Take away what stands there (a file or a link) rather than writing into it.
    if (::unlinkat(folder, name.c_str(), 0) != 0 && errno != ENOENT)
      throw systemError("replace", destination.describe(relative), errno);
  }
}

void createLink(Destination& destination, FolderOpener& opener, const std::string& relative,
                const std::string& target, const Times& times) {
  auto [parent, name] = splitLast(relative);
  int folder = opener.open(parent, true);
  for (bool replaced = false;; replaced = true) {
    if (::symlinkat(target.c_str(), folder, name.c_str()) == 0) break;
    if (errno != EEXIST || replaced)
      throw systemError("create link", destination.describe(relative), errno);
    if (::unlinkat(folder, name.c_str(), 0) != 0 && errno != ENOENT)
      throw systemError("replace", destination.describe(relative), errno);
  }
  destination.noteCreated(relative, false);
  if (::utimensat(folder, name.c_str(), times.data(), AT_SYMLINK_NOFOLLOW) != 0)
    throw systemError("set the time of", destination.describe(relative), errno);
}

UniqueFd openFolder(Destination& destination, FolderOpener& opener, const std::string& relative) {
  if (relative.empty()) {
    UniqueFd fd(::fcntl(destination.fd(), F_DUPFD_CLOEXEC, 0));
    if (!fd) throw systemError("open folder", destination.describe(relative), errno);
    return fd;
  }
  auto [parent, name] = splitLast(relative);
  int folder = opener.open(parent, false);
  UniqueFd fd(::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) throw notAFolder(folder, name, destination.describe(relative), errno);
  return fd;
}

std::string pathAt(int folderFd, const std::string& name) {
  std::string path = "/proc/self/fd/" + std::to_string(folderFd);
  if (!name.empty()) path += "/" + name;
  return path;
}

}  // namespace ditto
