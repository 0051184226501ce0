/*
 * Turns the record of a finished run into the "NAME=value" fields of one journal entry. The
 * outcome picks a row of a constant table that gives the message ID and the syslog priority, from
 * 3 for an error to 6 for information. Eleven fields are present in every entry; the rest follow
 * only when the record has them or the run failed. Nothing is sent from here.
 */
#include "app/journal_entry.h"

#include <cstdio>

#include "core/escape.h"

namespace lumafen {

namespace {

// Made once with systemd-id128 new; never change one: searches and the catalog
// rely on them.
constexpr JournalMessage kMessages[] = {
    {RunEnd::installed, "531572a44d9a4e188a8cf346afd335f7", 5},
    {RunEnd::current, "023f4b23b7da46a3b7b84c892b865a9f", 6},
    {RunEnd::held, "9a202327e0484d8e847230f404ba007e", 6},
    {RunEnd::deferred, "991d11ee6d474fbba81e320766c2ba6d", 5},
    {RunEnd::failed, "1a952c4524f04697a4d270b76fa41a96", 3},
    {RunEnd::rolledBack, "d5de3357ce144bac82a913d3d2dea75f", 5},
};

const JournalMessage& messageOf(RunEnd outcome) {
  for (const JournalMessage& message : kMessages)
    if (message.outcome == outcome) return message;
  // An outcome without a row is reported as failed. The index counts on that row staying fifth in
  // the table.
  return kMessages[4];
}

}  // namespace

std::span<const JournalMessage> journalMessages() { return kMessages; }

std::vector<std::string> journalFields(const RunRecord& record) {
  const JournalMessage& message = messageOf(record.outcome);
  char duration[32];
  // Three decimals, so 12.34567 seconds become "12.346".
  std::snprintf(duration, sizeof duration, "%.3f", record.durationSeconds);
  std::vector<std::string> fields{
      "MESSAGE_ID=" + std::string(message.id),
      "PRIORITY=" + std::to_string(message.priority),
      "SYSLOG_IDENTIFIER=lumafen-setup",
      "MESSAGE=" + escapeControls(record.message, kReasonShown),
      "LUMAFEN_OUTCOME=" + std::string(runEndWord(record.outcome)),
      "LUMAFEN_STATUS=" + record.status,
      "LUMAFEN_PATH=" + escapeControls(record.path, kPathShown),
      "LUMAFEN_ARCH=" + record.arch,
      "LUMAFEN_BYTES_DOWNLOADED=" + std::to_string(record.bytesDownloaded),
      "LUMAFEN_BYTES_REUSED=" + std::to_string(record.bytesReused),
      std::string("LUMAFEN_DURATION_SEC=") + duration,
  };
  // Leaves the field out when there is no value, but a value that is an empty string still gives
  // "NAME=".
  auto add = [&fields](const char* name, const std::optional<std::string>& value, std::size_t limit) {
    if (value) fields.push_back(std::string(name) + "=" + escapeControls(*value, limit));
  };
  add("LUMAFEN_VERSION_BEFORE", record.versionBefore, kVersionShown);
  add("LUMAFEN_VERSION_AFTER", record.versionAfter, kVersionShown);
  add("LUMAFEN_MODE", record.mode, kVersionShown);
  add("LUMAFEN_HELD_AT", record.heldAt, kVersionShown);
  if (record.outcome == RunEnd::failed) {
    add("LUMAFEN_FAILURE", record.message, kReasonShown);
    // `reason` is a plain string and would always count as a value in `add`, so emptiness is
    // tested here.
    if (!record.reason.empty()) add("LUMAFEN_REASON", record.reason, kReasonShown);
  }
  return fields;
}

}  // namespace lumafen
