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

// The same once the new copy is in place: the install has happened whatever this
// finds, so a failure is a note, never a failed run.
void settleInPlace(const std::string& bundle, std::vector<std::string>& notes) {
  try {
    settle(bundle);
  } catch (const std::exception& error) {
    notes.push_back(fill(text("Lumafen is installed at %s, but the system could not confirm it is on disk: %s"),
                         {bundle, describe(error)}));
  }
}

// Renames within the bundle's folder: one step that either happens or not.
void renameBeside(const std::string& from, const std::string& to) {
  if (!platform::renameWithin(from, to)) platform::moveItem(from, to);
}

}  // namespace

std::vector<std::string> replaceBundleByRenames(const std::string& staging, const std::string& bundle) {
  const std::string aside = staging + kAsideSuffix;
  // Both renames in one registration, so an orderly end on a signal sees either the
  // earlier copy in place or the new one, never neither.
  platform::Leftover earlier([&] {
    renameBeside(bundle, aside);
    try {
      renameBeside(staging, bundle);
    } catch (...) {
      renameBeside(aside, bundle);
      throw;
    }
    return aside;
  });
  std::vector<std::string> notes;
  settleInPlace(bundle, notes);
  if (auto note = removeEarlierCopy(aside)) notes.push_back(std::move(*note));
  return notes;
}

std::vector<std::string> replaceBundle(const std::string& staging, const std::string& bundle) {
  bool swapped = false;
  try {
    if (platform::kindOf(bundle) == platform::ItemKind::none) {
      renameBeside(staging, bundle);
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
  std::vector<std::string> notes;
  settleInPlace(bundle, notes);
  if (swapped)
    if (auto note = removeEarlierCopy(staging)) notes.push_back(std::move(*note));
  return notes;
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
