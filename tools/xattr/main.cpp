// xattr: the installer's helper for extended attributes.
//   xattr -d NAME PATH...        removes attribute NAME from each PATH
//   xattr -d -r NAME PATH...     ... and from everything beneath it (also -dr, -r -d)
// Exit status 0 on success; 1 with one line on standard error otherwise.

#include <string>

#include "helper_main.h"
#include "remove_attribute.h"

namespace {

constexpr const char* kUsage = "usage: xattr -d [-r] NAME PATH...";

}  // namespace

int main(int argc, char** argv) {
  return helper::runHelper("xattr", "dr", kUsage, argc, argv, [](const helper::CommandLine& line) {
    const auto& operands = line.operands;
    if (!line.has('d') || operands.size() < 2 || operands[0].empty()) return false;
    const std::string name = xattr::attributeName(operands[0]);
    for (std::size_t i = 1; i < operands.size(); ++i) {
      if (line.has('r'))
        xattr::removeAttributeRecursively(name, operands[i]);
      else
        xattr::removeAttribute(name, operands[i]);
    }
    return true;
  });
}
