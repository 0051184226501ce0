#pragma once
// A run's result as one value: what an install or a check found and did, from which
// the result line, the JSON report and the window's text are all rendered.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/release.h"

namespace lumafen {

/// Where a run ended. A check ends in `current`, `newerInstalled`,
/// `updateAvailable`, `notInstalled` or `held`; an install in `updated`, `current`
/// (with --if-needed: found current and left), `newerInstalled` (with --if-needed:
/// the store's release is older, left), `held` (a hold keeps the copy: nothing
/// downloaded), `deferred` (with --if-needed: the app is open, so the update waits
/// for the next run) or `failed`.
enum class Status { updated, current, newerInstalled, updateAvailable, notInstalled, held, deferred, failed };

/// The word that scripts read for `status` ("updated", "current",
/// "newer_installed", "update_available", "not_installed", "held", "deferred",
/// "failed"): the one
/// place these words are written. Never translated.
std::string_view statusWord(Status status);

/// How the installed copy stands to the store's release: `notInstalled` without a
/// copy; `current` when its version is the store's letter for letter and names
/// something (a copy whose Info.plist names no version is never current);
/// `newerInstalled` when the store's version orders before the copy's
/// (`compareVersions`); else `updateAvailable`. The one decision --check and
/// --if-needed share.
Status standingOf(const std::optional<std::string>& installed, const std::string& offered);

/// Whether a copy of `installed` needs no install of `offered`.
inline bool isCurrent(const std::optional<std::string>& installed, const std::string& offered) {
  return standingOf(installed, offered) == Status::current;
}

struct Outcome {
  Outcome() = default;
  /// An install that put `release` in place at `bundle`.
  Outcome(Release release, std::string bundle, std::vector<std::string> notes = {})
      : status(Status::updated), bundle(std::move(bundle)), versionAfter(release.version),
        release(std::move(release)), changed(true), notes(std::move(notes)) {}

  Status status = Status::failed;
  /// The processor family the store was asked for ("x64", "arm64").
  std::string arch;
  /// Where the app is or would be: the destination folder, a slash, the app's name.
  std::string bundle;
  /// The copy's version before the run: absent when there was none, "" when its
  /// Info.plist names none (or cannot be read).
  std::optional<std::string> versionBefore;
  /// The version at the destination after the run (a check: the store's, the one
  /// a run would install); absent when there is none or it is unknown.
  std::optional<std::string> versionAfter;
  /// The store's answer; absent when it was not had.
  std::optional<Release> release;
  /// Whether the run put a new copy in place.
  bool changed = false;
  /// Every byte downloaded (so far, for a failed run): the archive, or the
  /// manifest and the ranges an update fetched, and the archive after a fallback.
  std::uint64_t bytesDownloaded = 0;
  /// Whether the new copy was built from the installed one and the changed entries
  /// alone (an update by delta) rather than from the whole archive.
  bool delta = false;
  /// The bytes of the installed copy's files that update reused.
  std::uint64_t bytesReused = 0;
  /// Why an update that could have reused the installed copy downloaded the whole
  /// archive; empty when it did not.
  std::string fallback;
  /// What went wrong without failing the run, a sentence each.
  std::vector<std::string> notes;
  /// For a failed run, the failure's sentence.
  std::string failure;
  /// Whether the run only asked (a check): nothing was to be downloaded or changed.
  bool onlyChecked = false;

  /// The store's version; "" when the answer was not had or names none.
  const std::string& offered() const;
};

/// The sentence for a copy left because it is newer than the store's release.
std::string newerInstalledSentence(const Outcome& outcome);
/// The sentence for a copy that a hold at `heldAt` kept from the store's release.
std::string heldSentence(const Outcome& outcome, const std::string& heldAt);
/// The sentence for an update that waits because the app is open.
std::string deferredSentence(const Outcome& outcome);

/// The outcome `known` (what a run had found when it ended) turned into a failure
/// with `sentence`: the destination is as it was, so the version after is the one
/// before. Reads nothing.
Outcome failedOutcome(Outcome known, std::string sentence);

}  // namespace lumafen
