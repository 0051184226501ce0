/*
 * Wraps Linux file calls for paths, queries, reading, writing, moving, removing and flushing.
 * Calls that must succeed raise an error built from errno, while probes answer with false, an
 * empty result or a "none" kind. Changes that must not be seen half done are prepared under a
 * temporary name beside the target and put in place by rename. ItemInside holds one item open
 * beneath a root and answers from that descriptor, so a later change of the name doesn't redirect
 * it. Path helpers come in two sorts: normalPath works on the text alone, resolvedPath asks the
 * disk.
 */
#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "core/text.h"
#include "flush_kit.h"
#include "platform/error.h"
#include "platform/machine.h"

namespace fs = std::filesystem;

namespace lumafen::platform {

namespace {
// An unset variable and an empty one both come back as "", so callers need a single test for their
// fallback.
std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}
}  // namespace

std::string temporaryFolder() {
  std::string folder = environment("TMPDIR");
  return folder.empty() ? "/tmp" : normalPath(folder, currentFolder());
}

// Tries HOME, then the user database, then "/". An absolute HOME is given "/" as its base so that
// currentFolder(), which raises when the working folder can't be read, is asked only for a
// relative one.
std::string homeFolder() {
  std::string home = environment("HOME");
  // A relative HOME counts from the working folder, as a shell's "cd ~" does.
  if (!home.empty()) return normalPath(home, home.front() == '/' ? "/" : currentFolder());
  // getpwuid hands out storage it may reuse on a later call; the return copies the text into a
  // string of its own.
  if (const passwd* entry = getpwuid(getuid()); entry && entry->pw_dir) return entry->pw_dir;
  return "/";
}

// A relative XDG_DATA_HOME is ignored, not completed from the working folder; an empty one fails
// the same test and takes the default too.
std::string userDataFolder() {
  const std::string data = environment("XDG_DATA_HOME");
  return data.starts_with('/') ? normalPath(data) : homeFolder() + "/.local/share";
}

std::string currentFolder() {
  std::error_code error;
  fs::path folder = fs::current_path(error);
  if (error) throw fileError(text("Couldn't read the working folder"), "", error);
  return folder.string();
}

bool isWritable(const std::string& path) { return access(path.c_str(), W_OK) == 0; }

// Climbs one component at a time until stat succeeds. With only /a present, "/a/b/c" becomes
// "/a/b", then "/a". Since stat follows links, a link whose target is gone counts as missing. The
// result may be a file, not a folder.
std::string nearestExisting(const std::string& path) {
  std::string at = path.empty() ? "/" : path;
  struct stat info {};
  while (at != "/" && ::stat(at.c_str(), &info) != 0) {
    const auto slash = at.find_last_of('/');
    at = slash == 0 || slash == std::string::npos ? "/" : at.substr(0, slash);
  }
  return at;
}

bool canWriteInto(const std::string& folder) {
  struct stat info {};
  // Making or removing an entry needs search permission on the folder as well as write permission,
  // hence X_OK beside W_OK.
  return ::stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode) &&
         access(folder.c_str(), W_OK | X_OK) == 0;
}

std::uint64_t freeSpace(const std::string& path) {
  struct statvfs space {};
  if (::statvfs(path.c_str(), &space) != 0) throw fileError(text("Couldn't ask the free space of %s"), path, errno);
  // f_bavail leaves out blocks reserved for privileged users and counts in units of f_frsize: 1000
  // blocks of 4096 give 4,096,000 bytes. The cast comes first so that the product is computed in
  // 64 bits.
  return static_cast<std::uint64_t>(space.f_bavail) * space.f_frsize;
}

std::uint64_t fileSize(const std::string& path) {
  struct stat item {};
  if (::stat(path.c_str(), &item) != 0) throw fileError(text("Couldn't read the size of %s"), path, errno);
  return static_cast<std::uint64_t>(item.st_size);
}

// False also when either path can't be examined, so false alone doesn't prove two different file
// systems.
bool sameFileSystem(const std::string& a, const std::string& b) {
  struct stat first {}, second {};
  return ::stat(a.c_str(), &first) == 0 && ::stat(b.c_str(), &second) == 0 && first.st_dev == second.st_dev;
}

