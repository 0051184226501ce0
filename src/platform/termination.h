#pragma once
// An orderly end on SIGINT, SIGTERM and SIGHUP, and no end at all on SIGPIPE.
//
// Clean-up after a signal cannot run inside a signal handler (removing a folder
// tree is not async-signal-safe), so the signals are blocked and a watcher thread
// waits for them instead. Tools started through the process service get the
// default signal state back.

#include <functional>

namespace lumafen::platform {

/// Blocks the three signals in the calling thread and in every thread it starts
/// afterwards, and starts the watcher: on the first of them, `cleanUp` runs on the
/// watcher's thread, then the process ends at once with status 128 + the signal.
/// Call it once, before any other thread starts.
void endOnTerminationSignals(std::function<void()> cleanUp);

/// From now on a write to a pipe or socket whose reader has gone fails with EPIPE
/// instead of ending the process, so the run can say what it could not write.
/// Tools started through the process service still get the default action.
void ignoreBrokenPipes();

}  // namespace lumafen::platform
