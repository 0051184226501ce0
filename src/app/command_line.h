#pragma once
// What the command line asks for. Plain decisions, no I/O.

#include <string>
#include <vector>

namespace lumafen {

/// Whether any argument, the first included, is exactly "--headless".
bool isHeadless(const std::vector<std::string>& arguments);

/// The headless run's destination folder: the element after the first "--dest",
/// whatever it says, made absolute against `workingFolder` when relative and put in
/// lexically normal form; else `fallback` (also when "--dest" is the last element).
std::string destinationFrom(const std::vector<std::string>& arguments, const std::string& fallback,
                            const std::string& workingFolder);

}  // namespace lumafen
