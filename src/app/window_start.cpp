#include "app/window_start.h"

#include <cstdio>

#include "core/failure.h"
#include "platform/module.h"
#include "platform/process.h"

namespace lumafen {

int runWindow(int argc, char** argv) {
  const std::string module = platform::libraryPath(kWindowModule);
  void* handle = nullptr;
  try {
    handle = platform::loadModule(module);
  } catch (const PlatformError& error) {
    std::fprintf(stderr, "The installer window isn't available in this build (%s). Use --headless.\n", error.what());
    return 1;
  }
  auto entry = reinterpret_cast<WindowEntry>(platform::moduleFunction(handle, kWindowEntry));
  if (!entry) {
    std::fprintf(stderr, "The installer window module %s is damaged. Use --headless.\n", module.c_str());
    return 1;
  }
  // The module stays loaded for the life of the process.
  return entry(argc, argv);
}

}  // namespace lumafen
