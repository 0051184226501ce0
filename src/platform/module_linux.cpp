/*
 * Wraps dlopen and dlsym: a failed load raises, while a missing function gives null.
 */
#include "platform/module.h"

#include <dlfcn.h>

#include "core/failure.h"
#include "core/text.h"

namespace lumafen::platform {

void* loadModule(const std::string& path) {
  // RTLD_NOW makes an unresolved function fail here rather than at its first call.
  void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!module) {
    const char* reason = dlerror();
    throw PlatformError(reason ? reason : fill(text("Couldn't load %s"), {path}));
  }
  return module;
}

void* moduleFunction(void* module, const std::string& name) { return dlsym(module, name.c_str()); }

}  // namespace lumafen::platform
