#include "app/run_records.h"

#include <exception>

#include "app/command_line.h"
#include "app/journal_entry.h"
#include "app/metrics_text.h"
#include "app/run_report.h"
#include "core/settings.h"
#include "core/describe.h"
#include "platform/files.h"
#include "platform/journal.h"

namespace lumafen {

namespace {

/// The most of an earlier metrics file read for its last success; the file
/// itself is a few KiB.
constexpr std::size_t kEarlierMetricsRead = 64 * 1024;

}  // namespace

RunEnd runEndOf(Status status) {
  switch (status) {
    case Status::updated: return RunEnd::installed;
    case Status::held: return RunEnd::held;
    case Status::deferred: return RunEnd::deferred;
    case Status::failed: return RunEnd::failed;
    // A copy left because it is current, or newer than the store's, is as the
    // store would have it.
    default: return RunEnd::current;
  }
}

RunRecord recordOf(const Outcome& outcome, const std::string& reason, double finishedAt, double durationSeconds) {
  RunRecord record;
  record.outcome = runEndOf(outcome.status);
  record.status = std::string(statusWord(outcome.status));
  record.versionBefore = outcome.versionBefore;
  record.versionAfter = outcome.versionAfter;
  record.arch = outcome.arch;
  record.path = outcome.bundle;
  record.bytesDownloaded = outcome.bytesDownloaded;
  record.bytesReused = outcome.bytesReused;
  // As the JSON report says it: how the copy put in place was fetched.
  if (outcome.changed) record.mode = outcome.delta ? "delta" : "full";
  record.message = outcomeMessage(outcome);
  record.reason = reason;
  record.heldAt = settings().holdAt;
  record.finishedAt = finishedAt;
  record.durationSeconds = durationSeconds;
  return record;
}

std::vector<std::string> keepRecord(const RunRecord& record) {
  std::vector<std::string> notes;
  if (commandLine().logToJournal || platform::standardErrorIsJournal()) {
    try {
      platform::sendToJournal(journalFields(record));
    } catch (const std::exception& error) {
      notes.push_back(describe(error));
    }
  }
  if (const auto& file = commandLine().metricsFile) {
    try {
      const auto earlier = platform::readRegularFile(*file, kEarlierMetricsRead);
      platform::writeFileAtomically(*file, metricsText(record, earlier ? lastSuccessIn(*earlier) : std::nullopt));
    } catch (const std::exception& error) {
      notes.push_back(describe(error));
    }
  }
  return notes;
}

}  // namespace lumafen
