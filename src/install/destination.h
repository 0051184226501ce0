#pragma once
// Where the app goes, and whether a copy of it is running from there.

#include <string>
#include <vector>

#include "core/failure.h"

namespace lumafen {

/// "/Applications" when the user may write to it, else the home folder's
/// "Applications". Nothing is created or tested beyond that; raises only when a
/// relative HOME cannot be taken from the working folder.
std::string defaultDestination();

/// The failure of an install that found the app running from its bundle: the
/// sentence "Lumafen is open. Quit it, then run the installer again.". Unattended
/// runs tell it apart from other failures: for them it only defers the update.
class AppIsOpen : public Failure {
 public:
  AppIsOpen();
};

/// Raises `AppIsOpen`
/// when a running app's bundle is `bundle`, both compared with every link on the
/// way resolved (`bundle`'s folder, and every running bundle).
void checkNotRunning(const std::string& bundle);

/// The decision behind `checkNotRunning`, over a given list of running bundles,
/// all compared in lexically normal form.
void checkNotRunning(const std::string& bundle, const std::vector<std::string>& runningBundles);

}  // namespace lumafen
