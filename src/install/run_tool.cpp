#include "install/run_tool.h"

#include "core/failure.h"
#include "core/text.h"
#include "platform/files.h"
#include "platform/process.h"

namespace lumafen {

void run(const std::string& path, const std::vector<std::string>& arguments) {
  std::string said;
  int status = platform::runAndWait(path, arguments, said);
  if (status == 0) return;
  const std::string name = platform::fileName(path);
  // The helper's line names itself first; the reason is shown as the installer's.
  if (said.starts_with(name + ": ")) said.erase(0, name.size() + 2);
  // TRANSLATORS: the helper's name (ditto, xattr) and its exit status.
  throw Failure(fill(text("%s failed (%s)."), {name, std::to_string(status)}), said);
}

std::string requireHelper(const std::string& name) {
  std::string path = platform::helperPath(name);
  if (!platform::isRunnable(path)) {
    const std::string folder = path.substr(0, path.find_last_of('/'));
    throw Failure(fill(text("The installer's helper %s is missing from %s. Reinstall Lumafen Setup."), {name, folder}));
  }
  return path;
}

}  // namespace lumafen
