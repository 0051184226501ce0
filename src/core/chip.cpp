/*
 * Compares the machine name exactly, case included; null gives x64.
 */
#include "core/chip.h"

namespace lumafen {

std::string chipFor(const std::string* machine) {
  if (machine && (*machine == "aarch64" || *machine == "arm64")) return "arm64";
  return "x64";
}

}  // namespace lumafen
