#include "install/run_tool.h"

#include "core/failure.h"
#include "platform/files.h"
#include "platform/process.h"

namespace lumafen {

void run(const std::string& path, const std::vector<std::string>& arguments) {
  int status = platform::runAndWait(path, arguments);
  if (status != 0)
    throw Failure(platform::fileName(path) + " failed (" + std::to_string(status) + ").");
}

std::string requireHelper(const std::string& name) {
  std::string path = platform::helperPath(name);
  if (!platform::isRunnable(path)) {
    const std::string folder = path.substr(0, path.find_last_of('/'));
    throw Failure("The installer's helper " + name + " is missing from " + folder + ". Reinstall Lumafen Setup.");
  }
  return path;
}

}  // namespace lumafen
