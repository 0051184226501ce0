#include "install/replacement.h"

#include "core/settings.h"
#include "platform/files.h"
#include "platform/leftovers.h"

namespace lumafen {

namespace {

constexpr const char* kAsideSuffix = "-old";

void removeQuietly(const std::string& path) {
  try {
    platform::removeAll(path);
  } catch (...) {
  }
}

std::string folderOf(const std::string& path) { return path.substr(0, path.find_last_of('/')); }

// Puts the renames in the bundle's folder on stable storage. The copies renamed
// there are on it already (the helpers flush what they write), so after this a
// power cut finds the app that the renames left in place, whole.
void settle(const std::string& bundle) {
  if (settings().flush) platform::flushFolder(folderOf(bundle));
}

}  // namespace

void replaceBundleByRenames(const std::string& staging, const std::string& bundle) {
  const std::string aside = staging + kAsideSuffix;
  // Both renames in one registration, so an orderly end on a signal sees either the
  // earlier copy in place or the new one, never neither.
  platform::Leftover earlier([&] {
    platform::moveItem(bundle, aside);
    try {
      platform::moveItem(staging, bundle);
    } catch (...) {
      platform::moveItem(aside, bundle);
      throw;
    }
    return aside;
  });
  settle(bundle);
  removeQuietly(aside);
}

void replaceBundle(const std::string& staging, const std::string& bundle) {
  bool swapped = false;
  try {
    if (platform::kindOf(bundle) == platform::ItemKind::none) {
      platform::moveItem(staging, bundle);
    } else if (platform::swapItems(staging, bundle)) {
      swapped = true;
    } else {
      replaceBundleByRenames(staging, bundle);
      return;
    }
  } catch (...) {
    removeQuietly(staging);
    throw;
  }
  // Should this fail, the earlier copy (now at `staging`) stays for the next
  // run's recovery to remove.
  settle(bundle);
  if (swapped) removeQuietly(staging);
}

void recoverReplacement(const std::string& bundle) {
  const std::string folder = folderOf(bundle);
  const std::string prefix = "." + platform::fileName(bundle) + "-";
  for (const auto& name : platform::namesStartingWith(folder, prefix)) {
    const std::string item = folder + "/" + name;
    if (name.ends_with(kAsideSuffix) && platform::kindOf(bundle) == platform::ItemKind::none) {
      try {
        platform::moveItem(item, bundle);
        settle(bundle);
      } catch (...) {
        // The only complete copy stays where it is until a later run can put it back.
      }
      continue;
    }
    removeQuietly(item);
  }
}

}  // namespace lumafen
