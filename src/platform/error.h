#pragma once
// The one place where the system's error codes become a `PlatformError`.

#include <string>
#include <system_error>

#include "core/failure.h"

namespace lumafen::platform {

/// "<action> <path>: <reason>", e.g. "Couldn't create the folder /x: Permission denied".
PlatformError fileError(const std::string& action, const std::string& path, int error);
PlatformError fileError(const std::string& action, const std::string& path, std::error_code error);

}  // namespace lumafen::platform
