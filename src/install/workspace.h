#pragma once
// The install's private folder in the temporary folder: "lumafen-install-" + a
// random UUID, holding the archive, the download in progress and the unpacked files.

#include <memory>
#include <string>

#include "platform/leftovers.h"
#include "platform/folder_lock.h"

namespace lumafen {

inline constexpr const char* kWorkspacePrefix = "lumafen-install-";

/// Created on construction and removed with everything in it on destruction,
/// however the install leaves. While it lives it holds a lock on itself, which
/// tells other runs that it is in use; nothing else is ever waited for, so no
/// lock that a stranger takes in the temporary folder can stall a run.
class Workspace {
 public:
  /// First removes the current user's workspaces in `temporaryFolder` that no live
  /// run holds (the litter of runs that died), then creates this run's (mode 0700).
  /// Raises `PlatformError` when it cannot be created.
  explicit Workspace(const std::string& temporaryFolder);
  ~Workspace();
  Workspace(const Workspace&) = delete;
  Workspace& operator=(const Workspace&) = delete;

  const std::string& path() const { return path_; }
  /// A location inside the workspace.
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
  std::unique_ptr<platform::Leftover> leftover_;
  std::unique_ptr<platform::FolderLock> lock_;
};

}  // namespace lumafen
