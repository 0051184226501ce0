/*
 * Creates the application object that window tests share and lets a test handle its events, either
 * in one round or in a loop ended by a timer if nothing else does.
 */
#include "test_application.h"

#include <QTimer>
// The platform's accessibility switch has no public form: a screen reader
// turns it on through the platform itself.
#include <QtGui/private/qguiapplication_p.h>
#include <qpa/qplatformaccessibility.h>
#include <qpa/qplatformintegration.h>

namespace lumafen::test {

QApplication& testApplication() {
  static int argc = 1;
  static char name[] = "ui_window_test";
  static char* argv[] = {name, nullptr};
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  // Held by a pointer that is not deleted, so no static destructor takes the application down at
  // exit. QApplication keeps referring to argc and argv, hence they are static too.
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

void listenToAccessibility(QAccessible::UpdateHandler handler) {
  testApplication();
  QGuiApplicationPrivate::platformIntegration()->accessibility()->setActive(true);
  QAccessible::installUpdateHandler(handler);
}

}  // namespace lumafen::test
