#pragma once
// The one QApplication of a window test program, made on first use. Without a
// platform chosen in the environment it runs offscreen.

#include <QAccessible>
#include <QApplication>

namespace lumafen::test {

/// The process's application object; lives until the process ends.
QApplication& testApplication();

/// Runs the application's event loop until something ends it, and gives the loop's
/// exit code; after `guardMs` a stuck loop is ended with kLoopGuardExit instead, so
/// a fault fails the test rather than hanging it.
inline constexpr int kLoopGuardExit = 77;
int runEventLoop(int guardMs = 60000);

/// Runs every task posted so far, and the tasks they post in turn.
void runPostedTasks();

/// Switches the toolkit's accessibility on, as the arrival of a screen reader does,
/// and hands every accessibility event to `handler` (nullptr: to nobody).
void listenToAccessibility(QAccessible::UpdateHandler handler);

}  // namespace lumafen::test
