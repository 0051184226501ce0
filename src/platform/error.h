#pragma once
// The one place where the system's error codes become words and a `PlatformError`.
// Safe to call from any thread.

#include <string>
#include <system_error>

#include "core/failure.h"

namespace lumafen::platform {

/// The system's sentence for the errno value `error` ("Permission denied").
std::string systemReason(int error);

/// `action` with the path in place of its "%s", then ": " and the reason, e.g.
/// text("Couldn't create the folder %s") gives "Couldn't create the folder /x:
/// Permission denied"; with an empty `path`, `action` as it is (and no "%s" in it).
PlatformError fileError(const std::string& action, const std::string& path, int error);
PlatformError fileError(const std::string& action, const std::string& path, std::error_code error);

}  // namespace lumafen::platform
