#pragma once
// A headless run's outcome as one JSON object, for programs that drive the
// installer (configuration tools, timers, scripts).

#include <string>

#include "install/outcome.h"

namespace lumafen {

/// The sentence on `outcome` that the report carries as its message; for a
/// failure, the failure's own text.
std::string outcomeMessage(const Outcome& outcome);

/// The outcome as one line of JSON, with a line feed: "status" (`statusWord`),
/// "changed", "version_before", "version_after" (null when absent), "arch",
/// "path", "sha256" (null without the store's answer and for a failure), "bytes_downloaded" and
/// "message". Every string is reported byte for byte (`jsonString`: a byte that is
/// not UTF-8 as "\udcXX"). Reads nothing.
std::string jsonLine(const Outcome& outcome);

}  // namespace lumafen
