#pragma once
// Whether the window can be shown at all: decided before the toolkit starts where
// the environment names no display, and said in the installer's own words where
// the display named cannot be opened (the toolkit would otherwise abort the process).

#include <string>

#include "core/text.h"

namespace lumafen::ui {

/// The one line said on standard error when there is no display.
inline constexpr const char* kNoDisplayMessage =
    textMark("The installer window needs a display, and none is set (DISPLAY or WAYLAND_DISPLAY). "
             "Run it with --headless to install without a window.");

/// True when the environment names a display (DISPLAY or WAYLAND_DISPLAY) or a
/// toolkit platform (QT_QPA_PLATFORM), or the command line picks one ("-platform").
bool hasDisplay(int argc, char** argv);

/// The one line said on standard error when the display that the environment
/// names cannot be opened; it names that display (DISPLAY, else WAYLAND_DISPLAY),
/// e.g. "The installer window couldn't open the display :99. Run it with
/// --headless to install without a window."
std::string unreachableDisplayMessage();

}  // namespace lumafen::ui
