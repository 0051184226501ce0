#include "app/command_line.h"

#include <algorithm>

#include "platform/files.h"

namespace lumafen {

bool isHeadless(const std::vector<std::string>& arguments) {
  return std::find(arguments.begin(), arguments.end(), "--headless") != arguments.end();
}

std::string destinationFrom(const std::vector<std::string>& arguments, const std::string& fallback,
                            const std::string& workingFolder) {
  auto dest = std::find(arguments.begin(), arguments.end(), "--dest");
  if (dest == arguments.end() || dest + 1 == arguments.end()) return fallback;
  return platform::normalPath(*(dest + 1), workingFolder);
}

}  // namespace lumafen
