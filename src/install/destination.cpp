#include "install/destination.h"

#include "core/failure.h"
#include "core/text.h"
#include "platform/files.h"
#include "platform/process.h"

namespace lumafen {

std::string defaultDestination() {
  if (platform::isWritable("/Applications")) return "/Applications";
  return platform::homeFolder() + "/Applications";
}

AppIsOpen::AppIsOpen() : Failure(text("Lumafen is open. Quit it, then run the installer again.")) {}

void checkNotRunning(const std::string& bundle, const std::vector<std::string>& runningBundles) {
  const std::string target = platform::normalPath(bundle);
  for (const auto& running : runningBundles) {
    if (platform::normalPath(running) == target)
      throw AppIsOpen();
  }
}

void checkNotRunning(const std::string& bundle) {
  // Compared as the system reaches them: a destination named through a link, or
  // with "..", is the folder a running copy was started from all the same. The
  // bundle's own name is not resolved, since a link there is what gets replaced.
  const auto slash = bundle.find_last_of('/');
  const std::string real = platform::resolvedPath(bundle.substr(0, slash)) + bundle.substr(slash);
  std::vector<std::string> running = platform::runningBundles();
  for (auto& path : running) path = platform::resolvedPath(path);
  checkNotRunning(real, running);
}

}  // namespace lumafen
