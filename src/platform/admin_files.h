#pragma once
// Files that only the system's administrator can change, read from a folder of
// settings (such as /etc/lumafen-setup/trusted-keys.d). Safe from any thread.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace lumafen::platform {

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
/// order. Only what root alone can change is read: the folder and each file must
/// be owned by root and writable by neither group nor others, and each file must
/// be a regular file (a link is not followed) of at most kMaxAdminFileSize bytes.
/// An absent folder gives nothing; a folder that fails the test, or cannot be
/// read, gives one item for itself with its refusal. Never raises.
std::vector<AdminFile> rootOnlyFiles(const std::string& folder);

/// The one file `name` in `folder`, read under the same test as rootOnlyFiles
/// (the folder's and the file's); nothing when the folder or the file is absent.
/// A folder that fails the test gives the file's item with the folder's refusal.
/// Never raises.
std::optional<AdminFile> rootOnlyFile(const std::string& folder, const std::string& name);

}  // namespace lumafen::platform
