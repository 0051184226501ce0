#pragma once
// Putting a new bundle in place of an earlier one so that no moment loses both.
//
// The new copy is staged beside the bundle (same folder, hidden name "." + the
// bundle's name + "-" + a UUID; an earlier copy set aside adds "-old"), then put in
// place. Nothing else beside the bundle is ever touched. All of this runs under the
// destination's lock, so every staged item found there under the lock belongs to a
// run that died.

#include <optional>
#include <string>
#include <vector>

namespace lumafen {

/// Puts the complete folder `staging` at `bundle`, which may or may not exist;
/// `staging` is gone afterwards. The earlier copy becomes the kept copy
/// (`keptCopyOf`) in place of the one kept before, which is removed; when the
/// settings keep no earlier copy, it is removed with any kept before. At every moment a
/// complete app is at `bundle` or, for the instant between two renames where the
/// file system cannot exchange names, set aside as `staging` + "-old", which
/// `recoverReplacement` puts back. `staging` must already be on stable storage;
/// the renames are put there too (the folder flushed) before the earlier copy is
/// removed and before this returns, so a power cut at any moment leaves a whole
/// app at `bundle` or set aside. Raises `PlatformError` only while `bundle` is as
/// it was (`staging` is then removed): once the new copy is in place nothing
/// fails the call. An earlier copy that cannot be removed then stays beside it
/// under its staged name, for the next run to remove, and a flush that fails
/// leaves the new copy in place; the notes that say so are given back.
std::vector<std::string> replaceBundle(const std::string& staging, const std::string& bundle);

/// The same by renames only (set the earlier copy aside, move the new one in,
/// remove the earlier one), as on file systems that cannot exchange two names.
std::vector<std::string> replaceBundleByRenames(const std::string& staging, const std::string& bundle);

/// Puts the kept copy (`keptCopyOf`), a complete app, at `bundle` in the way
/// `replaceBundle` puts a new one, and the copy it replaces in the kept copy's place
/// (removed when the settings keep no earlier copy). The same promises for every
/// moment and a power cut; raises `PlatformError` only while `bundle` is as it was.
std::vector<std::string> putBackKeptCopy(const std::string& bundle);

/// Finishes what a run that died left beside `bundle`: an earlier copy set aside
/// with no bundle in place goes back; every other staged item is removed. Never
/// raises: what cannot be removed stays, and a note for each says where and why.
std::vector<std::string> recoverReplacement(const std::string& bundle);

}  // namespace lumafen
