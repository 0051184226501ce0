/*
 * Creates folders, files and links beneath one destination folder and undoes them if the run does
 * not commit. FolderOpener walks a relative path one name at a time from the destination's
 * descriptor; createFile and createLink then work inside the folder it returns. What gets made is
 * reported back to Destination, whose mutex guards the log that workers share. The log holds a
 * folder number and a name offset per creation, and rollBack turns these back into paths and names
 * to remove. Open a folder through an opener before noting a file in it, because the note refers
 * to the path last opened.
 */
#include "destination.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "tool_error.h"

namespace ditto {
namespace {

// O_PATH needs no read permission on the folder itself, so one that may be searched but not listed
// still serves as a parent.
constexpr int kFolderFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The reason an existing name cannot be entered as a folder.
ToolError notAFolder(int parent, const std::string& name, const std::string& full, int err) {
  // This lookup only chooses the wording. If it fails, or finds a folder after all, the error of
  // the failed open is reported, which is why the caller passes it in as err.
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
  // Climbs to the nearest name that exists, collecting the missing ones deepest first. With only
  // "a" present, "a/b/c" gives "a/b/c", "a/b", and the reversed loop below makes "a/b" before
  // "a/b/c".
  for (std::filesystem::path p = path_; !p.empty(); p = p.parent_path()) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) == 0) break;
    if (errno != ENOENT) throw systemError("create folder", p.string(), errno);
    missing.push_back(p);
    // The parent of "/" is "/" again, so the climb would not end without this.
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // Only folders made here are remembered. One that another process made in the meantime gives
    // EEXIST, is used as it is and is not removed by a rollback.
    if (::mkdir(it->c_str(), 0755) == 0)
      createdParents_.push_back(*it);
    else if (errno != EEXIST)
      throw systemError("create folder", it->string(), errno);
  }
  // Links in the destination's own path are followed; O_NOFOLLOW applies to the names beneath it.
  fd_ = UniqueFd(::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd_) {
    // rollBack overwrites errno, so it is saved first. The call is needed because a constructor
    // that throws gets no destructor run.
    int err = errno;
    rollBack();
    throw systemError("open folder", path_.string(), err);
  }
}

Destination::~Destination() {
  if (!committed_) rollBack();
}

std::string Destination::describe(const std::string& relative) const {
  if (relative.empty()) return path_.string();
  std::string full = path_.string();
  // The root already ends in '/', so "a" inside it becomes "/a" and not "//a".
  if (full.back() != '/') full += '/';
  return full += relative;
}

std::uint32_t Destination::noteCreatedIn(std::uint32_t folder, std::string_view name, bool isFolder) {
  std::lock_guard lock(mutex_);
  noteLocked(folder, name, isFolder);
  return isFolder ? loggedFolderLocked(folder, name) : 0;
}

void Destination::noteLocked(std::uint32_t folder, std::string_view name, bool isFolder) {
  if (isFolder) loggedFolderLocked(folder, name);
  std::uint32_t offset = 0;
  const std::string* shared = shared_ ? &shared_->names() : nullptr;
  // A name is recognised as shared by its address, not its text. It must also be followed by a NUL
  // inside the table's string, since nameOf returns a plain C string. A name at offset 40 is
  // logged as 0x80000028.
  if (shared && name.data() >= shared->data() && name.data() + name.size() < shared->data() + shared->size() &&
      name.data()[name.size()] == '\0' && name.data() - shared->data() < kSharedBit) {
    offset = static_cast<std::uint32_t>(name.data() - shared->data()) | kSharedBit;
  } else {
    // Offsets must stay below the top bit, which marks shared names. Logging "a" and then "bc" in
    // an empty names_ gives offsets 0 and 2, the NUL taking a byte.
    if (names_.size() + name.size() >= kSharedBit)
      throw ToolError("can't keep track of what this run creates: it creates too many names");
    offset = static_cast<std::uint32_t>(names_.size());
    names_.append(name).push_back('\0');
  }
  if (folder >= kFolderBit) throw ToolError("can't keep track of what this run creates: it creates too many folders");
  created_.push_back({folder | (isFolder ? kFolderBit : 0), offset});
}

const char* Destination::nameOf(const Created& created) const {
  return (created.name & kSharedBit) ? shared_->names().data() + (created.name & ~kSharedBit)
                                     : names_.data() + created.name;
}

std::uint32_t Destination::loggedFolder(std::uint32_t folder, std::string_view name) {
  std::lock_guard lock(mutex_);
  return loggedFolderLocked(folder, name);
}

// Call with mutex_ held: it is not recursive, so loggedFolder cannot be used from code that
// already has the lock.
std::uint32_t Destination::loggedFolderLocked(std::uint32_t folder, std::string_view name) {
  if (!shared_) return own_.add(folder, name);
  const std::uint32_t number = shared_->find(folder, name);
  if (number == FolderTable::kNone)
    throw ToolError("can't keep track of what this run creates: the folder " +
                    describe(shared_->path(folder) + (folder == 0 ? "" : "/") + std::string(name)) +
                    " is not one the run was told of");
  return number;
}

