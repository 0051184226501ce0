#pragma once
// Parts of a file fetched by HTTP range requests, one range per request over one
// kept connection, each answer held to exactly what was asked.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/failure.h"
#include "fetch/download.h"

namespace lumafen {

/// `length` bytes of a file from `offset`.
struct ByteRange {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

/// Merges ranges that lie within `gap` bytes of each other (sorted, never
/// overlapping). Overlapping and touching ranges are always merged; empty ranges
/// are left out.
std::vector<ByteRange> mergeRanges(std::vector<ByteRange> ranges, std::uint64_t gap);

/// Why a server's answer to a range request cannot be used; the update then falls
/// back to the whole download. `reason` is a short English phrase for a note ("the
/// server ignored the range request (200)"); the message is a sentence holding it.
struct RangeRefused : Failure {
  explicit RangeRefused(std::string why);
  std::string reason;
};

/// Fetches each range with ONE range per request, in order, writing the bytes into
/// `file` (opened or created, not truncated) at the same offsets. Every answer must
/// be 206 with exactly the asked Content-Range "bytes A-B/TOTAL" and TOTAL ==
/// totalLength, no Content-Encoding but identity, and exactly that many bytes;
/// anything else (200, a multipart answer, an encoded answer,
/// a wrong range or total, a Content-Length other than the range's, a body short of
/// it or beyond it, when the server ends the body itself) raises RangeRefused.
/// `progress` gets bytes received so far of the sum. Returns bytes received.
///
/// The requests go from `source` as the download's do: the store's addresses over
/// https only, a mirror's also over plain http; redirects as the download follows
/// them (the range asked again of the new address); the same time-outs and least
/// rate; each exchange receives at most its range and 1 MiB of header lines. One
/// connection is kept for all of them while the server allows. A
/// transfer that breaks off (a body cut short of its announced length included)
/// raises the download's `Failure` ("The download didn't finish. …"); a file that
/// cannot be written raises `PlatformError`. Empty ranges are not asked for; a
/// range reaching past `totalLength` is a caller's mistake (std::invalid_argument,
/// before any request).
std::uint64_t fetchRanges(const Source& source, const std::vector<ByteRange>& ranges, std::uint64_t totalLength,
                          const std::string& file,
                          const std::function<void(std::uint64_t received, std::uint64_t total)>& progress);

/// The same with another time-out (the installer's is 60 seconds; tests use a short one).
std::uint64_t fetchRanges(const Source& source, const std::vector<ByteRange>& ranges, std::uint64_t totalLength,
                          const std::string& file,
                          const std::function<void(std::uint64_t received, std::uint64_t total)>& progress,
                          std::chrono::milliseconds timeout);

}  // namespace lumafen
