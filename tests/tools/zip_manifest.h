#pragma once
// The entry manifest of a zip archive as a release's maker publishes it: made by
// the maker's tool (release-signer manifest) and read by the installer's reader.

#include <filesystem>

#include "core/manifest.h"

namespace lumafen::test {

/// The manifest of `archive`, entries in the order of their local headers.
Manifest manifestOfZip(const std::filesystem::path& archive);

}  // namespace lumafen::test
