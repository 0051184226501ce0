/*
 * Hands the app's executable to `startDetached`, whose exceptions pass through uncaught.
 */
#include "platform/app_launch.h"

#include "platform/process.h"

namespace lumafen::platform {

void openApplication(const std::string& program) { startDetached(program); }

}  // namespace lumafen::platform
