#pragma once
// Downloading the release archive with progress reports.

#include <chrono>
#include <functional>
#include <string>

namespace lumafen {

/// Receives the share of the file received so far (bytes written / bytes expected),
/// on the transfer's own thread, never after `download` has returned.
using ProgressCallback = std::function<void(double)>;

/// Copies the file at `url` to the local file `to` (replacing what was there) and
/// blocks until the transfer has ended. The body is received into a temporary file
/// in `to`'s folder, removed on failure. A body announced larger than that folder's
/// free space fails before anything is written. Raises `Failure` for a status other than
/// 200 ("The download answered N. Try again later.") and for a transfer that did
/// not finish; raises `PlatformError` when the received file cannot be put at `to`.
void download(const std::string& url, const std::string& to, const ProgressCallback& progress);

/// The same with another time-out for connecting and for each wait for data (the
/// installer's is 60 seconds; tests use a short one).
void download(const std::string& url, const std::string& to, const ProgressCallback& progress,
              std::chrono::milliseconds timeout);

}  // namespace lumafen
