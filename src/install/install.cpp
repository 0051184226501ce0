#include "install/install.h"

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "core/settings.h"
#include "platform/machine.h"
#include "core/describe.h"
#include "core/failure.h"
#include "core/text.h"
#include "fetch/download.h"
#include "fetch/mirror.h"
#include "install/delta_update.h"
#include "install/desktop_entry.h"
#include "install/destination.h"
#include "install/bundle_info.h"
#include "install/hold.h"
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

/// Makes the new copy at `staging`, beside the bundle (same file system, hidden),
/// so that it can be put in place in one step, registered in `registration` for
/// an abrupt end until the caller lets it go. A copy that fails is removed. When
/// the workspace and the destination share a file system, the unpacked app is
/// moved rather than copied: the same files, written once, and nothing left for
/// the workspace's removal to discard.
void makeStagingCopy(const std::string& ditto, const std::string& app, const std::string& staging,
                     std::optional<platform::Leftover>& registration) {
  bool moved = false;
  registration.emplace([&] {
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
}


/// One run of `install`, handed from stage to stage.
struct Run {
  const std::string& into;
  const StepCallback& step;
  const std::function<void()>& placed;
  Replace replace;
  const KnownCallback& known;

  std::string ditto{}, xattr{};
  Outcome outcome{};
  std::string temporary{};
  std::unique_ptr<Workspace> workspace{};
  std::string archive{}, unpackedApp{}, staging{};
  std::optional<platform::Leftover> madeFolder{};
  std::optional<platform::Leftover> stagedCopy{};
  std::unique_ptr<platform::TurnLock> turn{};
  std::optional<platform::Leftover> turnFile{};
  /// Whether the update's new copy was built at `staging` from the installed one:
  /// the whole archive is then neither downloaded nor unpacked.
  bool assembled = false;

  void tell() const {
    if (known) known(outcome);
  }
};

/// Where the archive's bytes come from: the store's address, or the same path on
/// the site's mirror.
Source archiveSource(const Release& release) {
  return settings().mirror ? Source(mirroredUrl(*settings().mirror, release.url), *settings().mirror)
                           : Source(release.url);
}

/// The run's workspace, made when first needed.
Workspace& workspaceOf(Run& run) {
  if (!run.workspace) {
    run.temporary = platform::temporaryFolder();
    run.workspace = std::make_unique<Workspace>(run.temporary);
  }
  return *run.workspace;
}

/// Takes the destination's turn: two installers into one destination take turns;
/// the system drops the lock of a process that dies, and a holder that never lets
/// go is not waited for. Only users who may write the destination can hold a turn.
/// What a dead run left there is finished, and the running-copy check repeated:
/// the app may have been started from there while the bytes came in.
void takeTurn(Run& run) {
  const std::string& into = run.into;
  run.turn = platform::TurnLock::take(into, kTurnFile, kTurnPatience);
  if (!run.turn)
    throw Failure(fill(text("Another installer is putting Lumafen into %s. Try again when it has finished."), {into}));
  run.turnFile.emplace([&] { return run.turn->path(); });
  for (std::string& note : recoverReplacement(run.outcome.bundle)) run.outcome.notes.push_back(std::move(note));
  checkNotRunning(run.outcome.bundle);
  run.staging = into + "/." + settings().appName + "-" + platform::randomUuid();
}

/// Gives the turn back.
void giveUpTurn(Run& run) {
  run.turnFile.reset();
  run.turn.reset();
}

/// What the run will find at the destination and what the store offers: the
/// helpers are there, the mirror usable, the copy's version read, the store's
/// answer had. False when the run ends here with the copy left as it is (with
/// `Replace::whenOutdated`: current, or newer than the store's release; with a
/// hold at another version than the store's: held). Raises, with trusted keys, for
/// an older release unless a downgrade is allowed, and for a hold that finds no
/// copy to keep.
bool answer(Run& run) {
  // A broken installation is found out before the store is asked or anything downloaded.
  run.ditto = requireHelper("ditto");
  run.xattr = requireHelper("xattr");
  // A mirror that cannot be used is refused before the store is even asked.
  if (settings().mirror) checkMirror(*settings().mirror, settings().mirrorSetIn);

  Outcome& outcome = run.outcome;
  outcome.arch = platform::chip();
  outcome.bundle = run.into + "/" + settings().appName;
  outcome.versionBefore = installedVersion(outcome.bundle);
  run.tell();
  run.step(Step{Step::asking});
  outcome.release = latestRelease(outcome.arch);
  run.tell();

  const Status standing = standingOf(outcome.versionBefore, outcome.offered());
  if (run.replace == Replace::whenOutdated && (standing == Status::current || standing == Status::newerInstalled)) {
    outcome.status = standing;
    outcome.versionAfter = outcome.versionBefore;
    if (standing == Status::newerInstalled) outcome.notes.push_back(newerInstalledSentence(outcome));
    return false;
  }
  if (holdKeepsFrom(settings().holdAt, outcome.offered())) {
    // Nothing is downloaded: the hold keeps what is there, and without a copy
    // there is nothing the run could report as installed.
    if (!outcome.versionBefore) throw Failure(heldSentence(outcome, *settings().holdAt));
    outcome.status = Status::held;
    outcome.versionAfter = outcome.versionBefore;
    outcome.notes.push_back(heldSentence(outcome, *settings().holdAt));
    return false;
  }
  if (standing == Status::newerInstalled && !settings().trustedKeys.empty() && !settings().allowDowngrade)
    throw Failure(fill(text("The store offers Lumafen %s, older than the installed %s; to install it anyway, run "
                            "again with --allow-downgrade."),
                       {outcome.offered(), *outcome.versionBefore}));
  return true;
}

/// Whether the destination can take the app: not running from there, writable.
bool preflight(Run& run) {
  checkNotRunning(run.outcome.bundle);
  checkCanWriteInto(run.into);
  return true;
}

/// Downloads the archive into a new workspace and checks it against the store's
/// checksum. Raises when the room, the transfer or the checksum fails.
bool fetch(Run& run) {
  if (run.assembled) return true;
  run.archive = workspaceOf(run) / "lumafen.zip";
  const Release& release = *run.outcome.release;
  run.step(Step::downloadingAt(0));
  // The checksum comes with the download, computed as the archive was written:
  // the archive is read from disk once, by the unpacking.
  const Source source = archiveSource(release);
  const std::string received = download(
      source, run.archive,
      [&run](const Transferred& transferred) {
        run.step(Step::downloadingAt(transferred.fraction(), transferred.received, transferred.expected));
      },
      [&run](std::int64_t length, std::int64_t kept) {
        checkRoomFor(static_cast<std::uint64_t>(length), run.temporary, run.into, static_cast<std::uint64_t>(kept));
      });

  run.outcome.bytesDownloaded += platform::fileSize(run.archive);
  run.step(Step{Step::checking});
  if (received != release.sha256)
    throw Failure(text("The download doesn't match the Store's checksum. Try again."),
                  source.mirror.empty()
                      ? ""
                      : fill(text("The archive came from the mirror %s."), {platform::withoutUserPart(source.mirror)}));
  return true;
}

/// The archive is downloaded whole after all: one note says why.
void fallBack(Run& run, std::string reason, std::uint64_t bytesFetched) {
  run.outcome.bytesDownloaded += bytesFetched;
  run.outcome.notes.push_back(fill(text("The update downloads the whole archive: %s."), {reason}));
  run.outcome.fallback = std::move(reason);
}

/// An update that fetches and writes only what changed, where an earlier copy is
/// there and the store names a manifest (install/delta_update.h): the manifest,
/// the plan and the changed entries' ranges fetched, then, under the destination's
/// turn, the new copy built beside the earlier one by ditto -a (reused files linked
/// or copied from it, fetched ones decoded and checked) and flushed. The earlier
/// copy is only read. What cannot be done this way falls back, once, to the whole
/// archive (the stages after this one); a manifest that fails its checksum or its
/// checks is a refusal.
bool update(Run& run) {
  const Release& release = *run.outcome.release;
  if (!run.outcome.versionBefore || platform::kindOf(run.outcome.bundle) != platform::ItemKind::folder) return true;
  if (!release.manifest) {
    if (!release.manifestNote.empty()) {
      run.outcome.notes.push_back(release.manifestNote);
      run.outcome.fallback = release.manifestNote;
    }
    return true;
  }
  DeltaFetched fetched;
  try {
    fetched = fetchDelta(release, *release.manifest, archiveSource(release), run.outcome.bundle, workspaceOf(run),
                         run.step, run.temporary, run.into);
  } catch (const DeltaFallback& why) {
    fallBack(run, why.reason, why.bytesFetched);
    return true;
  }
  run.outcome.bytesDownloaded += fetched.bytesDownloaded;
  run.step(Step{Step::checking});
  run.step(Step{Step::installing});
  takeTurn(run);
  const std::string& staging = run.staging;
  // Made by ditto; registered until the swap has put it in place.
  run.stagedCopy.emplace([&] { return staging; });
  try {
    ::lumafen::run(run.ditto, {"-a", fetched.planFile, fetched.partialArchive, run.outcome.bundle, staging});
    checkIsApp(staging);
    // Linked files are the earlier copy's, on stable storage already; what the
    // assembly wrote and every new name are flushed here.
    if (settings().flush) platform::flushTree(staging);
  } catch (const std::exception& error) {
    try {
      platform::removeAll(staging);
    } catch (...) {
    }
    run.stagedCopy.reset();
    giveUpTurn(run);
    // The helper's own line says what failed, where it gave one.
    const auto* failure = dynamic_cast<const Failure*>(&error);
    const std::string why = failure && !failure->reason.empty() ? failure->reason : describe(error);
    fallBack(run, fill(text("the new copy could not be built from the installed one (%s)"), {why}), 0);
    return true;
  }
  platform::removeAll(fetched.partialArchive);
  run.outcome.delta = true;
  run.outcome.bytesReused = fetched.bytesReused;
  run.assembled = true;
  return true;
}

/// Unpacks the archive in the workspace; the result must be an app. The archive
/// is gone afterwards.
bool unpack(Run& run) {
  if (run.assembled) return true;
  run.step(Step{Step::installing});
  const std::string unpacked = *run.workspace / "unpacked";
  ::lumafen::run(run.ditto, {"-x", "-k", run.archive, unpacked});
  run.unpackedApp = unpacked + "/" + settings().appName;
  checkIsApp(run.unpackedApp);
  // Gone before anything is flushed, so that none of it is ever written to disk.
  platform::removeAll(run.archive);
  return true;
}

/// Under the destination's turn: the destination made if missing, what a dead run
/// left there finished, the running-copy check again, and the new copy staged
/// beside the bundle on stable storage.
bool stage(Run& run) {
  if (run.assembled) return true;
  // A folder made here for the app goes again on an abrupt end before the app is
  // in it, so that a stopped run changes nothing.
  const std::string& into = run.into;
  if (const std::string existing = platform::nearestExisting(into); existing == into) {
    platform::createFolders(into);
  } else {
    run.madeFolder.emplace([&] {
      platform::createFolders(into);
      return into.substr(0, into.find('/', existing == "/" ? 1 : existing.size() + 1));
    });
  }
  takeTurn(run);
  makeStagingCopy(run.ditto, run.unpackedApp, run.staging, run.stagedCopy);
  return true;
}

/// Puts the staged copy in place of the bundle (`replaceBundle`), then gives up
/// the turn. From the call of `placed` on, the run reports what it did.
bool swap(Run& run) {
  if (run.placed) run.placed();
  // Let go of the folder made for the app first: an abrupt end between the two
  // leaves it (empty but for the staged copy, which the next run removes) rather
  // than removing it with the new app inside.
  run.madeFolder.reset();
  for (std::string& note : replaceBundle(run.staging, run.outcome.bundle)) run.outcome.notes.push_back(std::move(note));
  run.outcome.status = Status::updated;
  run.outcome.changed = true;
  run.outcome.versionAfter = run.outcome.offered();
  run.stagedCopy.reset();
  giveUpTurn(run);
  return true;
}

/// Clears the quarantine mark and writes the desktop entry; neither fails the install.
bool finish(Run& run) {
  try {
    ::lumafen::run(run.xattr, {"-dr", "com.apple.quarantine", run.outcome.bundle});
  } catch (...) {
    // The mark only matters to the system's gatekeeper; a failure here never fails the install.
  }
  try {
    writeDesktopEntry(run.outcome.bundle, run.into);
  } catch (const std::exception& error) {
    run.outcome.notes.push_back(fill(text("The app is installed, but it has no menu entry: %s"), {describe(error)}));
  }
  return true;
}

}  // namespace

Outcome install(const std::string& into, const StepCallback& step, const std::function<void()>& placed,
                Replace replace, const KnownCallback& known) {
  // Each stage does its part or raises; one that returns false ends the run early, well.
  constexpr bool (*kStages[])(Run&) = {answer, preflight, update, fetch, unpack, stage, swap, finish};
  Run run{into, step, placed, replace, known};
  try {
    for (const auto stage : kStages)
      if (!stage(run)) break;
  } catch (const AppIsOpen&) {
    // An unattended run does not fail for an open app: it leaves it as it is for
    // the next run, with what it had found (and downloaded) so far.
    if (replace != Replace::whenOutdated) throw;
    run.outcome.status = Status::deferred;
    run.outcome.versionAfter = run.outcome.versionBefore;
    run.outcome.notes.push_back(deferredSentence(run.outcome));
  }
  return std::move(run.outcome);
}

Outcome check(const std::string& into, const KnownCallback& known) {
  Outcome outcome;
  outcome.onlyChecked = true;
  outcome.arch = platform::chip();
  outcome.bundle = into + "/" + settings().appName;
  outcome.versionBefore = installedVersion(outcome.bundle);
  if (known) known(outcome);
  outcome.release = latestRelease(outcome.arch);
  outcome.versionAfter = outcome.offered();
  outcome.status = standingOf(outcome.versionBefore, outcome.offered());
  // A run would install nothing: the copy stays as it is.
  if (outcome.status != Status::current && holdKeepsFrom(settings().holdAt, outcome.offered())) {
    outcome.status = Status::held;
    outcome.versionAfter = outcome.versionBefore;
  }
  return outcome;
}

}  // namespace lumafen
