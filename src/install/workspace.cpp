#include "install/workspace.h"

#include <string_view>

#include "core/failure.h"
#include "core/text.h"
#include "platform/files.h"
#include "platform/machine.h"

namespace lumafen {

namespace {

// A workspace nobody holds belongs to a run that ended without cleaning up. Only
// the current user's are touched: another user's litter is theirs to sweep, and a
// name that no run makes (prefix + UUID) is no workspace.
void sweep(const std::string& temporaryFolder) {
  for (const auto& name : platform::namesStartingWith(temporaryFolder, kWorkspacePrefix)) {
    if (!platform::isUuidText(std::string_view(name).substr(std::string_view(kWorkspacePrefix).size()))) continue;
    const std::string candidate = temporaryFolder + "/" + name;
    auto stale = platform::FolderLock::tryExclusive(candidate);
    if (!stale || !stale->ownedByMe()) continue;
    try {
      platform::removeAll(candidate);
    } catch (...) {
      // A busy file system: the next run tries again.
    }
  }
}

// A new workspace is made and locked in one step; the rare loss to another run's
// sweep (which may find it between the two) costs only another name.
constexpr int kAttempts = 8;

}  // namespace

Workspace::Workspace(const std::string& temporaryFolder) {
  platform::createFolders(temporaryFolder);
  sweep(temporaryFolder);
  for (int attempt = 0; !lock_; ++attempt) {
    if (attempt == kAttempts) throw PlatformError(fill(text("Couldn't create a workspace in %s"), {temporaryFolder}));
    path_ = temporaryFolder + "/" + kWorkspacePrefix + platform::randomUuid();
    leftover_ = std::make_unique<platform::Leftover>([this] {
      lock_ = platform::FolderLock::createLocked(path_);
      return path_;
    });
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
