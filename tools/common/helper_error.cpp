#include "helper_error.h"

#include <system_error>

namespace helper {

ToolError systemError(const std::string& action, const std::string& path, int err) {
  // std::system_category() gives strerror's text without its thread-safety trap.
  return ToolError("can't " + action + " " + path + ": " + std::system_category().message(err));
}

}  // namespace helper