void Destination::rollBack() noexcept {
  if (fd_) {
    // Opening with create false adds nothing to the log, so created_ and names_ stay unchanged
    // while they are walked.
    FolderOpener opener(*this);
    // Each step is best effort: what cannot be reached is left. Consecutive
    // records mostly share their folder, which is then found once.
    std::uint32_t lastFolder = kFolderBit;
    // No record has kFolderBit as its folder number, so the first lookup does open its folder. A
    // failure is remembered as -1, with which the *at() calls on these names simply fail.
    int lastFd = -1;
    auto parentOf = [&](std::uint32_t folder) {
      if (folder == lastFolder) return lastFd;
      lastFolder = folder;
      try {
        lastFd = opener.open(folders().path(folder), false);
      } catch (...) {
        lastFd = -1;
      }
      return lastFd;
    };
    // Folders may already carry their final, perhaps read-only, modes.
    for (const Created& created : created_) {
      // Goes oldest first, so a parent is writable and searchable again before its children are
      // opened through it. Files are skipped, as removing one depends on its folder's mode.
      if (!(created.folder & kFolderBit)) continue;
      UniqueFd fd(::openat(parentOf(created.folder & ~kFolderBit), nameOf(created),
                           O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (fd) ::fchmod(fd.get(), 0700);
    }
    // Newest first: what a folder holds goes before the folder.
    for (auto it = created_.rbegin(); it != created_.rend(); ++it) {
      // AT_REMOVEDIR takes only an empty folder, so one that holds something the run did not log
      // stays.
      const bool isFolder = (it->folder & kFolderBit) != 0;
      ::unlinkat(parentOf(it->folder & ~kFolderBit), nameOf(*it), isFolder ? AT_REMOVEDIR : 0);
    }
  }
  created_.clear();
  fd_.close();
  for (auto it = createdParents_.rbegin(); it != createdParents_.rend(); ++it)
    ::rmdir(it->c_str());
  createdParents_.clear();
}

int FolderOpener::open(const std::string& relative, bool create) {
  // The chain is left alone here and still describes the previous folder, so noteCreatedIn has to
  // treat "" separately.
  if (relative.empty()) return destination_.fd();
  // Keep the folders the new path shares with the last one, open the rest.
  std::size_t kept = 0;
  std::size_t start = 0;
  // Whole names are compared, so "ab" does not match "a". After "a/b/c", the path "a/d" keeps one
  // name and start is 2, at the "d"; once the last name has matched, start lies past the end.
  while (kept < names_.size() && start <= relative.size()) {
    std::size_t end = std::min(relative.find('/', start), relative.size());
    if (relative.compare(start, end - start, names_[kept]) != 0) break;
    ++kept;
    start = end + 1;
  }
  if (kept == names_.size() && start > relative.size()) return chain_.back().get();
  // Back to the nearest shared folder whose descriptor is held.
  while (kept > 0 && !chain_[kept - 1]) {
    --kept;
    start -= names_[kept].size() + 1;
  }
  names_.resize(kept);
  chain_.resize(kept);
  logged_.resize(kept);
  try {
    while (start <= relative.size()) {
      std::size_t end = std::min(relative.find('/', start), relative.size());
      std::string name = relative.substr(start, end - start);
      bool made = false;
      UniqueFd next = openChild(chain_.empty() ? destination_.fd() : chain_.back().get(), name,
                                relative, end, create, made);
      // Must run before the name is pushed, as names_.size() still stands for the parent. A folder
      // that was already there stays unnumbered until something is created in it.
      const std::uint32_t logged =
          made ? destination_.noteCreatedIn(loggedLevel(names_.size()), name, true) : kUnlogged;
      // The parent can be closed only now that its child is open. The newest folder stays open, as
      // it is the one returned.
      if (chain_.size() > kAllHeld && chain_.size() % kHeldEvery != 0) chain_.back().close();
      names_.push_back(std::move(name));
      chain_.push_back(std::move(next));
      logged_.push_back(logged);
      start = end + 1;
    }
  } catch (...) {
    // A throw between the pushes could leave the three lists with different lengths. Emptied, they
    // agree again and the next open starts from the destination; folders already logged stay in
    // the log.
    names_.clear();
    chain_.clear();
    logged_.clear();
    throw;
  }
  return chain_.back().get();
}

void FolderOpener::noteCreatedIn(const std::string& relative, std::string_view name) {
  destination_.noteCreatedIn(relative.empty() ? 0 : loggedLevel(names_.size()), name, false);
}

// Goes back to the nearest numbered ancestor, then numbers forward from it. With numbers 5, none,
// none and levels 3, it asks for names_[1] inside 5, then names_[2] inside that result, and stores
// both.
std::uint32_t FolderOpener::loggedLevel(std::size_t levels) {
  std::size_t known = levels;
  while (known > 0 && logged_[known - 1] == kUnlogged) --known;
  std::uint32_t folder = known == 0 ? 0 : logged_[known - 1];
  for (; known < levels; ++known) logged_[known] = folder = destination_.loggedFolder(folder, names_[known]);
  return folder;
}

// `relative` up to `end` names the child, for messages.
UniqueFd FolderOpener::openChild(int parent, const std::string& name, const std::string& relative,
                                 std::size_t end, bool create, bool& made) {
  // At most two rounds: open, make if absent, open again. If another worker made the folder first,
  // made stays false, so only the one whose mkdirat succeeded logs it.
  for (bool tried = false;; tried = true) {
    UniqueFd fd(::openat(parent, name.c_str(), kFolderFlags));
    if (fd) return fd;
    int err = errno;
    if (err == ENOENT && create && !tried) {
      if (::mkdirat(parent, name.c_str(), 0755) == 0)
        made = true;
      else if (errno != EEXIST)  // another worker may have just made it
        throw systemError("create folder", destination_.describe(relative.substr(0, end)), errno);
      continue;
    }
    throw notAFolder(parent, name, destination_.describe(relative.substr(0, end)), err);
  }
}

std::filesystem::path nearestExisting(const std::filesystem::path& path) {
  std::filesystem::path at = path.lexically_normal();
  for (;;) {
    if (at.empty()) return ".";
    struct stat status {};
    if (::stat(at.c_str(), &status) == 0) return at;
    // A file in place of a folder is reported by the making of the folder.
    if ((errno != ENOENT && errno != ENOTDIR) || at == at.root_path())
      throw systemError("examine", at.string(), errno);
    // A trailing slash counts as an empty last name: the parent of "a/b/" is "a/b", the same
    // folder, so a second step is needed to reach "a".
    at = at.has_filename() ? at.parent_path() : at.parent_path().parent_path();
  }
}

std::pair<std::string, std::string> splitLast(const std::string& relative) {
  std::size_t slash = relative.rfind('/');
  if (slash == std::string::npos) return {std::string(), relative};
  return {relative.substr(0, slash), relative.substr(slash + 1)};
}

std::size_t depth(const std::string& relative) {
  if (relative.empty()) return 0;
  return 1 + static_cast<std::size_t>(std::count(relative.begin(), relative.end(), '/'));
}

namespace {

// Creates `name` in the open folder `folder` (whose path is `parent`), taking
// away a file or link that stands there rather than writing into it.
UniqueFd createIn(int folder, const std::string& parent, const char* name, mode_t mode,
                  const Destination& destination) {
  auto path = [&] { return destination.describe(parent.empty() ? name : parent + "/" + name); };
  for (bool replaced = false;; replaced = true) {
    // O_EXCL fails on any existing name, even a dangling link, so existing contents are never
    // opened for writing. A replaced file's other hard links keep their data.
    UniqueFd fd(::openat(folder, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (fd) return fd;
    if (errno != EEXIST || replaced) throw systemError("create file", path(), errno);
    // ENOENT means the name has gone meanwhile, which is just as good. A folder cannot be unlinked
    // this way and ends in the error.
    if (::unlinkat(folder, name, 0) != 0 && errno != ENOENT)
      throw systemError("replace", path(), errno);
  }
}

}  // namespace

UniqueFd createFile(FolderOpener& opener, const std::string& folder, const char* name, mode_t mode) {
  UniqueFd fd = createIn(opener.open(folder, true), folder, name, mode, opener.destination());
  opener.noteCreatedIn(folder, name);
  return fd;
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
  // Logged before the time is set, so a link whose time cannot be set is still removed by a
  // rollback.
  opener.noteCreatedIn(parent, name);
  if (::utimensat(folder, name.c_str(), times.data(), AT_SYMLINK_NOFOLLOW) != 0)
    throw systemError("set the time of", destination.describe(relative), errno);
}

UniqueFd openFolder(Destination& destination, FolderOpener& opener, const std::string& relative) {
  if (relative.empty()) {
    // A duplicate lets the caller close its descriptor without closing the destination's own.
    UniqueFd fd(::fcntl(destination.fd(), F_DUPFD_CLOEXEC, 0));
    if (!fd) throw systemError("open folder", destination.describe(relative), errno);
    return fd;
  }
  auto [parent, name] = splitLast(relative);
  int folder = opener.open(parent, false);
  // Opened with O_RDONLY because fchmod and the like refuse an O_PATH descriptor, which is what
  // the opener returns.
  UniqueFd fd(::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) throw notAFolder(folder, name, destination.describe(relative), errno);
  return fd;
}

// The path is good only while folderFd stays open, and it needs /proc to be mounted.
std::string pathAt(int folderFd, const std::string& name) {
  std::string path = "/proc/self/fd/" + std::to_string(folderFd);
  if (!name.empty()) path += "/" + name;
  return path;
}

}  // namespace ditto