// Writes a hidden temporary file in the same folder, flushes it, then renames it over `path`.
// Being in the same folder keeps the rename within one file system, and a reader of `path` sees
// the old content or the new, never a part. A link at `path` is itself replaced, not followed.
void writeFileAtomically(const std::string& path, const std::string& content, unsigned mode) {
  const auto slash = path.find_last_of('/');
  // "/a/b" gives "/a/.b-XXXXXX". Without a slash, npos + 1 wraps to 0, so "b" gives ".b-XXXXXX" in
  // the working folder. mkostemp fills in the X's in place, so from then on the string holds the
  // real name.
  std::string temporary = path.substr(0, slash + 1) + "." + path.substr(slash + 1) + "-XXXXXX";
  const int fd = mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) throw fileError(text("Couldn't write %s"), path, errno);
  // The error number arrives as an argument, taken before close and unlink can overwrite errno.
  // Usable only while fd is open: once the final close has been tried, a second one could hit a
  // descriptor reused elsewhere, so the later failures unlink by hand.
  auto fail = [&](int error) {
    ::close(fd);
    ::unlink(temporary.c_str());
    return fileError(text("Couldn't write %s"), path, error);
  };
  for (std::size_t done = 0; done < content.size();) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw fail(errno);
    done += static_cast<std::size_t>(n);
  }
  // mkostemp creates the file with mode 0600, and fchmod sets the wanted mode untouched by the
  // umask. The fsync must precede the rename, or a crash could leave the name leading to content
  // that never reached the disk.
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0 || ::fsync(fd) != 0) throw fail(errno);
  if (::close(fd) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    throw fileError(text("Couldn't write %s"), path, error);
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    throw fileError(text("Couldn't write %s"), path, error);
  }
}

// Uses lstat, so a link to a folder is a link. Any failure to examine the path reads as none, not
// just absence.
ItemKind kindOf(const std::string& path) {
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0) return ItemKind::none;
  if (S_ISLNK(info.st_mode)) return ItemKind::link;
  return S_ISDIR(info.st_mode) ? ItemKind::folder : ItemKind::other;
}

namespace {
ItemStatus statusFrom(const struct stat& info) {
  ItemStatus status;
  status.kind = S_ISLNK(info.st_mode)   ? ItemKind::link
                : S_ISDIR(info.st_mode) ? ItemKind::folder
                                        : ItemKind::other;
  status.regular = S_ISREG(info.st_mode);
  // Keeps the permission bits with set-user-ID, set-group-ID and sticky, and drops the file type
  // bits.
  status.mode = static_cast<unsigned>(info.st_mode & 07777);
  status.size = static_cast<std::uint64_t>(info.st_size);
  status.inode = static_cast<std::uint64_t>(info.st_ino);
  // One count of nanoseconds from the inode change time, which moves on changes of mode or link
  // count as well as of content. 2 s and 5 ns become 2000000005.
  status.changed = static_cast<std::int64_t>(info.st_ctim.tv_sec) * 1'000'000'000 + info.st_ctim.tv_nsec;
  return status;
}

/// openat2 beneath `folder` without following any link; -1 and errno on failure.
int openInside(int folder, const std::string& relative, int flags) {
  // Must start zeroed: openat2 refuses a nonzero mode when the flags create nothing.
  open_how how{};
  // With O_PATH, O_NOFOLLOW yields a handle to a final link itself, which linkTarget() relies on.
  // Without O_PATH a final link makes the call fail.
  how.flags = static_cast<std::uint64_t>(flags | O_NOFOLLOW | O_CLOEXEC);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  for (;;) {
    const long fd = ::syscall(SYS_openat2, folder, relative.c_str(), &how, sizeof how);
    if (fd >= 0 || errno != EINTR) return static_cast<int>(fd);
  }
}
}  // namespace

ItemStatus statusOf(const std::string& path) {
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0) return {};
  return statusFrom(info);
}

