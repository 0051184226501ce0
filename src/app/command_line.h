#pragma once
// What the command line asks for. Plain decisions, no I/O.

#include <string>
#include <vector>

namespace lumafen {

/// What the command line asks of the program instead of an install.
enum class Query { none, help, version };

/// The first of "--help", "-h" (help) and "--version" among the arguments after the
/// program's path, wherever it stands, even after "--dest"; else `none`. Looked at
/// before the mode, so a request for help or the version never installs anything.
Query queryFrom(const std::vector<std::string>& arguments);

/// Whether any argument, the first included, is exactly "--headless".
bool isHeadless(const std::vector<std::string>& arguments);

/// Whether any argument after the program's path is exactly "--progress".
bool wantsProgress(const std::vector<std::string>& arguments);

/// The headless run's destination folder: the element after the first "--dest",
/// whatever it says, made absolute against `workingFolder` when relative and put in
/// lexically normal form; else `fallback` (also when "--dest" is the last element).
std::string destinationFrom(const std::vector<std::string>& arguments, const std::string& fallback,
                            const std::string& workingFolder);

}  // namespace lumafen
