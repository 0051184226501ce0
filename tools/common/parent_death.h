#pragma once
// Tying a helper's life to the installer that started it, so that a helper of an
// installer killed by SIGKILL ends too instead of writing on for nobody.
//
// What this relies on: the kernel sends the signal when the *thread* that spawned
// the helper ends, not when its process does. The installer spawns each helper
// from the thread that then waits for it (waitpid) and keeps that thread until the
// helper has ended, so that thread ends early only when the installer dies. A
// caller that spawned a helper from a thread that then went away would see the
// helper killed at once.

namespace helper {

/// Names the process id the helper must have as its parent; set by the caller
/// that starts it; 1 when that caller is the first process of its PID namespace.
/// Without it, adoption by init (pid 1) is taken as the sign that the parent has gone.
inline constexpr const char* kParentVariable = "LUMAFEN_HELPER_PARENT";

/// Asks for SIGKILL when the thread that started this process ends, then checks
/// that the parent had not already gone before the request took hold (it may die
/// while this program is still being loaded). When it had, prints "NAME: ..." on
/// standard error and returns false; the caller then ends with status 1.
/// Call first thing in main(), on the main thread, which lives as long as the
/// process does.
bool endWithParent(const char* name);

}  // namespace helper
