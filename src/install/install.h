#pragma once
// The whole install in one blocking operation, and the check that only asks.

#include <functional>
#include <string>

#include "core/step.h"
#include "install/outcome.h"

namespace lumafen {

/// Whether an install replaces a copy that already has the store's version.
enum class Replace {
  /// Always: a damaged copy of the current version is repaired too.
  always,
  /// Only when the copy is not current (`isCurrent`), and never by an older
  /// release: such a copy ends the run right after the store's answer, nothing
  /// downloaded or touched. Trusts the copy's version: a damaged copy of it is left.
  whenOutdated,
};

/// Told, on the caller's thread, what the run has found so far (the processor, the
/// bundle, the copy's version, the store's answer), so that the report of a run
/// that fails or is stopped later can be rendered without reading anything.
using KnownCallback = std::function<void(const Outcome&)>;

/// Asks the store for the current release, downloads and verifies its archive in a
/// private workspace in the temporary folder, unpacks it and puts the app into
/// `into` (created if missing) in place of any earlier copy, then clears the
/// quarantine mark and writes the app's desktop entry. A destination this user
/// cannot write into fails before the download, one without room for the archive
/// as soon as its length is announced. With trusted keys, a release older than the
/// installed copy is refused before the download unless the settings allow a
/// downgrade. Reports asking, downloading (0, then each fraction), checking and
/// installing through `step` — the fractions from the transfer's thread.
/// Blocks the caller's thread; raises at the first failure. The workspace is
/// removed on every exit.
/// With a hold (`Settings::holdAt`) at another version than the store's, the run
/// ends right after the store's answer with the copy kept (`Status::held`), or
/// raises when no copy is there. With `Replace::whenOutdated`, an app found open
/// at the destination ends the run as `Status::deferred` instead of failing it.
/// `placed`, when given, is called on the caller's thread just before the new app
/// is put in place, under the destination's turn: from then on the run finishes
/// and reports what it did, whatever follows.
Outcome install(const std::string& into, const StepCallback& step, const std::function<void()>& placed = {},
                Replace replace = Replace::always, const KnownCallback& known = {});

/// Asks the store for the current release and reads the version of the copy in
/// `into`: an outcome of `standingOf`, or `Status::held` when a hold keeps a copy
/// that is not current (or keeps the destination empty) from the store's release. Blocks; raises the store's errors. Nothing
/// is downloaded or written.
Outcome check(const std::string& into, const KnownCallback& known = {});

}  // namespace lumafen
