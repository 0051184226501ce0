#include "platform/admin_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <utility>

#include "core/settings.h"
#include "core/text.h"
#include "platform/error.h"

namespace lumafen::platform {

namespace {

/// A descriptor closed at the end of its scope.
struct Descriptor {
  explicit Descriptor(int fd) : fd(fd) {}
  ~Descriptor() {
    if (fd >= 0) close(fd);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int fd;
};

/// Why an item with `info` may be changed by someone other than root; empty when
/// only root can change it.
std::string notRootOnly(const struct stat& info) {
  if (info.st_uid != 0) return text("it isn't owned by root");
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) return text("users other than root may change it");
  return {};
}

AdminFile readEntry(int folder, const std::string& path, const std::string& name) {
  // O_NONBLOCK: a FIFO placed here must not stall the installer before fstat tells what it is.
  Descriptor file(openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (file.fd < 0) return {path, {}, errno == ELOOP ? text("it is a symbolic link") : systemReason(errno)};
  struct stat info {};
  if (fstat(file.fd, &info) != 0) return {path, {}, systemReason(errno)};
  if (!S_ISREG(info.st_mode)) return {path, {}, text("it isn't a regular file")};
  if (std::string why = notRootOnly(info); !why.empty()) return {path, {}, why};
  if (static_cast<std::size_t>(info.st_size) > kMaxAdminFileSize) return {path, {}, text("it is too large")};

  std::string content;
  char buffer[4096];
  while (content.size() <= kMaxAdminFileSize) {
    const ssize_t got = read(file.fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return {path, {}, systemReason(errno)};
    if (got == 0) return {path, content, {}};
    content.append(buffer, static_cast<std::size_t>(got));
  }
  return {path, {}, text("it is too large")};
}

/// Why the folder `path` with `info`, above an administrators' folder, lets someone
/// other than root replace what lies below it; empty when it does not. A sticky
/// folder that others may write (as /tmp) is sound: only root may move root's entries.
std::string notRootOnlyAbove(const std::string& path, const struct stat& info) {
  if (info.st_uid != 0) return fill(text("the folder %s above it isn't owned by root"), {path});
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (info.st_mode & S_ISVTX) == 0)
    return fill(text("users other than root may change the folder %s above it"), {path});
  return {};
}

/// Why a `path` that does not resolve is not simply absent: the reason names the
/// symbolic link on it, itself or a folder above it, that leads to nothing (an
/// administrator placed something there); empty when nothing stands at its place.
std::string danglingLinkOn(std::string path) {
  while (path.size() > 1) {
    struct stat info {};
    if (lstat(path.c_str(), &info) == 0) {
      if (S_ISLNK(info.st_mode) && stat(path.c_str(), &info) != 0 && errno == ENOENT)
        // TRANSLATORS: %s is a path; the text ends a sentence such as "… are mended: %s."
        return fill(text("the symbolic link %s leads to nothing"), {path});
      return {};
    }
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return {};
    path.resize(slash == 0 ? 1 : slash);
  }
  return {};
}

/// Opens `folder` when only root can change it or anything on its way from "/";
/// else says why not in `refusal` (empty with a closed descriptor when the folder
/// does not exist). Links in the path are resolved first; the walk from "/" then
/// opens each folder without following a link, so the path tested is the path used.
Descriptor openRootOnlyFolder(const std::string& folder, std::string& refusal) {
  std::unique_ptr<char, void (*)(void*)> real(::realpath(folder.c_str(), nullptr), std::free);
  if (!real) {
    refusal = errno == ENOENT ? danglingLinkOn(folder) : systemReason(errno);
    return Descriptor(-1);
  }
  const std::string path = real.get();
  // The folder itself is opened for reading (its listing, its files); those above only as a way.
  const auto flagsFor = [&](std::string::size_type end) {
    return (end >= path.size() ? O_RDONLY : O_PATH) | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  };
  Descriptor current(open("/", flagsFor(1)));
  std::string::size_type end = 1;  // `current` is path.substr(0, end), "/" first
  for (;;) {
    struct stat info {};
    if (current.fd < 0 || fstat(current.fd, &info) != 0) {
      if (errno != ENOENT) refusal = systemReason(errno);
      return Descriptor(-1);
    }
    const bool itself = end >= path.size();
    refusal = itself ? notRootOnly(info) : notRootOnlyAbove(path.substr(0, std::max<std::size_t>(end, 1)), info);
    if (!refusal.empty() || itself) break;
    const auto start = path[end] == '/' ? end + 1 : end;
    end = std::min(path.find('/', start), path.size());
    Descriptor next(openat(current.fd, path.substr(start, end - start).c_str(), flagsFor(end)));
    std::swap(current.fd, next.fd);
  }
  return Descriptor(refusal.empty() ? std::exchange(current.fd, -1) : -1);
}

constexpr const char* kAdminFolder = "/etc/lumafen-setup";
constexpr const char* kTrustedKeysFolder = "/etc/lumafen-setup/trusted-keys.d";

std::atomic<bool> testFoldersHonoured{false};

/// $`variable` when the tests' build asked for it and it is set, else `system`.
std::string folderFor(const char* variable, const char* system) {
  if (testFoldersHonoured.load()) {
    if (const char* folder = std::getenv(variable)) return folder;
  }
  return system;
}

}  // namespace

std::string adminFolder() { return folderFor("LUMAFEN_TEST_SETTINGS_DIR", kAdminFolder); }

std::string trustedKeysFolder() { return folderFor("LUMAFEN_TEST_TRUSTED_KEYS_DIR", kTrustedKeysFolder); }

void honourTestFolders() { testFoldersHonoured.store(true); }

std::optional<AdminFile> rootOnlyFile(const std::string& folder, const std::string& name) {
  const std::string path = folder + "/" + name;
  std::string refusal;
  Descriptor opened = openRootOnlyFolder(folder, refusal);
  if (!refusal.empty()) return AdminFile{path, {}, refusal};
  if (opened.fd < 0) return std::nullopt;
  // An absent file is no setting; anything else there is read or refused.
  struct stat info {};
  if (fstatat(opened.fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) return std::nullopt;
  return readEntry(opened.fd, path, name);
}

std::vector<AdminFile> rootOnlyFiles(const std::string& folder) {
  std::string refusal;
  Descriptor opened = openRootOnlyFolder(folder, refusal);
  if (!refusal.empty()) return {{folder, {}, refusal}};
  if (opened.fd < 0) return {};

  // The listing gets a descriptor of its own; `opened` stays for openat.
  const int copy = dup(opened.fd);
  std::unique_ptr<DIR, int (*)(DIR*)> listing(copy < 0 ? nullptr : fdopendir(copy), closedir);
  if (!listing) {
    const int error = errno;
    if (copy >= 0) close(copy);
    return {{folder, {}, systemReason(error)}};
  }
  std::vector<std::string> names;
  while (const dirent* entry = readdir(listing.get())) {
    if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
  }
  std::sort(names.begin(), names.end());

  std::vector<AdminFile> files;
  for (const auto& name : names) files.push_back(readEntry(opened.fd, folder + "/" + name, name));
  return files;
}

std::optional<AdminValue> rootOnlyValue(const std::string& folder, const std::string& name,
                                        const std::string& moreThanOne) {
  const auto file = rootOnlyFile(folder, name);
  if (!file) return std::nullopt;
  AdminValue read{file->path, std::nullopt, file->refusal};
  if (!read.refusal.empty()) return read;
  const std::vector<std::string> lines = settingLines(file->content);
  if (lines.size() > 1) read.refusal = moreThanOne;
  else if (!lines.empty()) read.value = lines.front();
  return read;
}

}  // namespace lumafen::platform