// Opens in two steps: an O_PATH handle to learn what the item is, then, for a regular file only, a
// readable descriptor. Links, folders and other items keep the first handle, which serves fstat
// and readlinkat but can't be read.
ItemInside::ItemInside(const std::string& root, const std::string& relative) : path_(root + "/" + relative) {
  const int folder = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) throw fileError(text("Couldn't open %s"), root, errno);
  // First only a handle, so that nothing but a regular file is ever opened.
  fd_ = openInside(folder, relative, O_PATH);
  int error = errno;
  struct stat info {};
  if (fd_ >= 0 && ::fstat(fd_, &info) != 0) error = errno;
  else if (fd_ >= 0 && S_ISREG(info.st_mode)) {
    // Stays open until the second open is done. While it does, the inode can't be freed and its
    // number given to a new file, so the comparison of device and inode below can be relied on.
    const int handle = fd_;
    // Read without moving its access time where the caller owns it: reading
    // changes nothing on the disk.
    fd_ = openInside(folder, relative, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOATIME);
    // O_NOATIME is refused with EPERM to a user who neither owns the file nor has the privilege
    // for it; the file is then opened without it.
    if (fd_ < 0 && errno == EPERM) fd_ = openInside(folder, relative, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    error = errno;
    ::close(handle);
    struct stat opened {};
    // What was opened must be the file looked at, not one put there since.
    if (fd_ >= 0 && (::fstat(fd_, &opened) != 0 || opened.st_ino != info.st_ino || opened.st_dev != info.st_dev)) {
      ::close(fd_);
      fd_ = -1;
      error = ESTALE;
    }
  }
  ::close(folder);
  if (fd_ < 0) throw fileError(text("Couldn't open %s"), path_, error);
  status_ = statusFrom(info);
}

ItemInside::~ItemInside() { ::close(fd_); }

// Asks the open descriptor again, not the path, so it reports on the item first opened even if its
// name has since gone elsewhere. Comparing it with the status taken at opening shows a change made
// meanwhile.
ItemStatus ItemInside::statusNow() const {
  struct stat info {};
  if (::fstat(fd_, &info) != 0) return {};
  return statusFrom(info);
}

// Continues where the previous call ended. May return fewer bytes than asked; 0 for a nonzero
// `size` means the end of the file.
std::size_t ItemInside::read(void* buffer, std::size_t size) {
  if (!status_.regular) throw fileError(text("Couldn't read %s"), path_, EINVAL);
  for (;;) {
    const ssize_t n = ::read(fd_, buffer, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) throw fileError(text("Couldn't read %s"), path_, errno);
  }
}

std::string ItemInside::linkTarget() const {
  if (status_.kind != ItemKind::link) throw fileError(text("Couldn't read %s"), path_, EINVAL);
  char target[4096];
  // The empty name makes readlinkat read the link that fd_ itself refers to, so the path isn't
  // walked again.
  const ssize_t n = ::readlinkat(fd_, "", target, sizeof target);
  if (n < 0) throw fileError(text("Couldn't read %s"), path_, errno);
  // readlinkat cuts a long target without saying so and adds no terminator. A full buffer may
  // therefore be a cut one and is refused; the longest target accepted is 4095 bytes.
  if (static_cast<std::size_t>(n) == sizeof target) throw fileError(text("Couldn't read %s"), path_, ENAMETOOLONG);
  return std::string(target, static_cast<std::size_t>(n));
}

// Names come in the order the system lists them, unsorted. A folder that can't be opened gives an
// empty list, the same as one without a match.
std::vector<std::string> namesStartingWith(const std::string& folder, const std::string& prefix) {
  std::vector<std::string> found;
  std::unique_ptr<DIR, int (*)(DIR*)> listing(opendir(folder.c_str()), closedir);
  if (!listing) return found;
  while (const dirent* entry = readdir(listing.get())) {
    std::string_view name = entry->d_name;
    if (name.starts_with(prefix) && name != "." && name != "..") found.emplace_back(name);
  }
  return found;
}

void createFolders(const std::string& path) {
  std::error_code error;
  fs::create_directories(path, error);
  if (error) throw fileError(text("Couldn't create the folder %s"), path, error);
}

