#pragma once
// Running the installer's external tools.

#include <string>
#include <vector>

namespace lumafen {

/// Starts the tool at `path` with `arguments` (no shell; it inherits environment,
/// working folder and standard streams) and waits for its end. Returns when it
/// ended with status 0. Raises `PlatformError` when it cannot be started, and the
/// `Failure` "NAME failed (N)." (NAME the path's file name) for any other status,
/// with the last line the tool wrote to standard error as its reason (without a
/// leading "NAME: "); the tool's other lines go on to standard error unchanged.
void run(const std::string& path, const std::vector<std::string>& arguments);

/// `platform::helperPath(name)` when a runnable program is there; else raises the `Failure`
/// "The installer's helper NAME is missing from FOLDER. Reinstall Lumafen Setup."
std::string requireHelper(const std::string& name);

}  // namespace lumafen
