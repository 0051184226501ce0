#pragma once
// Downloading the release archive with progress reports.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "core/failure.h"

namespace lumafen {

/// How much of the file has arrived: `received` of `expected` bytes (expected > 0).
struct Transferred {
  std::int64_t received = 0;
  std::int64_t expected = 0;
  /// The share received: received / expected.
  double fraction() const { return static_cast<double>(received) / static_cast<double>(expected); }
};

/// Receives how much of the file has arrived, whenever more has, on the transfer's
/// own thread, never after `download` has returned. Not called while the file's
/// size is unknown.
using ProgressCallback = std::function<void(const Transferred&)>;

/// The room check's hook, on the transfer's own thread. With an announced length:
/// called once with it, before anything of the file is written (`kept` 0). Without
/// one: called as the file grows, each time another MiB has arrived, with the
/// length so far, all of it `kept` on disk already. Raising there ends the
/// download, which then raises that same error unchanged and removes what it kept.
using LengthCallback = std::function<void(std::int64_t length, std::int64_t kept)>;

/// Where a file is downloaded from: the store's own address, or an address on a
/// site's mirror (see fetch/mirror.h).
struct Source {
  // Implicit on purpose: a plain address is the store's.
  Source(std::string url) : url(std::move(url)) {}
  Source(const char* url) : url(url) {}
  Source(std::string url, std::string mirror) : url(std::move(url)), mirror(std::move(mirror)) {}

  std::string url;
  /// The mirror that `url` lies on, as set; empty for the store. A mirror may be
  /// reached, and redirect, over plain http to any host, since what it serves is
  /// checked against the store's digest; its failures name it: "The mirror M
  /// answered N to the download. Check the mirror, or ask its administrator." and
  /// "The download from the mirror M didn't finish. Check the mirror, or ask its
  /// administrator. (…)".
  std::string mirror;
};

/// The sentence for an archive larger than the installer takes (`most` bytes,
/// `Settings::maxArchiveBytes`), the same whichever way it would be fetched.
Failure archiveTooLarge(std::uint64_t most);

/// Copies the file at `from` to the local file `to` (replacing what was there) and
/// blocks until the transfer has ended. The body is received into a temporary file
/// in `to`'s folder, removed on failure. A body announced larger than that folder's
/// free space fails before anything is written. A body larger than the settings'
/// `maxArchiveBytes` fails with "The download is larger than %s, the most the
/// installer takes. …": before anything is written when its length is announced,
/// as soon as it has grown past it when not. Returns the SHA-256 of the file put
/// at `to`, as 64 lower-case hexadecimal characters, computed while it was written
/// (the file is not read back). Raises `Failure` for a status other than 200
/// ("The download answered N. Try again later.") and for a transfer that did not
/// finish, stalled included: nothing for a whole time-out, or less than 1 KiB a
/// second over one; raises `PlatformError` when the received file cannot be put
/// at `to`.
[[nodiscard]] std::string download(const Source& from, const std::string& to, const ProgressCallback& progress,
                                   const LengthCallback& announced = {});

/// The same with another time-out for connecting, for each wait for data and for
/// the window over which the least rate is measured (the installer's is 60
/// seconds; tests use a short one).
[[nodiscard]] std::string download(const Source& from, const std::string& to, const ProgressCallback& progress,
                                   std::chrono::milliseconds timeout, const LengthCallback& announced = {});

}  // namespace lumafen
