#pragma once
// Whether the copy at a destination is the store's current release, asked without
// downloading or changing anything.

#include <optional>
#include <string>

#include "core/release.h"

namespace lumafen {

struct InstallStatus {
  /// The store's current release for this machine.
  Release release;
  /// Where the app is or would be: the destination folder, a slash, the app's name.
  std::string bundle;
  /// The installed copy's version; absent when no app is installed there.
  std::optional<std::string> installed;

  /// Whether the installed copy's version is the store's, letter for letter.
  bool current() const { return installed && *installed == release.version; }
};

/// The version of the app bundle at `bundle`: the CFBundleShortVersionString of its
/// Info.plist, else its CFBundleVersion ("" when it names neither or cannot be
/// read); absent when no folder is there.
std::optional<std::string> installedVersion(const std::string& bundle);

/// Asks the store for the current release and reads the version of the copy in
/// `into`. Blocks; raises the store's errors. Nothing is downloaded or written.
InstallStatus installStatus(const std::string& into);

}  // namespace lumafen
