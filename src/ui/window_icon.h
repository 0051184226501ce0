#pragma once
// The installer's icon, drawn from the scalable artwork that the desktop entry
// uses too. The artwork is built into the window module, so the window never
// depends on where the data files were installed. GUI thread only.

#include <QIcon>

namespace lumafen::ui {

/// Where the artwork lies among the module's built-in resources.
inline constexpr const char* kIconResource = ":/lumafen/lumafen-setup.svg";

/// The icon at the sizes desktops ask for, 16 to 512 pixels; a null icon if the
/// artwork cannot be read.
QIcon installerIcon();

}  // namespace lumafen::ui
