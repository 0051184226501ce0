#include "core/chip.h"

#include "platform/machine.h"

namespace lumafen {

std::string chipFor(const std::string* machine) {
  if (machine && (*machine == "aarch64" || *machine == "arm64")) return "arm64";
  return "x64";
}

std::string chip() {
  const std::optional<std::string> machine = platform::machineName();
  return chipFor(machine ? &*machine : nullptr);
}

}  // namespace lumafen
