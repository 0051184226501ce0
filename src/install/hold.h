#pragma once
// A hold: an administrator keeps the installed version, so that runs install
// nothing while the store offers another one.

#include <optional>
#include <string>
#include <vector>

namespace lumafen {

/// The file, in the administrators' folder, that names the version held at.
inline constexpr const char* kHoldFileName = "hold";

/// The hold an administrator set, and what was passed over on the way.
struct HoldSetting {
  /// The version as written; nothing when no hold is set.
  std::optional<std::string> version;
  /// The file it was read from.
  std::string file;
  /// One sentence per setting that was ignored, for standard error.
  std::vector<std::string> notes;
};

/// The hold named by the file `kHoldFileName` in `folder`, read only when root
/// alone can change it (see platform::rootOnlyValue): one version on one line,
/// blank lines and lines beginning with "#" passed over. A file that fails either
/// test is ignored with a note. Never raises.
HoldSetting holdSettingIn(const std::string& folder);

/// Whether a hold at `heldAt` keeps a run from installing the store's version
/// `offered`: it does for every version but the one held at, letter for letter.
bool holdKeepsFrom(const std::optional<std::string>& heldAt, const std::string& offered);

}  // namespace lumafen
