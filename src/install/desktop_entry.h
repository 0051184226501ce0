#pragma once
// The installed app on the desktop: a desktop entry (the freedesktop.org format)
// that puts it in the menus and launchers, with its name and icon.

#include <string>

namespace lumafen {

/// What the entry says of the app, as read from its bundle.
struct DesktopApp {
  /// CFBundleDisplayName, else CFBundleName, else the bundle's name without ".app".
  std::string name;
  /// The program that opening the bundle starts (Contents/MacOS/CFBundleExecutable).
  std::string executable;
  /// A PNG icon in Contents/Resources: CFBundleIconFile (as named, or with ".png"
  /// added), else "AppIcon.png"; "" when there is none that begins like a PNG file.
  std::string icon;
};

/// Reads the bundle's Info.plist and resources; never fails.
DesktopApp desktopAppOf(const std::string& bundle);

/// The entry's text: Type, Name, Exec (the program quoted), TryExec (so that the
/// entry leaves the menus when the app is removed by hand), Icon when there is one.
/// Values are escaped as the format asks; line breaks in a name become spaces,
/// and bytes of the name that are not valid UTF-8 become U+FFFD.
std::string desktopEntryText(const DesktopApp& app);

/// The file the entry for an install into `into` goes to: "lumafen.desktop" in
/// the system's applications folder (/usr/local/share/applications) when `into`
/// is the system-wide "/Applications", else in the user's
/// (userDataFolder()/applications).
std::string desktopEntryPath(const std::string& into);

/// Writes the entry for `bundle` (installed into `into`) in one step, replacing
/// any earlier one, creating its folder when missing. Raises `PlatformError`.
void writeDesktopEntry(const std::string& bundle, const std::string& into);

}  // namespace lumafen
