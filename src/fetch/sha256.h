#pragma once
// SHA-256 checksums as text, and the checksum of a file.

#include <string>

#include "platform/digest.h"
#include "platform/files.h"

namespace lumafen {

/// `digest` as 64 lower-case hexadecimal characters.
std::string hexDigest(const platform::Sha256Digest& digest);

/// The SHA-256 of the whole file at `of`, as 64 lower-case hexadecimal characters.
/// Reads the file in 1 MiB chunks, so memory stays bounded whatever its size.
/// Raises `PlatformError` when the file cannot be opened or a read fails midway.
std::string sha256(const std::string& of);

/// The SHA-256 of the regular file `item` from where its reading stands to its
/// end, read as `sha256(path)` reads. Raises `PlatformError` for another kind of
/// item and when a read fails.
std::string sha256(platform::ItemInside& item);

}  // namespace lumafen
