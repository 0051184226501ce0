#pragma once
// What the installer window says at each stage: the texts of every step and of
// both outcomes, as plain functions of their inputs. No toolkit, no state; safe
// from any thread.

#include <cstdint>
#include <string>

#include "core/step.h"
#include "core/text.h"

namespace lumafen::ui {

inline constexpr const char* kWindowTitle = textMark("Lumafen Installer");
inline constexpr const char* kInitialTitle = textMark("Installing Lumafen");
inline constexpr const char* kInitialStatus = textMark("Getting ready…");
inline constexpr const char* kCancelButton = textMark("Cancel");
inline constexpr const char* kFailureTitle = textMark("Couldn't install Lumafen");
inline constexpr const char* kFailureButton = textMark("Quit");
inline constexpr const char* kSuccessStatus = textMark("Opening it now. You can delete this installer.");
inline constexpr const char* kSuccessButton = textMark("Done");

/// "Apple Silicon" for the chip name "arm64", "Intel" for anything else.
std::string processorLabel(const std::string& chipName);

/// The whole percentage of `fraction`: times 100, truncated toward zero. A value no
/// download reports gives a readable figure instead: NaN and a percentage below the
/// 64-bit range give 0, one above it (infinity included) gives 100.
std::int64_t percentage(double fraction);

/// The status line for `step`; `chipName` is read for `downloading` only, e.g.
/// "Downloading Lumafen (Intel)… 37%".
std::string statusText(Step step, const std::string& chipName);

/// What assistive technology announces when the install fails: the heading and
/// the reason, e.g. "Couldn't install Lumafen: The Store answered 503."
std::string failureAnnouncement(const std::string& message);

/// What assistive technology announces when the install has succeeded: the
/// heading and the status line as one text.
std::string successAnnouncement(const std::string& version);

/// The heading after a successful install: "Lumafen " + version + " is installed"
/// (an empty version leaves two spaces in a row).
std::string successTitle(const std::string& version);

}  // namespace lumafen::ui
