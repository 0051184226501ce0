#include "install/replacement.h"

#include <optional>
#include <string_view>

#include "core/describe.h"
#include "core/text.h"
#include "core/settings.h"
#include "install/kept_copy.h"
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

// A hidden name beside the bundle that the next run's recovery sweeps.
std::string sweptNameBeside(const std::string& bundle) {
  return folderOf(bundle) + "/." + platform::fileName(bundle) + "-" + platform::randomUuid();
}

// Puts the earlier copy, at `earlier` beside the bundle, in the kept copy's place,
// the one kept before it given a swept name (so that the kept copy is whole at
// every moment, or absent); what is to go is given back. Raises while `earlier`
// is still where it was.
std::optional<std::string> keepAsEarlier(const std::string& earlier, const std::string& bundle) {
  const std::string kept = keptCopyOf(bundle);
  if (platform::kindOf(kept) == platform::ItemKind::none) {
    renameBeside(earlier, kept);
    return std::nullopt;
  }
  if (platform::swapItems(earlier, kept)) return earlier;
  const std::string older = sweptNameBeside(bundle);
  renameBeside(kept, older);
  renameBeside(earlier, kept);
  return older;
}

// After the new copy is in place: the earlier one (at `earlier`, when there was
// one) kept to go back to, or removed with any kept before it when copies are not
// kept; the renames settled; then what is to go removed.
std::vector<std::string> settleEarlier(const std::optional<std::string>& earlier, const std::string& bundle) {
  std::vector<std::string> notes;
  std::vector<std::string> toGo;
  if (earlier) toGo.push_back(*earlier);
  if (!settings().keepEarlierCopy) {
    if (platform::kindOf(keptCopyOf(bundle)) != platform::ItemKind::none) toGo.push_back(keptCopyOf(bundle));
  } else if (earlier) {
    try {
      const std::optional<std::string> older = keepAsEarlier(*earlier, bundle);
      toGo = older ? std::vector<std::string>{*older} : std::vector<std::string>{};
    } catch (...) {
      // It goes, as it did before copies were kept; the new copy is in place.
    }
  }
  settleInPlace(bundle, notes);
  for (const std::string& item : toGo)
    if (auto note = removeEarlierCopy(item)) notes.push_back(std::move(*note));
  return notes;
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
  return settleEarlier(aside, bundle);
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
  // Should a removal fail, the item stays for the next run's recovery to remove.
  return settleEarlier(swapped ? std::optional(staging) : std::nullopt, bundle);
}

std::vector<std::string> putBackKeptCopy(const std::string& bundle) {
  const std::string kept = keptCopyOf(bundle);
  if (platform::kindOf(bundle) == platform::ItemKind::none) {
    renameBeside(kept, bundle);
  } else if (!platform::swapItems(kept, bundle)) {
    // Should the run end between the renames, the next run's recovery puts the
    // copy set aside back, or after the second keeps it to go back to.
    const std::string aside = sweptNameBeside(bundle) + kAsideSuffix;
    renameBeside(bundle, aside);
    try {
      renameBeside(kept, bundle);
    } catch (...) {
      renameBeside(aside, bundle);
      throw;
    }
    try {
      renameBeside(aside, kept);
    } catch (...) {
      // It stays set aside, for the next run's recovery to keep.
    }
  }
  std::vector<std::string> notes;
  settleInPlace(bundle, notes);
  if (!settings().keepEarlierCopy)
    if (auto note = removeEarlierCopy(kept)) notes.push_back(std::move(*note));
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
    // An earlier copy set aside, with the app in place and none kept: the one to go back to.
    if (name.ends_with(kAsideSuffix) && settings().keepEarlierCopy &&
        platform::kindOf(keptCopyOf(bundle)) == platform::ItemKind::none) {
      try {
        renameBeside(item, keptCopyOf(bundle));
        settle(bundle);
        continue;
      } catch (...) {
      }
    }
    if (auto note = removeEarlierCopy(item)) notes.push_back(std::move(*note));
  }
  return notes;
}

}  // namespace lumafen
