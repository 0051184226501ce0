#pragma once
// The headless run: one install, one result line.

#include <cstddef>
#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include "core/escape.h"
#include "core/text.h"
#include "install/outcome.h"

namespace lumafen {

/// A version as one field of a line: `escapeWord`, and "-" for an empty version
/// (so that no field is empty), a version that is "-" itself written "\x2D" (and
/// one that is "\x2D" as "\x5Cx2D").
std::string versionField(const std::string& version);

/// "ok " + the version now at the destination + " " + arch + " " + bundle
/// path, with a line feed; the version a field (`versionField`) and the path
/// with its controls escaped.
std::string successLine(const Outcome& outcome);
/// "failed: " + the error's text (control characters escaped), with a line feed.
std::string failureLine(std::exception_ptr error);

/// The line of a check that found `outcome`, and its exit status: "current VERSION
/// ARCH PATH" (0) when the installed copy is current; "newer_installed
/// INSTALLED VERSION ARCH PATH" (0) when the store's release is older;
/// "update_available INSTALLED VERSION ARCH PATH" (2) when it has another;
/// "not_installed VERSION ARCH PATH" (2) when there is none; "held HELD ARCH PATH"
/// (0) when a hold at HELD keeps the destination from the store's release. The
/// versions are fields as in `successLine`.
std::pair<std::string, int> checkLine(const Outcome& outcome);

/// The sentence of the result line of a run stopped by a signal (after "failed: ").
inline constexpr const char* kStoppedSentence =
    textMark("The install was stopped before it finished; nothing was changed.");

/// "lumafen-setup: " + `text` (control characters escaped) and a line feed, on
/// standard error: the installer's notes, never part of the result line.
void note(const std::string& text);

/// Writes the notes on the arguments that the run leaves unused (both modes).
void noteIgnoredArguments();

/// The sentence for standard error when the result line could not be written
/// (`reason`, e.g. "it is closed"): says so and whether the app was installed
/// (after a check, what the check found); `done` is null after a failed run,
/// whose `failure` text it then carries.
std::string unwrittenResultSentence(const std::string& reason, const Outcome* done, std::exception_ptr failure);

/// The exit status of an unattended run that left an open app for the next run
/// (sysexits' EX_TEMPFAIL), which the scheduled-run service counts as success.
inline constexpr int kDeferredExit = 75;

/// Installs into the folder the command line names (or the default), writes the
/// result line to standard output and gives the exit status: 0 or 1, or
/// `kDeferredExit` when the update was deferred. With
/// "--check", only asks: the check's line and status (0, 2, or 1 on failure).
/// When the line cannot be written, says so on standard error and gives 1. An
/// install (not a check) then leaves its record where the command line asks
/// (`keepRecord`).
int runHeadless();

/// For a signal during a headless run, on the signal watcher's thread: unless the
/// run has already put the new app in place or begun to write its result line,
/// stops the helpers, removes what the run made and writes the stopped line; the
/// caller then ends the process. If the run got there first, never returns: the
/// run finishes and ends the process itself.
void stopHeadlessRun();

}  // namespace lumafen
