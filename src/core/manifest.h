#pragma once
// The entry manifest published beside a release's zip archive: what every entry of
// the archive holds and where its bytes lie in the archive, so that an update can
// reuse the installed copy's unchanged files and fetch only the byte ranges of the
// entries that changed. A plain value; `readManifest` (core/manifest.cpp) is the one
// bounded, strict reader of its published form (docs/store-protocol.md).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace lumafen {

/// What a release names of its manifest: where it lies and its SHA-256, both from
/// the store's answer (and, with trusted keys, under the release's signature).
struct ManifestRef {
  std::string url;
  /// 64 lower-case hexadecimal characters.
  std::string sha256;
};

struct ManifestEntry {
  enum class Kind { file, folder, link };
  /// The entry's path inside the archive, as the archive names it, without a
  /// trailing slash for folders ("Lumafen.app/Contents/MacOS/Lumafen").
  std::string path;
  Kind kind = Kind::file;
  /// The permission bits (and set-id/sticky bits) the entry is given, 0 to 07777.
  std::uint32_t mode = 0;
  /// Uncompressed size: the file's bytes, the link target's length, 0 for a folder.
  std::uint64_t size = 0;
  /// SHA-256 of the uncompressed bytes (of the target for a link); empty for a folder.
  std::string sha256;
  /// The zip compression method (0 stored, 8 deflate, ...) and CRC-32 of the entry.
  std::uint16_t method = 0;
  std::uint32_t crc32 = 0;
  /// The byte range [offset, offset + length) of the archive that holds the entry's
  /// local header, its data and its data descriptor, if any.
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

/// The reader's limits: the published form's size in bytes, its entries, and the
/// longest path and name (bytes) and link target an entry may have, as ditto takes them.
inline constexpr std::size_t kMaxManifestSize = 64u << 20;
inline constexpr std::size_t kMaxManifestEntries = 250000;
inline constexpr std::size_t kMaxManifestPath = 4095, kMaxManifestName = 255, kMaxManifestLinkTarget = 4095;
/// The largest size, offset or length: the largest integer every JSON reader keeps exactly.
inline constexpr std::uint64_t kMaxManifestNumber = (std::uint64_t{1} << 53) - 1;
/// The one format version this reader reads.
inline constexpr std::uint64_t kManifestFormat = 1;

struct Manifest {
  /// The archive this manifest describes: its total length and SHA-256.
  std::uint64_t archiveSize = 0;
  std::string archiveSha256;
  /// In the archive's order of local headers.
  std::vector<ManifestEntry> entries;
};

/// Reads the published form of a manifest (docs/store-protocol.md), bounded by the
/// limits above, and checks it whole: its format version, every member's presence
/// and type (no member twice, none the format does not name), each path plain and
/// relative and named once and beneath folders of the manifest only, each range
/// within the archive and apart from the others, in increasing order, and each
/// size, mode, method and digest in range for its kind. Raises `Failure` with the
/// user's sentence and the fault as its reason. Pure; safe from any thread.
Manifest readManifest(std::string_view bytes);

}  // namespace lumafen
