#include "app/window_start.h"

#include <dlfcn.h>

#include <cstdio>

#include "install/run_tool.h"

namespace lumafen {

int runWindow(int argc, char** argv) {
  const std::string module = helperPath(kWindowModule);
  void* handle = dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    std::fprintf(stderr, "The installer window isn't available in this build (%s). Use --headless.\n",
                 dlerror());
    return 1;
  }
  auto entry = reinterpret_cast<WindowEntry>(dlsym(handle, kWindowEntry));
  if (!entry) {
    std::fprintf(stderr, "The installer window module %s is damaged. Use --headless.\n", module.c_str());
    return 1;
  }
  // The module stays loaded for the life of the process.
  return entry(argc, argv);
}

}  // namespace lumafen
