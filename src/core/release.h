#pragma once
// The store's current release for this machine: a plain value, copied freely.

#include <string>

namespace lumafen {

struct Release {
  /// The version as the store gave it; may be empty.
  std::string version;
  /// Where the release's zip archive is downloaded from.
  std::string url;
  /// The archive's expected SHA-256: 64 lower-case hexadecimal characters.
  std::string sha256;
};

}  // namespace lumafen
