#pragma once
// Shared modules loaded at run time (the window module), so that a program need
// not link what only one of its modes uses. Safe from any thread.

#include <string>

namespace lumafen::platform {

/// Loads the shared module at `path`, for the rest of the process. Raises
/// `PlatformError` with the loader's reason when it cannot.
void* loadModule(const std::string& path);

/// The address of the function `name` that `module` exports; null when it has none.
void* moduleFunction(void* module, const std::string& name);

}  // namespace lumafen::platform
