#include "install/install.h"

#include <chrono>
#include <optional>
#include <vector>

#include "core/settings.h"
#include "platform/machine.h"
#include "core/describe.h"
#include "core/failure.h"
#include "core/text.h"
#include "fetch/download.h"
#include "fetch/mirror.h"
#include "install/desktop_entry.h"
#include "install/destination.h"
#include "install/install_status.h"
#include "install/preflight.h"
#include "install/replacement.h"
#include "install/run_tool.h"
#include "install/workspace.h"
#include "platform/leftovers.h"
#include "platform/folder_lock.h"
#include "platform/files.h"
#include "platform/url_session.h"
#include "store/latest_release.h"

namespace lumafen {

namespace {

/// How long a run waits for another installer that is replacing the app in the
/// same destination (a copy of the largest bundles takes seconds).
constexpr std::chrono::seconds kTurnPatience{20};

/// The file in the destination through which runs take turns; there only while a
/// run replaces the app (or after one that was killed, until the next).
constexpr const char* kTurnFile = ".lumafen-setup.lock";

constexpr const char* kNoApp = textMark("The download has no Lumafen app inside. Try again.");

/// The unpacked bundle is an app only as real folders: a link as the bundle (or as
/// its Contents, or Contents/MacOS) would put a link in the user's destination, or
/// let the earlier copy be replaced by itself. Links deeper inside stay allowed.
void checkIsApp(const std::string& app) {
  using platform::ItemKind;
  if (platform::kindOf(app) != ItemKind::folder || platform::kindOf(app + "/Contents") != ItemKind::folder)
    throw Failure(text(kNoApp));
  const ItemKind executables = platform::kindOf(app + "/Contents/MacOS");
  if (executables == ItemKind::none || executables == ItemKind::link) throw Failure(text(kNoApp));
}

/// Replaces the bundle so that a working app is at `bundle` at every moment: the
/// new copy is made beside it first (same file system, hidden), then put in place.
/// A copy that fails leaves the earlier bundle untouched. When the workspace and
/// the destination share a file system, the unpacked app is moved rather than
/// copied: the same files, written once, and nothing left for the workspace's
/// removal to discard.
std::optional<std::string> putInPlace(const std::string& ditto, const std::string& app, const std::string& bundle,
                                      const std::string& into) {
  const std::string staging = into + "/." + settings().appName + "-" + platform::randomUuid();
  bool moved = false;
  platform::Leftover leftover([&] {
    moved = platform::renameWithin(app, staging);
    return staging;
  });
  try {
    // The new copy is on stable storage before it is put in place: the copy
    // flushes what it writes; moved files are flushed here.
    if (!moved) run(ditto, {app, staging});
    else if (settings().flush) platform::flushTree(staging);
  } catch (...) {
    try {
      platform::removeAll(staging);
    } catch (...) {
    }
    throw;
  }
  return replaceBundle(staging, bundle);
}

}  // namespace

Installed install(const std::string& into, const StepCallback& step, const std::function<void()>& placed,
                  Replace replace) {
  // A broken installation is found out before the store is asked or anything downloaded.
  const std::string ditto = requireHelper("ditto");
  const std::string xattr = requireHelper("xattr");

  // A mirror that cannot be used is refused before the store is even asked.
  if (settings().mirror) checkMirror(*settings().mirror, settings().mirrorSetIn);

  step(Step{Step::asking});
  Release release = latestRelease(platform::chip());

  const std::string bundle = into + "/" + settings().appName;
  std::optional<std::string> previous = installedVersion(bundle);
  if (replace == Replace::whenOutdated && previous && !previous->empty() && *previous == release.version) {
    Installed current{std::move(release), bundle, {}};
    current.previous = std::move(previous);
    current.changed = false;
    return current;
  }
  checkNotRunning(bundle);
  checkCanWriteInto(into);

  const std::string temporary = platform::temporaryFolder();
  Workspace workspace(temporary);
  const std::string archive = workspace / "lumafen.zip";
  step(Step::downloadingAt(0));
  // The checksum comes with the download, computed as the archive was written:
  // the archive is read from disk once, by the unpacking.
  const Source source = settings().mirror ? Source(mirroredUrl(*settings().mirror, release.url), *settings().mirror)
                                          : Source(release.url);
  const std::string received = download(
      source, archive,
      [&step](const Transferred& transferred) {
        step(Step::downloadingAt(transferred.fraction(), transferred.received, transferred.expected));
      },
      [&](std::int64_t length, std::int64_t kept) {
        checkRoomFor(static_cast<std::uint64_t>(length), temporary, into, static_cast<std::uint64_t>(kept));
      });

  const std::uint64_t downloaded = platform::fileSize(archive);
  step(Step{Step::checking});
  if (received != release.sha256)
    throw Failure(text("The download doesn't match the Store's checksum. Try again."),
                  source.mirror.empty()
                      ? ""
                      : fill(text("The archive came from the mirror %s."), {platform::withoutUserPart(source.mirror)}));

  step(Step{Step::installing});
  const std::string unpacked = workspace / "unpacked";
  run(ditto, {"-x", "-k", archive, unpacked});
  const std::string unpackedApp = unpacked + "/" + settings().appName;
  checkIsApp(unpackedApp);
  // Gone before anything is flushed, so that none of it is ever written to disk.
  platform::removeAll(archive);

  // A folder made here for the app goes again on an abrupt end before the app is
  // in it, so that a stopped run changes nothing.
  std::optional<platform::Leftover> madeFolder;
  if (const std::string existing = platform::nearestExisting(into); existing == into) {
    platform::createFolders(into);
  } else {
    madeFolder.emplace([&] {
      platform::createFolders(into);
      return into.substr(0, into.find('/', existing == "/" ? 1 : existing.size() + 1));
    });
  }
  std::vector<std::string> notes;
  {
    // Two installers into one destination take turns; the system drops the lock
    // of a process that dies, and a holder that never lets go is not waited for.
    // Only users who may write the destination can hold a turn.
    auto turn = platform::TurnLock::take(into, kTurnFile, kTurnPatience);
    if (!turn)
      throw Failure(fill(text("Another installer is putting Lumafen into %s. Try again when it has finished."), {into}));
    platform::Leftover turnFile([&] { return turn->path(); });
    notes = recoverReplacement(bundle);
    // The app may have been started from there while the archive came in.
    checkNotRunning(bundle);
    if (auto note = putInPlace(ditto, unpackedApp, bundle, into)) notes.push_back(std::move(*note));
  }
  if (placed) placed();
  madeFolder.reset();
  try {
    run(xattr, {"-dr", "com.apple.quarantine", bundle});
  } catch (...) {
    // The mark only matters to the system's gatekeeper; a failure here never fails the install.
  }
  Installed installed{std::move(release), bundle, std::move(notes)};
  installed.previous = std::move(previous);
  installed.bytesDownloaded = downloaded;
  try {
    writeDesktopEntry(bundle, into);
  } catch (const std::exception& error) {
    installed.notes.push_back(fill(text("The app is installed, but it has no menu entry: %s"), {describe(error)}));
  }
  return installed;
}

}  // namespace lumafen
