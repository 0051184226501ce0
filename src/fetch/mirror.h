#pragma once
// A site's mirror of the store's archives: where an administrator's cache is set,
// whether its address can be used, and where on it an archive lies. The store's
// answer always comes from the store; only the archive comes from the mirror, and
// its digest from that answer is what makes it trusted.

#include <optional>
#include <string>
#include <vector>

namespace lumafen {

/// The file, in the administrators' folder (platform::adminFolder), that names the
/// site's mirror.
inline constexpr const char* kMirrorFileName = "mirror";

/// The mirror an administrator set, and what was passed over on the way.
struct MirrorSetting {
  /// The address as written; nothing when none is set.
  std::optional<std::string> url;
  /// The file it was read from.
  std::string file;
  /// One sentence per setting that was ignored, for standard error.
  std::vector<std::string> notes;
};

/// The mirror named by the file `kMirrorFileName` in `folder`, read only when root
/// alone can change it (see platform::rootOnlyFile). Blank lines and lines beginning
/// with "#" are passed over; the file must hold one address on one line. A file that
/// fails either test is ignored with a note. Never raises.
MirrorSetting mirrorSettingIn(const std::string& folder);

/// Raises `Failure` with one sentence unless `url` can serve as a mirror: an
/// absolute http or https address with a host, and neither a query nor a fragment.
/// `setIn` names the file that set it, empty for the command line. The sentence
/// shows the address without its user part.
void checkMirror(const std::string& url, const std::string& setIn);

/// Where the archive at `archiveUrl` lies on `mirror` (a checked mirror address):
/// the mirror's address without its trailing "/", then the path and query of
/// `archiveUrl` as written. Raises `Failure` when `archiveUrl` has no path to map.
std::string mirroredUrl(const std::string& mirror, const std::string& archiveUrl);

}  // namespace lumafen
