/*
 * Reads an administrator's hold and decides whether it blocks an offered version.
 */
#include "install/hold.h"

#include "core/text.h"
#include "platform/admin_files.h"

namespace lumafen {

HoldSetting holdSettingIn(const std::string& folder) {
  HoldSetting setting;
  const auto file = platform::rootOnlyValue(folder, kHoldFileName, text("it must hold one version on one line"));
  if (!file) return setting;
  setting.file = file->path;
  // A refused file leaves `version` empty, so no hold applies.
  if (!file->refusal.empty())
    setting.notes.push_back(fill(text("Ignored the hold set in %s: %s."), {file->path, file->refusal}));
  else
    setting.version = file->value;
  return setting;
}

// Compares text, not version numbers: a hold at 1.2 also keeps out 1.2.0.
bool holdKeepsFrom(const std::optional<std::string>& heldAt, const std::string& offered) {
  return heldAt && *heldAt != offered;
}

}  // namespace lumafen
