#pragma once
// Where a headless run leaves its record besides the result line: the system's
// journal and a metrics file.

#include <string>
#include <vector>

#include "app/run_record.h"
#include "install/outcome.h"

namespace lumafen {

/// How a run that ended with `status` is recorded: a copy left current or newer
/// than the store's is `current`.
RunEnd runEndOf(Status status);

/// The record of an install's outcome (not a check's), the failure's `reason`
/// with it, for a run that took `durationSeconds` and ended at `finishedAt`
/// (seconds since the epoch). The hold is the settings'.
RunRecord recordOf(const Outcome& outcome, const std::string& reason, double finishedAt, double durationSeconds);

/// Sends `record` as one journal entry when the command line asks for it
/// ("--log=journal") or standard error is the journal already, and writes it to
/// the metrics file that "--metrics-file PATH" names, in one step (a file
/// beside it renamed over it), carrying over the last success's time from the
/// file there before. Neither changes the run's outcome: what could not be done
/// is one note (a sentence) each, returned for standard error.
std::vector<std::string> keepRecord(const RunRecord& record);

}  // namespace lumafen
