#pragma once
// The entry manifest of a final zip archive, as the maker publishes it beside the
// archive (docs/store-protocol.md): read with ditto's own zip index and decoders,
// so that it says what ditto will unpack.

#include <string>

namespace lumafen::release {

/// The manifest of the archive at `path` in its published form, one entry a line,
/// checked by the installer's own reader (readManifest) before it is returned.
/// Every entry ditto writes is in it, in the order of the local headers; entries
/// ditto passes over (resource forks under "__MACOSX/", a path named again later)
/// are not. Each file's bytes are decoded and checked against their CRC-32 on the
/// way, through one unnamed temporary file, so memory stays small whatever the
/// entries' sizes. Raises std::runtime_error (ditto's refusal, or the reader's
/// reason) for an archive that ditto would not unpack or whose manifest the
/// installer would not read.
std::string archiveManifest(const std::string& path);

/// The SHA-256 of `bytes` as 64 lower-case hexadecimal characters.
std::string sha256OfBytes(const std::string& bytes);

}  // namespace lumafen::release
