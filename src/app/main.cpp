// The installer's entry: fixes the settings, answers --help and --version, then runs
// headless or starts the window.

#include <cstdlib>

#include "app/command_line.h"
#include "app/headless.h"
#include "app/usage.h"
#include "app/window_start.h"
#include "core/settings.h"
#include "platform/leftovers.h"
#include "platform/termination.h"

extern char** environ;

int main(int argc, char** argv) {
  lumafen::startWith(lumafen::settingsFrom(environ, argc, argv));
  if (auto query = lumafen::queryFrom(lumafen::settings().arguments); query != lumafen::Query::none)
    return lumafen::answer(query);
  const bool headless = lumafen::isHeadless(lumafen::settings().arguments);
  // Before any other thread exists, so that every thread inherits the blocked signals.
  lumafen::platform::endOnTerminationSignals(headless ? lumafen::stopHeadlessRun : lumafen::platform::endRunEarly);
  if (headless) std::exit(lumafen::runHeadless());
  lumafen::noteIgnoredArguments();
  return lumafen::runWindow(argc, argv);
}
