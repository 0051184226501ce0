#pragma once
// Facts about the running machine.

#include <optional>
#include <string>
#include <string_view>

namespace lumafen::platform {

/// The processor's machine name as the kernel reports it ("x86_64", "aarch64", …),
/// or nothing when the query fails.
std::optional<std::string> machineName();

/// The running machine's processor family as the store names it: "arm64" or
/// "x64" (a failed query included). Asked of the machine once, on the first
/// call; every later call gives that answer.
std::string chip();

/// A fresh random version-4 UUID in its 36-character upper-case text form
/// (8-4-4-4-12). Raises `PlatformError` when the system's random source fails.
std::string randomUuid();

/// Whether `text` has exactly the form `randomUuid` gives: 36 characters, upper-case
/// hexadecimal digits in groups of 8-4-4-4-12 joined by hyphens.
bool isUuidText(std::string_view text);

}  // namespace lumafen::platform
