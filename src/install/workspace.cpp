#include "install/workspace.h"

#include <dirent.h>

#include <vector>

#include "core/failure.h"
#include "platform/files.h"
#include "platform/machine.h"

namespace lumafen {

namespace {

std::vector<std::string> workspacesIn(const std::string& folder) {
  std::vector<std::string> found;
  std::unique_ptr<DIR, int (*)(DIR*)> listing(opendir(folder.c_str()), closedir);
  if (!listing) return found;
  const std::string prefix = kWorkspacePrefix;
  while (const dirent* entry = readdir(listing.get())) {
    if (std::string(entry->d_name).rfind(prefix, 0) == 0) found.push_back(folder + "/" + entry->d_name);
  }
  return found;
}

// A workspace nobody holds belongs to a run that ended without cleaning up.
void sweep(const std::string& temporaryFolder) {
  for (const auto& candidate : workspacesIn(temporaryFolder)) {
    if (auto stale = platform::FolderLock::tryExclusive(candidate)) {
      try {
        platform::removeAll(candidate);
      } catch (...) {
        // Another user's litter, or a busy file system: not this run's concern.
      }
    }
  }
}

}  // namespace

Workspace::Workspace(const std::string& temporaryFolder)
    : path_(temporaryFolder + "/" + kWorkspacePrefix + platform::randomUuid()) {
  // Sweeping and creating happen under one lock on the temporary folder, so a
  // sweep never sees a new workspace before its owner has locked it.
  platform::createFolders(temporaryFolder);
  platform::FolderLock sweeping(temporaryFolder, platform::FolderLock::exclusive);
  sweep(temporaryFolder);
  leftover_ = std::make_unique<platform::Leftover>([this] {
    platform::createFolders(path_);
    return path_;
  });
  lock_ = platform::FolderLock::tryExclusive(path_);
  if (!lock_) {
    platform::removeAll(path_);
    throw PlatformError("Couldn't lock the new workspace " + path_);
  }
}

Workspace::~Workspace() {
  try {
    platform::removeAll(path_);
  } catch (...) {
    // A failed removal never changes the install's result.
  }
}

}  // namespace lumafen
