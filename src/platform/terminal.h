#pragma once
// Whether a standard stream reaches a person at a terminal. A plain query, safe
// from any thread.

namespace lumafen::platform {

/// Whether standard error is a terminal (so that a line may be redrawn in place).
bool standardErrorIsTerminal();

}  // namespace lumafen::platform
