#include "app/run_records.h"

#include <exception>

#include "app/command_line.h"
#include "app/journal_entry.h"
#include "app/metrics_text.h"
#include "core/describe.h"
#include "platform/files.h"
#include "platform/journal.h"

namespace lumafen {

namespace {

/// The most of an earlier metrics file read for its last success; the file
/// itself is a few KiB.
constexpr std::size_t kEarlierMetricsRead = 64 * 1024;

}  // namespace

RunRecord recordOf(const RunReport& report, const std::string& reason, double finishedAt, double durationSeconds) {
  RunRecord record;
  record.outcome = report.status == "failed" ? Outcome::failed : report.changed ? Outcome::installed : Outcome::current;
  record.versionBefore = report.versionBefore;
  record.versionAfter = report.versionAfter;
  record.arch = report.arch;
  record.path = report.path;
  record.bytesDownloaded = report.bytesDownloaded;
  if (report.bytesDownloaded > 0) record.mode = "full";
  record.message = report.message;
  record.reason = reason;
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
      const auto earlier = platform::fileContent(*file, kEarlierMetricsRead);
      platform::writeFileAtomically(*file, metricsText(record, earlier ? lastSuccessIn(*earlier) : std::nullopt));
    } catch (const std::exception& error) {
      notes.push_back(describe(error));
    }
  }
  return notes;
}

}  // namespace lumafen
