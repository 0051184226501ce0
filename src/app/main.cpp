// The installer's entry: fixes the settings, then runs headless or starts the window.

#include <cstdlib>

#include "app/command_line.h"
#include "app/headless.h"
#include "core/settings.h"
#include "app/window_start.h"
#include "platform/leftovers.h"
#include "platform/termination.h"

extern char** environ;

int main(int argc, char** argv) {
  lumafen::startWith(lumafen::settingsFrom(environ, argc, argv));
  // Before any other thread exists, so that every thread inherits the blocked signals.
  lumafen::platform::endOnTerminationSignals(lumafen::platform::endRunEarly);
  if (lumafen::isHeadless(lumafen::settings().arguments)) std::exit(lumafen::runHeadless());
  return lumafen::runWindow(argc, argv);
}
