#pragma once
// The headless run: one install, one result line.

#include <exception>
#include <string>

#include "install/install.h"

namespace lumafen {

/// `text` with every control character (C0, DEL, C1) written as an escape: "\n",
/// "\r", "\t", else "\xHH" per byte. Everything else, invalid UTF-8 included,
/// stays as it is. Text from outside goes through this before it reaches the
/// result line, so that line stays one line whatever a store or a path holds.
std::string escapeControls(const std::string& text);

/// "ok " + version + " " + processor + " " + bundle path, with a line feed; the
/// version and the path with their control characters escaped.
std::string successLine(const Installed& installed, const std::string& processor);
/// "failed: " + the error's text (control characters escaped), with a line feed.
std::string failureLine(std::exception_ptr error);

/// The note that goes to standard error beside a failure line: the `reason` of a
/// `Failure` (why the store could not be reached, which proxy answered), control
/// characters escaped, with a line feed; empty when the error carries none.
std::string failureNote(std::exception_ptr error);

/// Installs into the folder the command line names (or the default), writes the
/// result line to standard output and gives the exit status: 0 or 1.
int runHeadless();

}  // namespace lumafen
