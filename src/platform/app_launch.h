#pragma once
// Opening an installed app, as a desktop would. Safe from any thread.

#include <string>

namespace lumafen::platform {

/// Starts `program` (an app bundle's executable) detached: a session of its own,
/// standard streams on /dev/null, not waited for. Returns once it has started;
/// raises `PlatformError` when it cannot be started.
void openApplication(const std::string& program);

}  // namespace lumafen::platform
