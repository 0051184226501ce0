#pragma once
// The headless run: one install, one result line.

#include <exception>
#include <string>

#include "install/install.h"

namespace lumafen {

/// "ok " + version + " " + processor + " " + bundle path, with a line feed.
std::string successLine(const Installed& installed, const std::string& processor);
/// "failed: " + the error's text, with a line feed.
std::string failureLine(std::exception_ptr error);

/// Installs into the folder the command line names (or the default), writes the
/// result line to standard output and gives the exit status: 0 or 1.
int runHeadless();

}  // namespace lumafen
