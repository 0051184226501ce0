#pragma once
// The whole install in one blocking operation.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/release.h"
#include "core/step.h"

namespace lumafen {

/// What a successful install gives back.
struct Installed {
  Installed(Release release, std::string bundle, std::vector<std::string> notes = {})
      : release(std::move(release)), bundle(std::move(bundle)), notes(std::move(notes)) {}

  /// The release as the store announced it.
  Release release;
  /// The installed bundle: the destination folder, a slash, and the app's name.
  std::string bundle;
  /// What went wrong without failing the install (an earlier copy that could
  /// not be removed, a desktop entry that could not be written), a sentence each.
  std::vector<std::string> notes;
  /// The version of the copy that was at `bundle` before the run; absent when
  /// there was none.
  std::optional<std::string> previous;
  /// Whether the run put a new copy in place (false when it found the store's
  /// version already there and left it).
  bool changed = true;
  /// The length of the archive the run downloaded; 0 when it downloaded none.
  std::uint64_t bytesDownloaded = 0;
};

/// Whether an install replaces a copy that already has the store's version.
enum class Replace {
  /// Always: a damaged copy of the current version is repaired too.
  always,
  /// Only when the copy's Info.plist names another version, or there is no copy.
  /// Trusts that version: a damaged copy of it is left as it is.
  whenOutdated,
};

/// Asks the store for the current release, downloads and verifies its archive in a
/// private workspace in the temporary folder, unpacks it and puts the app into
/// `into` (created if missing) in place of any earlier copy, then clears the
/// quarantine mark and writes the app's desktop entry. A destination this user
/// cannot write into fails before the download, one without room for the archive
/// as soon as its length is announced. Reports asking, downloading (0, then each fraction), checking
/// and installing through `step` — the fractions from the transfer's thread.
/// Blocks the caller's thread; raises at the first failure. The workspace is
/// removed on every exit.
/// `placed`, when given, is called on the caller's thread the moment the new app is
/// in place: from then on the run has changed the destination, whatever follows.
/// With `Replace::whenOutdated`, a copy that already has the store's version ends
/// the run right after the store's answer: nothing downloaded, nothing touched.
Installed install(const std::string& into, const StepCallback& step, const std::function<void()>& placed = {},
                  Replace replace = Replace::always);

}  // namespace lumafen
