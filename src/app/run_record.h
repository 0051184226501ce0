#pragma once
// What one headless run ended with, for the records it leaves beside its result
// line: the journal entry and the metrics file. Filled once when the run ends;
// rendering it needs no I/O.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lumafen {

/// How a run ended, as the journal and the metrics name it.
enum class RunEnd {
  installed,   ///< a new copy was put in place
  current,     ///< the copy there already had the store's version; nothing changed
  held,        ///< a hold kept the installed version; nothing changed
  deferred,    ///< an unattended run found the app open and left it for the next run
  failed,      ///< the run failed; the destination is as it was
  rolledBack,  ///< the earlier copy was put back
};

/// Every outcome, in the order above.
inline constexpr RunEnd kRunEnds[] = {RunEnd::installed, RunEnd::current,  RunEnd::held,
                                        RunEnd::deferred,  RunEnd::failed, RunEnd::rolledBack};

/// The outcome's word: "installed", "current", "held", "deferred", "failed" or
/// "rolled_back".
std::string_view runEndWord(RunEnd outcome);

/// Whether the run left the machine as its administrator wants it: every outcome
/// but a failure and a deferral (the app is then not yet what the store offers).
bool succeeded(RunEnd outcome);

struct RunRecord {
  RunEnd outcome = RunEnd::failed;
  /// The word of the JSON report's "status" ("updated", "newer_installed", …).
  std::string status;
  /// The installed copy's version before and after the run; absent when there was
  /// none or it is unknown.
  std::optional<std::string> versionBefore;
  std::optional<std::string> versionAfter;
  /// The processor name the run asked the store for.
  std::string arch;
  /// The app's place: the destination folder, a slash, the app's name.
  std::string path;
  std::uint64_t bytesDownloaded = 0;
  /// Bytes of the new copy taken from the installed one instead of downloaded.
  std::uint64_t bytesReused = 0;
  /// "full" or "delta": how the copy put in place was fetched (the whole archive,
  /// or only the entries that changed); absent when the run put none in place.
  std::optional<std::string> mode;
  /// The outcome in one sentence; for a failure, the failure's own sentence.
  std::string message;
  /// For a failure, what lay beneath its sentence; else empty.
  std::string reason;
  /// The version a hold keeps; absent when no hold is set.
  std::optional<std::string> heldAt;
  /// When the run ended, in seconds since the epoch, and how long it took.
  double finishedAt = 0;
  double durationSeconds = 0;
};

}  // namespace lumafen
