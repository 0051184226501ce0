#pragma once
// Whether a standard stream reaches a person at a terminal, and what it can show.
// Plain queries, safe from any thread.

namespace lumafen::platform {

/// Whether standard error is a terminal (so that a line may be redrawn in place).
bool standardErrorIsTerminal();

/// Whether standard error is a terminal that takes control sequences: one whose
/// TERM is set and is not "dumb".
bool standardErrorCanRedraw();

/// Whether the locale of the environment (LC_ALL, else LC_CTYPE, else LANG)
/// writes characters as UTF-8.
bool localeIsUtf8();

}  // namespace lumafen::platform
