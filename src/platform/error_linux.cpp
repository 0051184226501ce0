#include "core/text.h"
#include "platform/error.h"

#include <string.h>

namespace lumafen::platform {

namespace {
/// `action` names the path with its "%s" (none when `path` is empty); then the reason.
PlatformError withReason(const std::string& action, const std::string& path, const std::string& reason) {
  // TRANSLATORS: what failed, then why (also the failure heading, then the reason).
  return PlatformError(fill(text("%s: %s"), {path.empty() ? action : fill(action, {path}), reason}));
}
}  // namespace

std::string systemReason(int error) {
  // strerror keeps its text in one buffer for every thread; the GNU strerror_r
  // gives a text that is either static or in the caller's buffer.
  char buffer[256];
  return strerror_r(error, buffer, sizeof buffer);
}

PlatformError fileError(const std::string& action, const std::string& path, int error) {
  return withReason(action, path, systemReason(error));
}

PlatformError fileError(const std::string& action, const std::string& path, std::error_code error) {
  return error.category() == std::generic_category() || error.category() == std::system_category()
             ? withReason(action, path, systemReason(error.value()))
             : withReason(action, path, error.message());
}

}  // namespace lumafen::platform