namespace {

/// Opens the folder `name` in `parent` to list it, never through a link and, where
/// the caller owns it, without moving its access time (a write the removal that
/// follows would only waste). -1 with errno on failure.
int openToList(int parent, const char* name) {
  constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  const int fd = ::openat(parent, name, kFlags | O_NOATIME);
  // Only EPERM, the refusal of O_NOATIME, earns a second try; other failures go back with their
  // errno intact.
  return fd >= 0 || errno != EPERM ? fd : ::openat(parent, name, kFlags);
}

/// Removes everything in the folder open as `fd` (which it closes), each subfolder
/// emptied and removed in turn. 0, or the errno of the first failure; what is
/// gone already is no failure.
int emptyFolder(int fd) {
  // On success the listing owns `fd`, and closedir closes it at the end; on failure it is still
  // ours to close. Until then `fd` stays valid as the base for the unlinkat calls.
  DIR* listing = ::fdopendir(fd);
  if (!listing) {
    const int error = errno;
    ::close(fd);
    return error;
  }
  // The names are gathered before anything is removed, because whether readdir still returns every
  // entry of a folder being changed is not defined.
  std::vector<std::pair<std::string, bool>> items;  // name, whether a folder
  // readdir returns null both at the end and on failure; errno, cleared here, tells them apart.
  // After a failed listing nothing is removed from this folder, as the loop below stops at its
  // first check.
  errno = 0;
  while (const dirent* item = ::readdir(listing)) {
    const std::string_view name = item->d_name;
    if (name == "." || name == "..") continue;
    bool folder = item->d_type == DT_DIR;
    // Some file systems don't report the type in the listing, so the item is examined itself,
    // without following a link.
    if (item->d_type == DT_UNKNOWN) {
      struct stat info {};
      folder = ::fstatat(fd, item->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode);
    }
    items.emplace_back(name, folder);
  }
  int failure = errno;
  for (const auto& [name, folder] : items) {
    if (failure != 0) break;
    if (folder) {
      const int inner = openToList(fd, name.c_str());
      // The recursive call closes `inner` whatever its outcome. One descriptor stays open for each
      // level of nesting.
      failure = inner < 0 ? errno : emptyFolder(inner);
      if (failure == 0 && ::unlinkat(fd, name.c_str(), AT_REMOVEDIR) != 0) failure = errno;
    } else if (::unlinkat(fd, name.c_str(), 0) != 0) {
      failure = errno;
    }
    // Someone else removed the item first, which is the wanted result, so the loop goes on.
    if (failure == ENOENT) failure = 0;
  }
  ::closedir(listing);
  return failure;
}

}  // namespace

// Succeeds when nothing is at `path`. A link is removed itself and its target left alone. Stops at
// the first failure, so part of a folder's content may then be gone already.
void removeAll(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) return;
    throw fileError(text("Couldn't remove %s"), path, errno);
  }
  int failure = 0;
  if (!S_ISDIR(info.st_mode)) {
    if (::unlink(path.c_str()) != 0) failure = errno;
  } else {
    const int fd = openToList(AT_FDCWD, path.c_str());
    failure = fd < 0 ? errno : emptyFolder(fd);
    if (failure == 0 && ::rmdir(path.c_str()) != 0) failure = errno;
  }
  if (failure != 0 && failure != ENOENT) throw fileError(text("Couldn't remove %s"), path, failure);
}


// Within one file system this is a single rename. Across two it becomes a copy followed by
// removal, during which `to` can be seen incomplete.
void moveItem(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) == 0) return;
  if (errno != EXDEV) throw fileError(fill(text("Couldn't move %s to %s"), {from, to}), "", errno);
  std::error_code error;
  // copy_symlinks recreates links as links; without it the copy would hold what they lead to.
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks, error);
  if (error) {
    // A second error code, so that the clean-up doesn't overwrite the copy's error, which is the
    // one reported.
    std::error_code ignored;
    fs::remove_all(to, ignored);
    throw fileError(fill(text("Couldn't move %s to %s"), {from, to}), "", error);
  }
  fs::remove_all(from, error);
}

// Unlike moveItem, never copies: false means the two paths lie on different file systems and
// nothing was moved, leaving the choice to the caller.
bool renameWithin(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) == 0) return true;
  if (errno == EXDEV) return false;
  throw fileError(fill(text("Couldn't move %s to %s"), {from, to}), "", errno);
}

// Exchanges the two names in one step, so neither is missing at any moment; both must exist. False
// means the kernel or file system doesn't offer the exchange and nothing changed. Two different
// file systems raise an error here, where renameWithin returns false.
bool swapItems(const std::string& a, const std::string& b) {
  if (renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) return true;
  if (errno == EINVAL || errno == ENOSYS || errno == ENOTSUP) return false;
  throw fileError(fill(text("Couldn't put %s in place of %s"), {a, b}), "", errno);
}

