// xattr: the installer's helper for extended attributes.
//   xattr -d NAME PATH...        removes attribute NAME from each PATH
//   xattr -d -r NAME PATH...     ... and from everything beneath it (also -dr, -r -d)
// Exit status 0 on success; 1 with one line on standard error otherwise.

#include <algorithm>
#include <iostream>
#include <string>
#include <vector>

#include "parent_death.h"
#include "remove_attribute.h"

namespace {

constexpr const char* kUsage = "usage: xattr -d [-r] NAME PATH...";

}  // namespace

int main(int argc, char** argv) {
  if (!helper::endWithParent("xattr")) return 1;
  bool remove = false, recursive = false, badOption = false;
  std::vector<std::string> operands;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.size() > 1 && arg[0] == '-' && operands.empty()) {
      for (char c : arg.substr(1)) {
        if (c == 'd') remove = true;
        else if (c == 'r') recursive = true;
        else badOption = true;
      }
    } else {
      operands.push_back(std::move(arg));
    }
  }
  if (badOption || !remove || operands.size() < 2 || operands[0].empty()) {
    std::cerr << kUsage << "\n";
    return 1;
  }
  try {
    const std::string name = xattr::attributeName(operands[0]);
    for (std::size_t i = 1; i < operands.size(); ++i) {
      if (recursive)
        xattr::removeAttributeRecursively(name, operands[i]);
      else
        xattr::removeAttribute(name, operands[i]);
    }
    return 0;
  } catch (const std::exception& error) {
    // One line whatever the message holds: callers read the first line only.
    std::string message = error.what();
    std::replace(message.begin(), message.end(), '\n', ' ');
    std::cerr << "xattr: " << message << "\n";
    return 1;
  }
}
