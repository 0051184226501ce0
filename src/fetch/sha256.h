#pragma once
// The checksum of a file.

#include <string>

namespace lumafen {

/// The SHA-256 of the whole file at `of`, as 64 lower-case hexadecimal characters.
/// Reads the file in 1 MiB chunks, so memory stays bounded whatever its size.
/// Raises `PlatformError` when the file cannot be opened or a read fails midway.
std::string sha256(const std::string& of);

}  // namespace lumafen
