#pragma once
// The order of release versions, for telling an older release from a newer one.

#include <string_view>

namespace lumafen {

/// How one version stands to another.
enum class VersionOrder { older, same, newer, unordered };

/// How `version` stands to `other`. Both must be dot-separated numbers ("1.10.0",
/// "2", "0.9.12": digits only, no empty part), compared part by part as numbers of
/// any length, a missing part counting as 0 — so 1.10.0 is newer than 1.9.0 and
/// 1.0 is the same as 1.0.0. Any other text (empty, "1.0-beta", "v2", " 1.0")
/// cannot be ordered: `unordered`, which no caller may take for older.
VersionOrder compareVersions(std::string_view version, std::string_view other);

}  // namespace lumafen
