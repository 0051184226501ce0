#include "app/command_line.h"

#include <algorithm>

#include "platform/files.h"

namespace lumafen {

Query queryFrom(const std::vector<std::string>& arguments) {
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    if (arguments[i] == "--help" || arguments[i] == "-h") return Query::help;
    if (arguments[i] == "--version") return Query::version;
  }
  return Query::none;
}

bool isHeadless(const std::vector<std::string>& arguments) {
  return std::find(arguments.begin(), arguments.end(), "--headless") != arguments.end();
}

bool wantsProgress(const std::vector<std::string>& arguments) {
  return arguments.size() > 1 && std::find(arguments.begin() + 1, arguments.end(), "--progress") != arguments.end();
}

std::string destinationFrom(const std::vector<std::string>& arguments, const std::string& fallback,
                            const std::string& workingFolder) {
  auto dest = std::find(arguments.begin(), arguments.end(), "--dest");
  if (dest == arguments.end() || dest + 1 == arguments.end()) return fallback;
  return platform::normalPath(*(dest + 1), workingFolder);
}

}  // namespace lumafen
