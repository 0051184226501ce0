/*
 * Turns caught exceptions into display text: the pointer overload rethrows to recover the type,
 * then hands standard exceptions to the reference overload.
 */
#include "core/describe.h"

#include "core/failure.h"
#include "core/text.h"

#include <string_view>

namespace lumafen {

namespace {
constexpr const char* kUnknown = textMark("An unexpected error stopped the installer.");
}

std::string describe(const std::exception& error) {
  if (const auto* failure = dynamic_cast<const Failure*>(&error)) return failure->message;
  std::string what = error.what();
  return what.empty() ? text(kUnknown) : what;
}

std::string describe(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return describe(e);
  } catch (...) {
    return text(kUnknown);
  }
}

std::string oneLine(std::string text, std::size_t limit) {
  for (char& c : text)
    if (c == '\n' || c == '\r') c = ' ';
  if (text.size() <= limit) return text;
  static constexpr std::string_view kEllipsis = "\u2026";
  // `limit` must be at least the mark's 3 bytes, or this subtraction wraps. With 300 the cut
  // starts at byte 297 and moves back while that byte continues a character.
  std::size_t cut = limit - kEllipsis.size();
  // Back to the first byte of a UTF-8 character.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut) + std::string(kEllipsis);
}

// `error` must hold an exception, since rethrowing a null pointer is undefined.
std::string reasonOf(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const Failure& failure) {
    return oneLine(failure.reason, kReasonLimit);
  } catch (...) {
    return "";
  }
}

}  // namespace lumafen
