#pragma once
// Whether the window can be shown at all, decided before the toolkit starts (which
// would otherwise abort the process).

namespace lumafen::ui {

/// The one line said on standard error when there is no display.
inline constexpr const char* kNoDisplayMessage =
    "The installer window needs a display, and none is set (DISPLAY or WAYLAND_DISPLAY). "
    "Run it with --headless to install without a window.";

/// True when the environment names a display (DISPLAY or WAYLAND_DISPLAY) or a
/// toolkit platform (QT_QPA_PLATFORM), or the command line picks one ("-platform").
bool hasDisplay(int argc, char** argv);

}  // namespace lumafen::ui
