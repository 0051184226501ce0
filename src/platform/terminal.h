#pragma once
// The standard streams: whether one reaches a person at a terminal, what it can
// show, and keeping a closed one's number taken. Safe from any thread.

namespace lumafen::platform {

/// Whether standard error is a terminal (so that a line may be redrawn in place).
bool standardErrorIsTerminal();

/// Whether standard error is a terminal that takes control sequences: one whose
/// TERM is set and is not "dumb".
bool standardErrorCanRedraw();

/// Whether the locale of the environment (LC_ALL, else LC_CTYPE, else LANG)
/// writes characters as UTF-8.
bool localeIsUtf8();

/// Puts /dev/null in place of each standard stream (input, output, error) that is
/// closed, so that no file the process opens later takes its number and receives
/// what was meant for the stream. Gives whether standard output was open. Call
/// before anything opens a file.
bool fillClosedStandardStreams();

}  // namespace lumafen::platform
