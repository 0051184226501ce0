/*
 * Turns a release's manifest and the installed bundle into two workspace files, a plan and a
 * partial archive, from which the caller has ditto build the new copy. Each check comes before the
 * work that relies on it: the digest before parsing, the plan's worth before the room, the room
 * before the ranges are requested. A DeltaFallback carries the bytes already spent, so that the
 * caller can count them and go on to the whole archive; a Failure ends the run.
 */
#include "install/delta_update.h"

#include <memory>

#include "core/byte_count.h"
#include "core/describe.h"
#include "core/failure.h"
#include "core/settings.h"
#include "core/text.h"
#include "fetch/mirror.h"
#include "fetch/range_fetch.h"
#include "install/delta_plan.h"
#include "install/preflight.h"
#include "install/workspace.h"
#include "platform/files.h"

namespace lumafen {

namespace {

/// Ranges closer than this are fetched as one: a request costs more than these
/// few bytes between two changed entries.
constexpr std::uint64_t kMergeGap = 32 << 10;

std::string readWhole(const std::string& path) {
  platform::FileReader file(path);
  std::string bytes;
  char chunk[1 << 16];
  while (std::size_t got = file.read(chunk, sizeof chunk)) bytes.append(chunk, got);
  return bytes;
}

}  // namespace

DeltaFetched fetchDelta(const Release& release, const ManifestRef& ref, const Source& source, const std::string& bundle,
                        Workspace& workspace, const StepCallback& step, const std::string& temporary,
                        const std::string& into) {
  DeltaFetched fetched;
  const std::string manifestFile = workspace / "manifest.json";
  const Source manifestSource =
      source.mirror.empty() ? Source(ref.url) : Source(mirroredUrl(source.mirror, ref.url), source.mirror);
  std::string digest;
  try {
    // An oversized manifest raised here is caught just below like a network error, so it leads to
    // the full download instead of ending the run.
    digest = download(manifestSource, manifestFile, {}, [](std::int64_t length, std::int64_t) {
      if (length > static_cast<std::int64_t>(kMaxManifestSize))
        throw Failure(fill(text("The manifest is larger than %s, the most the installer takes."),
                           {binaryBytes(kMaxManifestSize)}));
    });
  } catch (const std::exception& error) {
    throw DeltaFallback(fill(text("the manifest could not be fetched (%s)"), {describe(error)}), 0);
  }
  // Measured now, since the file is removed once it has been read.
  fetched.bytesDownloaded = platform::fileSize(manifestFile);
  // Outside the try above, so that a wrong digest is a refusal and never becomes a fallback.
  if (digest != ref.sha256)
    throw Failure(text("The update's manifest doesn't match the Store's checksum. Try again."));
  const Manifest manifest = readManifest(readWhole(manifestFile));
  // Read once; gone before anything is flushed, so that it never reaches the disk.
  platform::removeAll(manifestFile);
  checkManifest(manifest, release.sha256, settings().appName);
  // The same most as a whole download's, whose sentence it is.
  if (manifest.archiveSize > settings().maxArchiveBytes) throw archiveTooLarge(settings().maxArchiveBytes);

  const DeltaPlan plan = planUpdate(manifest, settings().appName, bundle);
  // Only the manifest has been downloaded at this point, so giving way costs no more than that.
  if (!plan.worthwhile(manifest))
    throw DeltaFallback(fill(text("the changes take %s of the archive's %s, more than half"),
                             {binaryBytes(plan.bytesToFetch), binaryBytes(manifest.archiveSize)}),
                        fetched.bytesDownloaded);
  fetched.bytesReused = plan.bytesReused;
  std::vector<ByteRange> ranges;
  for (const PlannedEntry& planned : plan.entries) {
    const ManifestEntry& entry = manifest.entries[planned.entry];
    // Reused entries come from the installed copy, and folders have no bytes to fetch.
    if (!planned.reused && entry.kind != ManifestEntry::Kind::folder) ranges.push_back({entry.offset, entry.length});
  }
  ranges = mergeRanges(std::move(ranges), kMergeGap);
  std::uint64_t total = 0;
  // Summed after merging, so that the gaps count too: 1,000 bytes at 0 and 500 at 21,000 lie
  // 20,000 apart, under the 32,768 of kMergeGap, and become one range of 21,500.
  for (const ByteRange& range : ranges) total += range.length;
  checkRoomFor(total, temporary, into);

  fetched.planFile = workspace / "plan";
  {
    // A working file of this run only, read once by the helper: never flushed.
    const std::string planText = assemblyPlanText(plan, manifest, settings().appName);
    platform::FileWriter planFile(fetched.planFile);
    planFile.writeAt(0, planText.data(), planText.size());
    planFile.close();
  }
  fetched.partialArchive = workspace / "ranges.zip";
  step(Step::downloadingAt(0));
  // What has arrived so far, counted also when the server's answers are refused.
  std::uint64_t arrived = 0;
  try {
    arrived = fetchRanges(source, ranges, manifest.archiveSize, fetched.partialArchive,
                          [&step, &arrived](std::uint64_t received, std::uint64_t all) {
                            // Kept up to date here because a throwing fetchRanges never reaches
                            // the assignment of its result.
                            arrived = received;
                            // Zero divided by zero would report a fraction that is not a number.
                            if (all == 0) return;
                            step(Step::downloadingAt(static_cast<double>(received) / static_cast<double>(all),
                                                     static_cast<std::int64_t>(received), static_cast<std::int64_t>(all)));
                          });
  } catch (const RangeRefused& refused) {
    platform::removeAll(fetched.partialArchive);
    // Only a refusal becomes a fallback; other exceptions pass through to the caller. The
    // manifest's size is already in bytesDownloaded, so the sum covers both.
    throw DeltaFallback(refused.reason, fetched.bytesDownloaded + arrived);
  }
  fetched.bytesDownloaded += arrived;
  return fetched;
}

}  // namespace lumafen
