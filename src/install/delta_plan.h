#pragma once
// The plan of an update that reuses the installed copy: which entries of the new
// release's archive the earlier copy already holds, byte for byte, and which must
// be fetched. A plain function over the manifest and the installed files; nothing
// here touches the network.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/manifest.h"

namespace lumafen {

/// One entry of the new copy.
struct PlannedEntry {
  /// Its index in the manifest's entries.
  std::size_t entry = 0;
  /// Its path inside the app: "" for the app's own folder, "Contents/Info.plist".
  std::string path;
  /// Taken from the installed copy (a file or link whose kind, mode, size and
  /// SHA-256 match the manifest's) rather than fetched; never for a folder.
  bool reused = false;
  /// For a reused file: the installed file's inode and status change time when it
  /// was hashed, so that the assembly links or copies only that same, unchanged file.
  std::uint64_t inode = 0;
  std::int64_t changed = 0;
};

struct DeltaPlan {
  /// Exactly the manifest's entries of the app, in the manifest's order: what the
  /// new copy holds, nothing more (entries the earlier copy had and the new
  /// release has not are left behind).
  std::vector<PlannedEntry> entries;
  /// The uncompressed bytes of the reused files and links.
  std::uint64_t bytesReused = 0;
  /// The archive bytes that hold the entries to fetch (their manifest ranges).
  std::uint64_t bytesToFetch = 0;
  /// Whether fetching those ranges costs at most half of the whole archive.
  bool worthwhile(const Manifest& manifest) const { return bytesToFetch <= manifest.archiveSize / 2; }
};

/// The permission bits an unpacking gives an entry with the manifest's `mode`:
/// set-id and sticky bits dropped, 0755 or 0644 when the archive recorded none.
unsigned unpackedMode(const ManifestEntry& entry);

/// Raises `Failure` unless `manifest`, as `readManifest` took it (paths, kinds and
/// ranges checked there), may build the app `appName` from the archive whose
/// SHA-256 is `archiveSha256`: it describes that archive, gives each entry a range
/// long enough for its local header and name, and names the app, if at all, as a
/// folder. Called before anything is fetched or written.
void checkManifest(const Manifest& manifest, const std::string& archiveSha256, const std::string& appName);

/// Plans the update of the copy at `installedApp` to the manifest's app `appName`
/// (the manifest's entries under "appName/"). The installed items are reached
/// inside the copy only, never through a link (platform::ItemInside), so nothing
/// outside it is read and no FIFO or device is opened; those that could match (same
/// kind, mode and size) are hashed by `workers` threads at once, each with a buffer
/// of 1 MiB, so memory stays bounded whatever the files' sizes; one that cannot be
/// read, or changes while it is hashed, is fetched. A link matches when its target
/// has the manifest's length and SHA-256. Call checkManifest() first.
DeltaPlan planUpdate(const Manifest& manifest, const std::string& appName, const std::string& installedApp,
                     unsigned workers = 8);

/// The plan in the form `ditto -a` reads (tools/ditto/assemble.h): the app's name,
/// then a line per entry with what it is, where its bytes lie and whether the
/// installed copy gives it; a newline in a name is written as a backslash and "n".
std::string assemblyPlanText(const DeltaPlan& plan, const Manifest& manifest, const std::string& appName);

}  // namespace lumafen
