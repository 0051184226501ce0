#include "test_application.h"

#include <QTimer>

namespace lumafen::test {

QApplication& testApplication() {
  static int argc = 1;
  static char name[] = "ui_window_test";
  static char* argv[] = {name, nullptr};
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  static QApplication* application = new QApplication(argc, argv);
  return *application;
}

int runEventLoop(int guardMs) {
  QTimer guard;
  guard.setSingleShot(true);
  QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(kLoopGuardExit); });
  guard.start(guardMs);
  return testApplication().exec();
}

void runPostedTasks() {
  testApplication();
  QCoreApplication::sendPostedEvents();
  QCoreApplication::processEvents();
}

}  // namespace lumafen::test
