#pragma once
// The fetching half of an update that reuses the installed copy: the release's
// manifest, the plan, and the byte ranges of the archive that hold what changed.
// The assembling half is ditto's ("ditto -a"), run by install() under the
// destination's turn.

#include <cstdint>
#include <exception>
#include <string>

#include "core/manifest.h"
#include "core/release.h"
#include "core/step.h"
#include "fetch/download.h"

namespace lumafen {

class Workspace;

/// Why an update gives way to the full download, in the same run: a short phrase
/// for the note that says so ("the server ignored the range request (200)").
class DeltaFallback : public std::exception {
 public:
  DeltaFallback(std::string reason, std::uint64_t bytesFetched)
      : reason(std::move(reason)), bytesFetched(bytesFetched) {}
  const char* what() const noexcept override { return reason.c_str(); }
  const std::string reason;
  /// What the attempt had downloaded before it gave way (the manifest, ranges).
  const std::uint64_t bytesFetched;
};

/// What the fetching gave: the files ditto assembles the new copy from.
struct DeltaFetched {
  /// The plan in ditto's form, and the archive with only the fetched ranges in it.
  std::string planFile, partialArchive;
  std::uint64_t bytesDownloaded = 0;
  std::uint64_t bytesReused = 0;
};

/// Fetches the manifest that `release` names from `source`'s kind of address (the
/// store's, or the same path on the mirror), at most the manifest reader's limit,
/// checks its SHA-256 and reads it; checks that it describes the release's archive
/// safely; plans the update of `bundle` (hashing the installed files); and fetches
/// the planned entries' ranges, nearby ones merged, one range per request, from
/// `source` into the workspace. Reports downloading through `step`; checks the room
/// for what it fetches (`temporary`, `into`) before the ranges are asked for.
/// Raises `Failure` for a manifest whose digest fails or that is damaged or unsafe
/// (a refusal: nothing is written into the destination) and for a transfer that
/// breaks off; `DeltaFallback` for a manifest that cannot be fetched, a plan that
/// would fetch more than half of the archive, and a server whose answers to range
/// requests cannot be used.
DeltaFetched fetchDelta(const Release& release, const ManifestRef& manifest, const Source& source,
                        const std::string& bundle, Workspace& workspace, const StepCallback& step,
                        const std::string& temporary, const std::string& into);

}  // namespace lumafen
