#pragma once
// The system's journal (systemd-journald): whether standard error already goes
// there, and one structured entry sent to it. Safe from any thread.

#include <string>
#include <vector>

namespace lumafen::platform {

/// Whether descriptor 2 is the stream the service manager connected to the
/// journal: $JOURNAL_STREAM ("DEVICE:INODE" in decimal, as the manager sets it)
/// names the very file that descriptor 2 is. False when the variable is absent or
/// malformed, or names another file (a service's child whose standard error was
/// sent elsewhere keeps the variable).
bool standardErrorIsJournal();

/// Sends one entry made of `fields` ("NAME=value" each; a value may hold any
/// bytes, line feeds included) to the journal through libsystemd. Raises
/// `PlatformError` with the system's words when the journal cannot take it (no
/// journal runs here, or it refused the entry).
void sendToJournal(const std::vector<std::string>& fields);

}  // namespace lumafen::platform
