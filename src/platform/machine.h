#pragma once
// Facts about the running machine.

#include <optional>
#include <string>

namespace lumafen::platform {

/// The processor's machine name as the kernel reports it ("x86_64", "aarch64", …),
/// or nothing when the query fails.
std::optional<std::string> machineName();

/// The running machine's processor family as the store names it: "arm64" or
/// "x64" (a failed query included). Asked anew on every call.
std::string chip();

/// A fresh random version-4 UUID in its 36-character upper-case text form
/// (8-4-4-4-12). Raises `PlatformError` when the system's random source fails.
std::string randomUuid();

}  // namespace lumafen::platform
