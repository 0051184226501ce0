#pragma once
// The folder a run of ditto writes into. Everything beneath it is reached through
// folder descriptors opened one name at a time with O_NOFOLLOW, so no symbolic
// link, whether the run wrote it or it was there before, is ever followed and
// nothing is written outside the folder. The run logs what it creates; unless it
// commits, those creations are removed again when the Destination goes away, so a
// failed run leaves the folder as it found it (files it replaced stay replaced).
//
// Paths inside are "relative": names joined by '/', without empty, "." or ".."
// names; "" is the folder itself. A Destination may be shared by threads; each
// thread opens folders through its own FolderOpener.

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "folder_table.h"
#include "metadata.h"
#include "unique_fd.h"

namespace ditto {

class FolderOpener;

class Destination {
 public:
  /// Opens the folder `path`, creating it and its missing parents.
  /// Raises ToolError when it cannot be made or opened.
  explicit Destination(const std::filesystem::path& path);
  /// Removes what this run created unless commit() was called. Never raises.
  ~Destination();
  Destination(const Destination&) = delete;
  Destination& operator=(const Destination&) = delete;

  /// A descriptor of the folder itself, for the *at() calls.
  int fd() const { return fd_.get(); }
  /// The full path of `relative`, for messages.
  std::string describe(const std::string& relative) const;
  /// Keeps everything written; called once the run has succeeded.
  void commit() { committed_ = true; }
  /// Makes the log number folders as `folders` does and refer to the names it
  /// keeps by their offset instead of copying them: `folders` must hold every
  /// folder the run makes or writes into, and stay unchanged until the
  /// Destination is gone. An unpacking shares its index's table, so that the
  /// archive's folders have one numbering and logging each file it makes costs
  /// the log 8 bytes. Call before the run creates anything.
  void shareFolders(const FolderTable& folders) { shared_ = &folders; }
  /// The folder `name` inside `folder` as the log numbers folders, 0 being the
  /// destination itself. Thread-safe.
  std::uint32_t loggedFolder(std::uint32_t folder, std::string_view name);
  /// Records that this run created `name` inside the logged folder `folder`; for
  /// a folder, returns its number as loggedFolder() does. Thread-safe.
  std::uint32_t noteCreatedIn(std::uint32_t folder, std::string_view name, bool isFolder);

 private:
  void rollBack() noexcept;

  std::filesystem::path path_;
  UniqueFd fd_;
  std::vector<std::filesystem::path> createdParents_;
  std::mutex mutex_;
  // The undo log: what the run created, files, links and folders alike, in the
  // order it created them, undone in reverse. Each is a name inside a folder of
  // the log's table (the shared one, else its own), so that the log grows with
  // the names made and never with their whole paths; a name is kept as an
  // offset into the log's own names or, for a name the shared table keeps,
  // into those.
  struct Created {
    std::uint32_t folder;  // the folder's number; kFolderBit set when a folder was made
    std::uint32_t name;    // an offset into names_, or into the shared names with kSharedBit set
  };
  static constexpr std::uint32_t kFolderBit = 0x80000000, kSharedBit = 0x80000000;
  std::uint32_t loggedFolderLocked(std::uint32_t folder, std::string_view name);
  void noteLocked(std::uint32_t folder, std::string_view name, bool isFolder);
  const char* nameOf(const Created& created) const;
  const FolderTable& folders() const { return shared_ ? *shared_ : own_; }
  // The log's own folders, for a run that shares no table.
  FolderTable own_;
  const FolderTable* shared_ = nullptr;
  // A deque grows without copying what it holds, so the log never needs twice its size.
  std::deque<Created> created_;
  std::string names_;  // NUL-ended names of the log's own
  bool committed_ = false;
};

/// Opens folders beneath one Destination, keeping the last one and its
/// ancestors open: entries mostly arrive folder by folder, and the next folder
/// is then reached from the nearest one they share. Of ancestors deeper than
/// kAllHeld only every kHeldEvery-th stays open, so that a chain as deep as a
/// path allows (2,048 folders) holds at most 56 descriptors and going back up
/// there reopens fewer than kHeldEvery folders. Each thread uses its own.
class FolderOpener {
 public:
  explicit FolderOpener(Destination& destination) : destination_(destination) {}

  /// A descriptor (O_PATH, for *at() calls) of folder `relative`, valid until
  /// the next call. Missing folders are made (mode 0755 less the umask) when
  /// `create`. Raises ToolError when a name on the way is a link or no folder.
  int open(const std::string& relative, bool create);

  /// Records in the undo log that this run created the file or link `name` in
  /// the folder `relative`, which must be the one last opened (or ""). Thread-safe.
  void noteCreatedIn(const std::string& relative, std::string_view name);

  Destination& destination() { return destination_; }

 private:
  UniqueFd openChild(int parent, const std::string& name, const std::string& relative,
                     std::size_t end, bool create, bool& made);
  /// The log's number of the folder names_[0]/.../names_[levels - 1].
  std::uint32_t loggedLevel(std::size_t levels);

  Destination& destination_;
  static constexpr std::size_t kAllHeld = 24, kHeldEvery = 64;
  /// The names of the folder last opened, and descriptors of its prefixes:
  /// chain_[i] is the folder names_[0]/.../names_[i], held open for the last
  /// one, for i < kAllHeld and where i + 1 is a multiple of kHeldEvery.
  std::vector<std::string> names_;
  std::vector<UniqueFd> chain_;
  /// The log's number of each folder of names_, or kUnlogged until needed.
  static constexpr std::uint32_t kUnlogged = 0xffffffff;
  std::vector<std::uint32_t> logged_;
};

/// The nearest of `path` (normalised as a Destination takes it) and its ancestors
/// that exists, links followed: where a run's writes into `path` will land. "."
/// when no name of a relative path exists yet. Raises ToolError when a name cannot
/// be examined for another reason than its absence.
std::filesystem::path nearestExisting(const std::filesystem::path& path);

/// Splits `relative` into its folder and its last name ("a/b/c" -> "a/b", "c").
std::pair<std::string, std::string> splitLast(const std::string& relative);

/// How many names `relative` has: 0 for "", 2 for "a/b".
std::size_t depth(const std::string& relative);

/// Makes the new, empty regular file `name` in the destination folder `folder`
/// (relative; made with its missing parents) with the permission bits `mode`
/// (less the umask and any default ACL), replacing a file or link of that name;
/// never writes through a link. The file goes into the undo log. The descriptor
/// is writable whatever `mode` says. Raises ToolError, also when a folder stands there.
UniqueFd createFile(FolderOpener& opener, const std::string& folder, const char* name, mode_t mode);

/// Makes the symbolic link `relative` pointing to `target` with `times`,
/// replacing a file or link of that name. Raises ToolError.
void createLink(Destination& destination, FolderOpener& opener, const std::string& relative,
                const std::string& target, const Times& times);

/// Opens the existing folder `relative` for reading and for setting its mode,
/// times and attributes; never follows a link. Raises ToolError.
UniqueFd openFolder(Destination& destination, FolderOpener& opener, const std::string& relative);

/// "/proc/self/fd/N/name": reaches `name` inside the folder open as `folderFd` for
/// the path-only calls (l*xattr) without resolving the folder's path again.
std::string pathAt(int folderFd, const std::string& name);

}  // namespace ditto
