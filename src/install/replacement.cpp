#include "install/replacement.h"

#include <optional>
#include <string_view>

#include "core/describe.h"
#include "core/text.h"
#include "core/settings.h"
#include "platform/files.h"
#include "platform/leftovers.h"
#include "platform/machine.h"

namespace lumafen {

namespace {

constexpr const char* kAsideSuffix = "-old";

void removeQuietly(const std::string& path) {
  try {
    platform::removeAll(path);
  } catch (...) {
  }
}

// Removes an earlier copy; what cannot go stays, and the note says where and why.
std::optional<std::string> removeEarlierCopy(const std::string& path) {
  try {
    platform::removeAll(path);
    return std::nullopt;
  } catch (const std::exception& error) {
    return fill(text("An earlier copy of Lumafen stays at %s: %s. Remove it by hand; each install tries again."),
                {path, describe(error)});
  }
}

std::string folderOf(const std::string& path) { return path.substr(0, path.find_last_of('/')); }

// Whether `name` is one a run makes beside the bundle: `prefix` + a UUID, perhaps
// with the suffix of an earlier copy set aside. Anything else there is the user's.
bool isStagedName(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix)) return false;
  name.remove_prefix(prefix.size());
  if (name.ends_with(kAsideSuffix)) name.remove_suffix(std::string_view(kAsideSuffix).size());
  return platform::isUuidText(name);
}

// Puts the renames in the bundle's folder on stable storage. The copies renamed
// there are on it already (the helpers flush what they write), so after this a
// power cut finds the app that the renames left in place, whole.
void settle(const std::string& bundle) {
  if (settings().flush) platform::flushFolder(folderOf(bundle));
}

}  // namespace

std::optional<std::string> replaceBundleByRenames(const std::string& staging, const std::string& bundle) {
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
  return removeEarlierCopy(aside);
}

std::optional<std::string> replaceBundle(const std::string& staging, const std::string& bundle) {
  bool swapped = false;
  try {
    if (platform::kindOf(bundle) == platform::ItemKind::none) {
      platform::moveItem(staging, bundle);
    } else if (platform::swapItems(staging, bundle)) {
      swapped = true;
    } else {
      return replaceBundleByRenames(staging, bundle);
    }
  } catch (...) {
    removeQuietly(staging);
    throw;
  }
  // Should this fail, the earlier copy (now at `staging`) stays for the next
  // run's recovery to remove.
  settle(bundle);
  if (swapped) return removeEarlierCopy(staging);
  return std::nullopt;
}

std::vector<std::string> recoverReplacement(const std::string& bundle) {
  std::vector<std::string> notes;
  const std::string folder = folderOf(bundle);
  const std::string prefix = "." + platform::fileName(bundle) + "-";
  for (const auto& name : platform::namesStartingWith(folder, prefix)) {
    if (!isStagedName(name, prefix)) continue;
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
    if (auto note = removeEarlierCopy(item)) notes.push_back(std::move(*note));
  }
  return notes;
}

}  // namespace lumafen
