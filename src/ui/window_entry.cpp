// The window module's entry, loaded by the installer for the window mode.

#include <QApplication>
#include <QTimer>
#include <cstdio>
#include <cstdlib>

#include "platform/leftovers.h"
#include "ui/app_delegate.h"
#include "ui/display_check.h"

extern "C" __attribute__((visibility("default"))) int lumafen_run_window(int argc, char** argv) {
  if (!lumafen::ui::hasDisplay(argc, argv)) {
    std::fprintf(stderr, "%s\n", lumafen::ui::kNoDisplayMessage);
    return 1;
  }
  // Both live until the process ends; the toolkit keeps a reference to the count.
  static int applicationArgc = argc;
  auto* application = new QApplication(applicationArgc, argv);
  auto* delegate = new lumafen::ui::AppDelegate;
  QTimer::singleShot(0, delegate, &lumafen::ui::AppDelegate::applicationDidFinishLaunching);
  const int status = application->exec();
  // Ended while the install may still run on its own thread: it is not awaited, but
  // its tools are stopped and its folders removed, as on an end by a signal. Then
  // the process ends here rather than unwinding, so that no destructor waits for
  // that thread or pulls the settings from under it.
  lumafen::platform::endRunEarly();
  std::fflush(nullptr);
  std::_Exit(status);
}
