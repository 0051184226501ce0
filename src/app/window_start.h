#pragma once
// Starting the window mode, which lives in a module of its own so that a headless
// run never loads the window toolkit.

namespace lumafen {

/// The module's file name, found in the installer's library folder.
inline constexpr const char* kWindowModule = "liblumafen-window.so";
/// The entry point the module exports: runs the window's event loop, gives the
/// process's exit status.
inline constexpr const char* kWindowEntry = "lumafen_run_window";
using WindowEntry = int (*)(int argc, char** argv);

/// Loads the window module and runs it. Without the module, or when it cannot
/// start, says why on standard error in one line and gives 1.
int runWindow(int argc, char** argv);

}  // namespace lumafen
