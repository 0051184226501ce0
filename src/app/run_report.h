#pragma once
// A headless run's outcome as one JSON object, for programs that drive the
// installer (configuration tools, timers, scripts).

#include <cstdint>
#include <exception>
#include <optional>
#include <string>

#include "install/install.h"
#include "install/install_status.h"

namespace lumafen {

struct RunReport {
  /// "updated", "current", "update_available", "not_installed" or "failed".
  std::string status;
  /// Whether the run put a new copy of the app in place.
  bool changed = false;
  /// The installed copy's version before the run; absent when there was none.
  std::optional<std::string> versionBefore;
  /// The version at the destination after the run (a check: the store's version,
  /// the one a run would install); absent when there is none or it is unknown.
  std::optional<std::string> versionAfter;
  std::string arch;
  /// The app's place: the destination folder, a slash, the app's name.
  std::string path;
  /// The SHA-256 the store gave for its archive; absent when the store's answer
  /// was not had.
  std::optional<std::string> sha256;
  std::uint64_t bytesDownloaded = 0;
  /// A sentence on the outcome; for a failure, the failure's own text.
  std::string message;
};

/// The report of an install that ended well (replaced, or found current).
RunReport reportOf(const Installed& installed, const std::string& processor);
/// The report of a check.
RunReport reportOf(const InstallStatus& status, const std::string& processor);
/// The report of a run that failed with `message` for the app at `bundle`, after
/// `bytesDownloaded` bytes of the archive: the destination is as it was, so the
/// versions before and after are both the copy's there, read now.
RunReport failureReport(const std::string& message, const std::string& bundle, const std::string& processor,
                        std::uint64_t bytesDownloaded);

/// The report as one line of JSON (absent values as null), with a line feed.
/// Text that is not UTF-8 has its invalid bytes replaced by U+FFFD.
std::string jsonLine(const RunReport& report);

}  // namespace lumafen
