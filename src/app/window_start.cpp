/*
 * Loads the window module while the program runs, finds its entry point and passes the arguments
 * on; the entry's return value becomes the result.
 */
#include "app/window_start.h"

#include <cstdio>

#include "core/failure.h"
#include "core/text.h"
#include "platform/module.h"
#include "platform/process.h"

namespace lumafen {

int runWindow(int argc, char** argv) {
  const std::string module = platform::libraryPath(kWindowModule);
  void* handle = nullptr;
  // Only a PlatformError is turned into a line here; other exceptions reach the caller.
  try {
    handle = platform::loadModule(module);
  } catch (const PlatformError& error) {
    const std::string line =
        fill(text("The installer window isn't available in this build (%s). Use --headless."), {error.what()});
    std::fprintf(stderr, "%s\n", line.c_str());
    return 1;
  }
  // The cast checks nothing, so the module's function must have exactly the WindowEntry signature.
  auto entry = reinterpret_cast<WindowEntry>(platform::moduleFunction(handle, kWindowEntry));
  if (!entry) {
    const std::string line = fill(text("The installer window module %s is damaged. Use --headless."), {module});
    std::fprintf(stderr, "%s\n", line.c_str());
    return 1;
  }
  // The module stays loaded for the life of the process.
  return entry(argc, argv);
}

}  // namespace lumafen