// The flush kit (tools/common/flush/flush_kit.h) holds the rule, ditto's as well.
void flushFolder(const std::string& path) {  // links followed
  if (const int error = flush_kit::flushItem(path, O_DIRECTORY); error != 0)
    throw fileError(text("Couldn't flush to disk %s"), path, error);
}

void flushTree(const std::string& path) {
  // A link at `path` itself is refused, unlike in flushFolder.
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) throw fileError(text("Couldn't flush to disk %s"), path, errno);
  const flush_kit::FlushResult flushed = flush_kit::flushTree(path, fd);
  ::close(fd);
  if (flushed.error != 0) throw fileError(text("Couldn't flush to disk %s"), flushed.path, flushed.error);
}

// Works on the text alone: "b/../c/" with base "/a" gives "/a/c", even if b is a link. An absolute
// path ignores the base, an empty one gives the base itself, and "/" keeps its slash.
std::string normalPath(const std::string& path, const std::string& base) {
  fs::path full = fs::path(path).is_absolute() ? fs::path(path) : fs::path(base) / path;
  // This local hides the function text() for the rest of the body.
  std::string text = full.lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

// Resolves the longest leading part that realpath accepts and appends the remainder. If /a links
// to /b and "/a/missing/x" doesn't exist, `rest` grows to "x/", then "missing/x/", realpath turns
// "/a" into "/b", and the result is "/b/missing/x". A link with no target counts as missing and
// keeps its own name.
std::string resolvedPath(const std::string& path) {
  // Components are taken as the system takes them: ".." after a link leads out of
  // the link's target, so nothing is normalised before the real location is known.
  std::string existing = path.starts_with('/') ? path : currentFolder() + "/" + path;
  std::string rest;
  for (;;) {
    if (char* real = ::realpath(existing.c_str(), nullptr)) {
      // realpath allocated the buffer with malloc, so it is released with free, also if building
      // the result throws.
      std::unique_ptr<char, void (*)(void*)> owned(real, std::free);
      return normalPath(std::string(real) + "/" + rest);
    }
    while (existing.size() > 1 && existing.back() == '/') existing.pop_back();
    const auto slash = existing.find_last_of('/');
    if (slash == std::string::npos || existing == "/") return normalPath(path, "/");
    rest = existing.substr(slash + 1) + "/" + rest;
    existing = slash == 0 ? "/" : existing.substr(0, slash);
  }
}

// A path ending in a slash gives an empty name: "/a/b/" yields "".
std::string fileName(const std::string& path) {
  auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

FileReader::FileReader(const std::string& path) : path_(path) {
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) throw fileError(text("Couldn't open %s"), path, errno);
  // A hint for read-ahead only; its result is ignored because reading works without it.
  posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
}

FileReader::~FileReader() { ::close(fd_); }

std::size_t FileReader::read(void* buffer, std::size_t size) {
  for (;;) {
    ssize_t n = ::read(fd_, buffer, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) throw fileError(text("Couldn't read %s"), path_, errno);
  }
}

FileWriter::FileWriter(const std::string& path) : path_(path) {
  // There is no O_TRUNC: an existing file keeps its length and whatever bytes writeAt doesn't
  // cover. The mode applies only to a newly made file and is reduced by the umask.
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd_ < 0) throw fileError(text("Couldn't open %s"), path, errno);
}

// An error from this close is lost; call close() first to learn of it.
FileWriter::~FileWriter() {
  if (fd_ >= 0) ::close(fd_);
}

// Each call names its own position, so ranges may arrive in any order. pwrite may take less than
// asked: if it takes 4 of 10 bytes, the loop moves pointer and offset on by 4 and writes the other
// 6.
void FileWriter::writeAt(std::uint64_t offset, const void* data, std::size_t size) {
  const char* bytes = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t done = ::pwrite(fd_, bytes, size, static_cast<off_t>(offset));
    if (done < 0) {
      if (errno == EINTR) continue;
      throw fileError(text("Couldn't write %s"), path_, errno);
    }
    bytes += done;
    offset += static_cast<std::uint64_t>(done);
    size -= static_cast<std::size_t>(done);
  }
}

void FileWriter::close() {
  // fd_ is given up before closing, so neither a second close() nor the destructor closes the same
  // number again, even when this close reports an error.
  const int fd = std::exchange(fd_, -1);
  if (fd >= 0 && ::close(fd) != 0) throw fileError(text("Couldn't write %s"), path_, errno);
}

}  // namespace lumafen::platform

