#pragma once
// What an app bundle's "Contents/Info.plist" says about it: the one reader of that
// file, for the status of an installed copy, its desktop entry and the reports.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace lumafen {

/// The most bytes of Info.plist read; a longer file is read as unreadable.
inline constexpr std::size_t kInfoPlistMost = 1 << 20;

struct BundleInfo {
  /// Whether Info.plist was read as a property list whose top is a dictionary.
  bool readable = false;
  /// CFBundleShortVersionString, else CFBundleVersion; "" when it names neither.
  std::string version;
  /// CFBundleDisplayName, else CFBundleName; "" when it names neither.
  std::string name;
  /// The program that opening the bundle starts: "<bundle>/Contents/MacOS/" and
  /// the CFBundleExecutable when that is a plain file name, else the bundle's own
  /// name without ".app".
  std::string executable;
  /// CFBundleIconFile as written; "" when it names none.
  std::string iconFile;
};

/// The facts of `plist` (an XML or binary property list, as the bytes of the
/// file) for the bundle at `bundle`. String values only, surrounding blanks
/// removed; a key of another type counts as missing. Text inside XML comments is
/// no key. Anything that is no property list, or whose arrays and dictionaries
/// nest more than 64 levels deep, gives `readable` false and the executable from
/// the bundle's name. Pure: reads nothing.
BundleInfo bundleInfoFrom(std::string_view plist, const std::string& bundle);

/// The facts of the bundle at `bundle` from its Info.plist, opened only as a
/// regular file (a link to one included) of at most `kInfoPlistMost` bytes: a FIFO,
/// a device or a link to one is never waited for and reads as unreadable. Never fails.
BundleInfo bundleInfoOf(const std::string& bundle);

/// The version of the copy at `bundle`: absent when no folder is there (links
/// followed), else its Info.plist's version ("" when unreadable or unnamed).
std::optional<std::string> installedVersion(const std::string& bundle);

}  // namespace lumafen
