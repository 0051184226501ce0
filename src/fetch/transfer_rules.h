#pragma once
// What the download and the range requests share: their time-outs and the one
// wording of a transfer that did not finish.

#include <chrono>
#include <cstdint>
#include <exception>
#include <string>

#include "core/failure.h"

namespace lumafen {

/// Bounds connecting, each wait for data and the window of the least rate.
inline constexpr std::chrono::seconds kTransferTimeout{60};
/// Bytes per second: less than this over a whole time-out window is a stall.
inline constexpr std::int64_t kLeastRate = 1024;

/// The `Failure` for a transfer from the store (`mirror` empty) or from the mirror
/// `mirror` that ended on the way with `error`: "The download didn't finish. …
/// (why)" or "The download from the mirror M didn't finish. … (why)", with the
/// transport's reason when a proxy was at fault.
Failure unfinishedTransfer(const std::string& mirror, std::exception_ptr error);

}  // namespace lumafen
