#pragma once
// The administrators' folder (/etc/lumafen-setup) and the files in it that only the
// system's administrator can change: the site's mirror, the folder of trusted keys.
// Its one home: every reader of an administrators' setting goes through here.
// Safe from any thread.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace lumafen::platform {

/// The administrators' folder: /etc/lumafen-setup, or $LUMAFEN_TEST_SETTINGS_DIR
/// when set in a program that called honourTestFolders().
std::string adminFolder();

/// The administrators' folder of trusted keys: /etc/lumafen-setup/trusted-keys.d,
/// or $LUMAFEN_TEST_TRUSTED_KEYS_DIR when set in a program that called
/// honourTestFolders().
std::string trustedKeysFolder();

/// Lets the two test variables above replace the system's folders in this process.
/// Called only by the tests' own build of the installer, before anything reads a
/// setting; the installed program never calls it, so it honours neither variable.
void honourTestFolders();

/// One item of an administrators' folder: read, or passed over with a reason.
struct AdminFile {
  std::string path;
  /// The file's bytes when it was read.
  std::string content;
  /// Why the item was passed over, as the end of a sentence ("it isn't owned by
  /// root"); empty when it was read.
  std::string refusal;
};

/// The most bytes of one such file that are read; a larger file is passed over.
inline constexpr std::size_t kMaxAdminFileSize = 64 * 1024;

/// The items directly in `folder` whose names do not begin with ".", in name
/// order. Only what root alone can change is read: the folder, every folder above
/// it and each file must be owned by root; the folder and each file must be
/// writable by neither group nor others, and so must every folder above it unless
/// it is sticky (as /tmp: there nobody but root may move root's entries); each file
/// must be a regular file (a link is not followed) of at most kMaxAdminFileSize
/// bytes. Links in the folder's path are resolved first, and the path they lead to
/// is the one tested. An absent folder gives nothing (a symbolic link in its place
/// or above it that leads to nothing is no absent folder: it fails the test); a
/// folder that fails the test, or cannot be read, gives one item for itself with
/// its refusal. Never raises.
std::vector<AdminFile> rootOnlyFiles(const std::string& folder);

/// The one file `name` in `folder`, read under the same test as rootOnlyFiles
/// (the folders' and the file's); nothing when the folder or the file is absent.
/// A folder that fails the test gives the file's item with the folder's refusal.
/// Never raises.
std::optional<AdminFile> rootOnlyFile(const std::string& folder, const std::string& name);

/// The one value of an administrators' file that names one setting (the mirror,
/// the hold): read, or passed over with a reason.
struct AdminValue {
  std::string path;
  /// The file's one value line (see settingLines); absent when it holds none or
  /// was passed over.
  std::optional<std::string> value;
  /// Why the file was passed over, as the end of a sentence; empty when it was read.
  std::string refusal;
};

/// The file `name` in `folder` read as rootOnlyFile reads it, and its value lines
/// as settingLines gives them: more than one is refused with `moreThanOne` (the
/// end of a sentence). Nothing when the folder or the file is absent. Never raises.
std::optional<AdminValue> rootOnlyValue(const std::string& folder, const std::string& name,
                                        const std::string& moreThanOne);

}  // namespace lumafen::platform
