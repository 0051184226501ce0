// The window module's entry, loaded by the installer for the window mode.

#include <QApplication>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "platform/leftovers.h"
#include "ui/app_delegate.h"
#include "ui/display_check.h"

namespace {

// What the toolkit says while it starts, held back: if it cannot start (its
// display is out of reach) it would print its own advice and abort, so that ends
// the run with the installer's one line instead. Otherwise it is passed on.
struct HeldMessage {
  QtMsgType type;
  std::string category;
  QString text;
};
std::mutex heldLock;
std::vector<HeldMessage> held;

void holdWhileStarting(QtMsgType type, const QMessageLogContext& context, const QString& text) {
  if (type == QtFatalMsg) {
    std::fprintf(stderr, "%s\n", lumafen::ui::unreachableDisplayMessage().c_str());
    std::fflush(nullptr);
    std::_Exit(1);  // nothing has been installed or started yet
  }
  const std::lock_guard lock(heldLock);
  held.push_back({type, context.category ? context.category : "", text});
}

QApplication* startToolkit(int& argc, char** argv) {
  const QtMessageHandler passOn = qInstallMessageHandler(holdWhileStarting);
  auto* application = new QApplication(argc, argv);
  qInstallMessageHandler(passOn);
  const std::lock_guard lock(heldLock);
  for (const HeldMessage& message : held) {
    const QMessageLogContext context(nullptr, 0, nullptr, message.category.c_str());
    if (passOn) {
      passOn(message.type, context, message.text);
    } else {
      qt_message_output(message.type, context, message.text);
    }
  }
  held.clear();
  return application;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int lumafen_run_window(int argc, char** argv) {
  if (!lumafen::ui::hasDisplay(argc, argv)) {
    std::fprintf(stderr, "%s\n", lumafen::text(lumafen::ui::kNoDisplayMessage).c_str());
    return 1;
  }
  // Both live until the process ends; the toolkit keeps a reference to the count.
  static int applicationArgc = argc;
  QApplication* application = startToolkit(applicationArgc, argv);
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
