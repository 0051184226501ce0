#pragma once
// The earlier copy that an update keeps beside the app, to go back to, and the
// note a rollback leaves so that unattended runs do not install again the
// version it went back from.
//
// Both live beside the bundle, hidden, under names a user can read:
// "." + the bundle's name + ".previous" (a whole app) and
// "." + the bundle's name + ".rolled-back-from" (one line: a version). They are
// in the destination rather than in a folder of their own so that whoever may
// replace the app may keep and read them, on the file system where the copy can
// be put back by renames, and so that they go when the destination goes.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace lumafen {

/// The longest note of a rollback that is read: a version and a line feed.
inline constexpr std::size_t kRollbackNoteMost = 256;

/// Where the earlier copy of `bundle` is kept: beside it, "." + its name + ".previous".
std::string keptCopyOf(const std::string& bundle);

/// Where the note of the last rollback of `bundle` is: beside it, "." + its name +
/// ".rolled-back-from".
std::string rollbackNoteOf(const std::string& bundle);

/// The version the copy at `bundle` was rolled back from, as its note says. Nothing
/// when there is no note, or it is no regular file (a link there is not followed),
/// is longer than `kRollbackNoteMost` bytes, or holds no version on its one line
/// (a control character there counts as none). Never waits, never fails.
std::optional<std::string> rolledBackFrom(const std::string& bundle);

/// Leaves the note that the copy at `bundle` was rolled back from `version`, in one
/// step (the file flushed; its entry in the folder is the caller's to flush).
/// Raises `PlatformError`.
void noteRollbackFrom(const std::string& bundle, const std::string& version);

/// Removes the note of a rollback of `bundle`; none there is no error, and one that
/// cannot be removed stays (it only keeps unattended runs from one version).
void forgetRollback(const std::string& bundle);

/// Makes each regular file of the new copy `staged` that the installed copy
/// `installed` holds unchanged a hard link to the installed file, so that the two
/// copies share its data: the same relative path, length, permissions, owner,
/// group and modification time, on the same file system, and the same SHA-256.
/// Any other file stays separate. The installed copy's files are never written:
/// only the staged copy's names change, and its folders keep their times. A file that cannot be compared or linked
/// stays as it was. Returns the bytes now shared. Never fails.
std::uint64_t shareUnchangedFiles(const std::string& installed, const std::string& staged);

}  // namespace lumafen
