/*
 * Reads an installed copy's version from its Info.plist and pairs it with the store's release,
 * leaving the comparison to InstallStatus::current.
 */
#include "install/install_status.h"

#include "core/settings.h"
#include "platform/app_launch.h"
#include "platform/files.h"
#include "platform/machine.h"
#include "store/latest_release.h"

namespace lumafen {

std::optional<std::string> installedVersion(const std::string& bundle) {
  // The path is resolved first, so a link to an app folder counts as a copy.
  if (platform::kindOf(platform::resolvedPath(bundle)) != platform::ItemKind::folder) return std::nullopt;
  const std::string plist = platform::infoPlistText(bundle);
  std::string version = platform::plistString(plist, "CFBundleShortVersionString");
  if (version.empty()) version = platform::plistString(plist, "CFBundleVersion");
  // May be "", which install() treats as outdated, so such a copy is replaced.
  return version;
}

InstallStatus installStatus(const std::string& into) {
  // The store is asked first; if that raises, the disk is never read.
  InstallStatus status{latestRelease(platform::chip()), into + "/" + settings().appName, std::nullopt};
  status.installed = installedVersion(status.bundle);
  return status;
}

}  // namespace lumafen
