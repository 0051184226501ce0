#pragma once
// Opening an installed app bundle, as a desktop would. A bundle is a
// folder "<Name>.app" whose program lies in "Contents/MacOS/". Safe from any thread.

#include <string>

namespace lumafen::platform {

/// The program that opening `bundle` starts: "<bundle>/Contents/MacOS/" followed by
/// the CFBundleExecutable of "Contents/Info.plist" when that names a file, else by
/// the bundle's own name without ".app". Reads the file; never fails.
std::string applicationExecutable(const std::string& bundle);

/// Starts the app at `bundle` detached: a session of its own, standard streams on
/// /dev/null, not waited for. Returns once it has started; raises `PlatformError`
/// when it cannot be started.
void openApplication(const std::string& bundle);

/// The text of the bundle's "Contents/Info.plist" (at most 1 MiB of it); "" when
/// it cannot be read. Never fails.
std::string infoPlistText(const std::string& bundle);

/// The string value of `key` in the text of an XML property list, entities
/// decoded and surrounding blanks removed; "" when the key is missing or its value
/// is not a string. Tolerant: the first such key wins, wherever it sits.
std::string plistString(const std::string& plist, const std::string& key);

}  // namespace lumafen::platform
