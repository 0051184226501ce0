#include "install/destination.h"

#include "core/failure.h"
#include "platform/files.h"
#include "platform/process.h"

namespace lumafen {

std::string defaultDestination() {
  if (platform::isWritable("/Applications")) return "/Applications";
  return platform::homeFolder() + "/Applications";
}

void checkNotRunning(const std::string& bundle, const std::vector<std::string>& runningBundles) {
  const std::string target = platform::normalPath(bundle);
  for (const auto& running : runningBundles) {
    if (platform::normalPath(running) == target)
      throw Failure("Lumafen is open. Quit it, then run the installer again.");
  }
}

void checkNotRunning(const std::string& bundle) { checkNotRunning(bundle, platform::runningBundles()); }

}  // namespace lumafen
