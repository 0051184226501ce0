#include "install/install.h"

#include "app/settings.h"
#include "core/chip.h"
#include "core/failure.h"
#include "fetch/download.h"
#include "fetch/sha256.h"
#include "install/destination.h"
#include "install/run_tool.h"
#include "install/workspace.h"
#include "platform/leftovers.h"
#include "platform/folder_lock.h"
#include "platform/files.h"
#include "platform/machine.h"
#include "store/latest_release.h"

namespace lumafen {

namespace {

void removeQuietly(const std::string& path) {
  try {
    platform::removeAll(path);
  } catch (...) {
  }
}

// Replaces the bundle so that a working app is at `bundle` at every moment: the
// new copy is made beside it first (same file system, hidden), then swapped in.
// A copy that fails leaves the earlier bundle untouched. When the workspace and
// the destination share a file system, the unpacked app is moved rather than
// copied: the same files, written once, and nothing left for the workspace's
// removal to discard.
void putInPlace(const std::string& ditto, const std::string& app, const std::string& bundle,
                const std::string& into) {
  const std::string staging = into + "/." + settings().appName + "-" + platform::randomUuid();
  bool moved = false;
  platform::Leftover leftover([&] {
    moved = platform::renameWithin(app, staging);
    return staging;
  });
  try {
    if (!moved) run(ditto, {app, staging});
  } catch (...) {
    removeQuietly(staging);
    throw;
  }
  if (!platform::exists(bundle)) {
    platform::moveItem(staging, bundle);
  } else if (platform::swapItems(staging, bundle)) {
    platform::removeAll(staging);  // now the earlier copy
  } else {
    try {
      platform::removeAll(bundle);
    } catch (...) {
      removeQuietly(staging);
      throw;
    }
    platform::moveItem(staging, bundle);
  }
}

}  // namespace

Installed install(const std::string& into, const StepCallback& step) {
  // A broken installation is found out before the store is asked or anything downloaded.
  const std::string ditto = requireHelper("ditto");
  const std::string xattr = requireHelper("xattr");

  step(Step{Step::asking});
  Release release = latestRelease(chip());

  const std::string bundle = into + "/" + settings().appName;
  checkNotRunning(bundle);

  Workspace workspace(platform::temporaryFolder());
  const std::string archive = workspace / "lumafen.zip";
  step(Step::downloadingAt(0));
  download(release.url, archive, [&step](const Transferred& transferred) {
    step(Step::downloadingAt(transferred.fraction(), transferred.received, transferred.expected));
  });

  step(Step{Step::checking});
  if (sha256(archive) != release.sha256)
    throw Failure("The download doesn't match the Store's checksum. Try again.");

  step(Step{Step::installing});
  const std::string unpacked = workspace / "unpacked";
  run(ditto, {"-x", "-k", archive, unpacked});
  const std::string unpackedApp = unpacked + "/" + settings().appName;
  if (!platform::exists(unpackedApp + "/Contents/MacOS"))
    throw Failure("The download has no Lumafen app inside. Try again.");

  platform::createFolders(into);
  {
    // Two installers into one destination take turns; the system drops the lock
    // of a process that dies.
    platform::FolderLock turn(into, platform::FolderLock::exclusive);
    putInPlace(ditto, unpackedApp, bundle, into);
  }
  try {
    run(xattr, {"-dr", "com.apple.quarantine", bundle});
  } catch (...) {
    // The mark only matters to the system's gatekeeper; a failure here never fails the install.
  }
  return Installed{std::move(release), bundle};
}

}  // namespace lumafen
