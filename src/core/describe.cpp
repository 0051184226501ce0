#include "core/describe.h"

#include "core/failure.h"

namespace lumafen {

namespace {
constexpr const char* kUnknown = "An unexpected error stopped the installer.";
}

std::string describe(const std::exception& error) {
  if (const auto* failure = dynamic_cast<const Failure*>(&error)) return failure->message;
  std::string text = error.what();
  return text.empty() ? kUnknown : text;
}

std::string describe(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return describe(e);
  } catch (...) {
    return kUnknown;
  }
}

}  // namespace lumafen