namespace lumafen::platform {

// Returns at most `most` + 1 bytes, so a result longer than `most` tells the caller the file is
// over the limit. No value means it couldn't be opened or read or isn't a regular file; an empty
// file gives an empty string.
std::optional<std::string> readRegularFile(const std::string& path, std::size_t most, bool followLink) {
  // O_NONBLOCK: opening a FIFO or a device must not wait for a writer or a medium.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (followLink ? 0 : O_NOFOLLOW));
  if (fd < 0) return std::nullopt;
  // Closes the descriptor on each way out, an exception from growing the string included.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat status {};
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  // The extra byte lets the loop notice an end or an excess. With `most` 100, a 40-byte file gets
  // 41 bytes of room and ends on a read of 0; a 250-byte file gets 101, fills them and stops. A
  // file that reports size 0 but has content starts with 1 byte and doubles from there.
  std::string bytes(std::min<std::uint64_t>(static_cast<std::uint64_t>(status.st_size), most) + 1, '\0');
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    got += static_cast<std::size_t>(n);
    // A file that grew since it was asked is still read only up to one byte past the limit.
    if (got == bytes.size() && bytes.size() <= most) bytes.resize(std::min(bytes.size() * 2, most + 1), '\0');
  }
  bytes.resize(got);
  return bytes;
}

std::vector<std::pair<std::string, FileFacts>> regularFilesIn(const std::string& root) {
  std::vector<std::pair<std::string, FileFacts>> files;
  std::error_code error;
  // Links are listed as links and never entered; unreadable folders are skipped.
  fs::recursive_directory_iterator walk(root, fs::directory_options::skip_permission_denied, error);
  // An error ends the walk and what was found so far is returned, so a root that can't be opened
  // gives an empty list.
  for (const fs::recursive_directory_iterator end; !error && walk != end; walk.increment(error)) {
    struct stat status {};
    // lstat sees a link as a link, so links fail the regular-file test and are left out of the
    // result.
    if (::lstat(walk->path().c_str(), &status) != 0 || !S_ISREG(status.st_mode)) continue;
    FileFacts facts;
    facts.size = static_cast<std::uint64_t>(status.st_size);
    facts.mode = status.st_mode & 07777;
    facts.owner = status.st_uid;
    facts.group = status.st_gid;
    facts.modifiedNs = static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1'000'000'000 + status.st_mtim.tv_nsec;
    facts.device = status.st_dev;
    facts.inode = status.st_ino;
    // The name is relative to the root: "/a/b/c" under "/a" is listed as "b/c". A file with
    // several hard links appears once per name, with equal device and inode.
    files.emplace_back(walk->path().lexically_relative(root).string(), facts);
  }
  return files;
}

ItemTimes timesOf(const std::string& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) throw fileError(text("Couldn't read the times of %s"), path, errno);
  auto ns = [](const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; };
  return {ns(status.st_atim), ns(status.st_mtim)};
}

// Takes what timesOf returns and, like it, acts on a link itself and not its target. 2000000005 ns
// splits into 2 s and 5 ns.
void setTimes(const std::string& path, const ItemTimes& times) {
  auto spec = [](std::int64_t ns) { return timespec{ns / 1'000'000'000, ns % 1'000'000'000}; };
  const timespec both[2] = {spec(times.accessedNs), spec(times.modifiedNs)};
  if (::utimensat(AT_FDCWD, path.c_str(), both, AT_SYMLINK_NOFOLLOW) != 0)
    throw fileError(text("Couldn't set the times of %s"), path, errno);
}

// Makes `path` a hard link to `target`, so both must be on one file system. link() refuses a name
// already in use, so the link is made under a fresh name and renamed over `path`, which is thus
// never missing.
void replaceWithLink(const std::string& target, const std::string& path) {
  const std::string folder = fs::path(path).parent_path().string();
  const std::string temporary = folder + "/.lumafen-link-" + randomUuid();
  if (::link(target.c_str(), temporary.c_str()) != 0) throw fileError(text("Couldn't link %s"), path, errno);
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    // Kept before unlink can overwrite errno.
    const int cause = errno;
    ::unlink(temporary.c_str());
    throw fileError(text("Couldn't link %s"), path, cause);
  }
}

}  // namespace lumafen::platform
