#pragma once
// A run's entry in the system's journal, as fields. Plain rendering, no I/O.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/run_record.h"

namespace lumafen {

/// The fixed MESSAGE_ID of one outcome and the PRIORITY its entry has (syslog's
/// levels: 3 error, 5 notice, 6 informational). The catalog that ships with the
/// installer (lumafen-setup.catalog) explains each id.
struct JournalMessage {
  RunEnd outcome;
  std::string_view id;
  int priority;
};

/// One message per outcome, in the order of `kRunEnds`.
std::span<const JournalMessage> journalMessages();

/// The entry's fields ("NAME=value"): MESSAGE_ID, PRIORITY, SYSLOG_IDENTIFIER
/// (lumafen-setup), MESSAGE (the record's sentence), then LUMAFEN_OUTCOME,
/// LUMAFEN_STATUS (the JSON report's status word), LUMAFEN_PATH, LUMAFEN_ARCH, LUMAFEN_BYTES_DOWNLOADED, LUMAFEN_BYTES_REUSED,
/// LUMAFEN_DURATION_SEC, and, only when known, LUMAFEN_VERSION_BEFORE,
/// LUMAFEN_VERSION_AFTER, LUMAFEN_MODE, LUMAFEN_HELD_AT, LUMAFEN_FAILURE and
/// LUMAFEN_REASON (a failure's sentence and reason). Text from outside has its
/// control characters escaped as on the result line.
std::vector<std::string> journalFields(const RunRecord& record);

}  // namespace lumafen
