#pragma once
// The entry manifest of a zip archive as tests make it, independently of the
// product: Python's zipfile reads the archive, OpenSSL's hash of each entry's
// bytes is taken, and each entry's range runs from its local header to the next
// one (or to the central directory), data descriptor included.

#include <filesystem>

#include "core/manifest.h"

namespace lumafen::test {

/// The manifest of `archive`, entries in the order of their local headers.
Manifest manifestOfZip(const std::filesystem::path& archive);

}  // namespace lumafen::test
