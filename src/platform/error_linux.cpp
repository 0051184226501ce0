#include "platform/error.h"

#include <cstring>

namespace lumafen::platform {

PlatformError fileError(const std::string& action, const std::string& path, int error) {
  return PlatformError(action + " " + path + ": " + std::strerror(error));
}

PlatformError fileError(const std::string& action, const std::string& path, std::error_code error) {
  return PlatformError(action + " " + path + ": " + error.message());
}

}  // namespace lumafen::platform
