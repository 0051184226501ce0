#pragma once
// Packs an app bundle folder into a zip archive the way a release is shipped.

#include <filesystem>

namespace lumafen::store {

/// Writes the tree at `folder` into a new zip at `archive`, every entry under the
/// folder's own name ("Lumafen.app/..."): folders, regular files and symbolic links
/// (stored as links, never followed), with their permission bits and modification
/// times. Raises std::runtime_error with one sentence on any failure.
void zipFolder(const std::filesystem::path& folder, const std::filesystem::path& archive);

}  // namespace lumafen::store
