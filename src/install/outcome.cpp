/*
 * Classifies an installed version against the store's and turns an `Outcome` into the words and
 * sentences shown for it. `standingOf` decides from the two version strings alone; the sentence
 * functions read a finished `Outcome` and leave it unchanged.
 */
#include "install/outcome.h"

#include "core/text.h"
#include "core/version_order.h"

namespace lumafen {

std::string_view statusWord(Status status) {
  switch (status) {
    case Status::updated: return "updated";
    case Status::current: return "current";
    case Status::newerInstalled: return "newer_installed";
    case Status::updateAvailable: return "update_available";
    case Status::notInstalled: return "not_installed";
    case Status::held: return "held";
    case Status::deferred: return "deferred";
    case Status::failed: break;
  }
  // Reached by `failed` and by a value outside the enumerators, so a word comes back either way.
  return "failed";
}

Status standingOf(const std::optional<std::string>& installed, const std::string& offered) {
  if (!installed) return Status::notInstalled;
  if (!installed->empty() && *installed == offered) return Status::current;
  // With 1.9 installed and 1.8 offered, the copy is newer. Versions that differ in spelling but
  // not in order fall through to `updateAvailable`.
  if (compareVersions(offered, *installed) == VersionOrder::older) return Status::newerInstalled;
  return Status::updateAvailable;
}

const std::string& Outcome::offered() const {
  // Static, so the returned reference outlives the call; otherwise it points into this outcome's
  // `release` and lasts no longer.
  static const std::string kNone;
  return release ? release->version : kNone;
}

std::string newerInstalledSentence(const Outcome& outcome) {
  return fill(text("Lumafen %s at %s is newer than the store's release %s; nothing was changed."),
              {outcome.versionBefore.value_or(""), outcome.bundle, outcome.offered()});
}

// Presence decides the wording: a copy with an empty version still counts as kept.
std::string heldSentence(const Outcome& outcome, const std::string& heldAt) {
  // TRANSLATORS: the version held at, the app's place, then the store's version.
  return outcome.versionBefore
             ? fill(text("Lumafen is held at %s: the copy at %s was kept and the store's %s was not installed."),
                    {heldAt, outcome.bundle, outcome.offered()})
             : fill(text("Lumafen is held at %s: nothing is installed at %s, and the store's %s was not installed."),
                    {heldAt, outcome.bundle, outcome.offered()});
}

std::string deferredSentence(const Outcome& outcome) {
  return fill(text("Lumafen at %s is open: the update to %s waits for the next run."),
              {outcome.bundle, outcome.offered()});
}

// Works on its own copy; fields not set here, such as `bytesDownloaded` and `notes`, carry over.
Outcome failedOutcome(Outcome known, std::string sentence) {
  known.status = Status::failed;
  known.changed = false;
  known.versionAfter = known.versionBefore;
  known.failure = std::move(sentence);
  return known;
}

}  // namespace lumafen
