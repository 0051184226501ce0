#pragma once
// The store's current release for this machine: a plain value, copied freely.

#include <optional>
#include <string>

#include "core/manifest.h"

namespace lumafen {

struct Release {
  /// The version as the store gave it; may be empty.
  std::string version;
  /// Where the release's zip archive is downloaded from.
  std::string url;
  /// The archive's expected SHA-256: 64 lower-case hexadecimal characters.
  std::string sha256;
  /// The entry manifest the store names beside the archive, when it names one and
  /// it is as trusted as the archive (with trusted keys: under the signature).
  std::optional<ManifestRef> manifest = {};
  /// Why a manifest the store named is not used (a sentence for the user), when
  /// it is not; empty otherwise.
  std::string manifestNote = {};
};

}  // namespace lumafen
