#pragma once
// One HTTP(S) or file transfer through libcurl, run on the calling thread: the
// handles, the callbacks, redirects and time-outs, and the one place where curl's
// codes become a `PlatformError`. The URL session builds its tasks on this.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>

#include "platform/url_session.h"

namespace lumafen::platform {

/// curl's largest receive buffer; a download's file writes are gathered to the same size.
inline constexpr std::size_t kDownloadBufferSize = 512 * 1024;

/// Where a transfer's body goes, one delivery at a time, on the transfer thread.
class BodySink {
 public:
  virtual ~BodySink() = default;
  /// `expected` is the whole body's announced length, -1 when none was announced.
  virtual void write(const char* data, std::size_t size, std::int64_t expected) = 0;
  /// Once, before the first `write`: the final answer (after redirects), its
  /// status and header fields. Raising here ends the transfer with that error.
  virtual void answered(const Response& /*response*/) {}
};

/// libcurl's handles kept from one transfer to the next, so that a later request
/// to the same server reuses the connection (and its TLS session) while the server
/// keeps it open. One transfer at a time.
class KeptHandles {
 public:
  KeptHandles();
  ~KeptHandles();
  KeptHandles(const KeptHandles&) = delete;
  KeptHandles& operator=(const KeptHandles&) = delete;
  struct Parts;
  const std::unique_ptr<Parts> parts;
};

/// How a transfer ended: the final answer when one came, and the error, if any.
struct TransferOutcome {
  std::optional<Response> response;
  std::exception_ptr error;
};

/// Runs `request` to its end on the calling thread, handing the body to `sink` as
/// it arrives (curl's largest buffers when `largeBuffers`). Never raises: every
/// failure, including one `sink` raises, is in the outcome.
/// With `kept`, the transfer runs on those handles (their options reset first) and
/// leaves its connection in them.
TransferOutcome runTransfer(const Request& request, BodySink& sink, bool largeBuffers, KeptHandles* kept = nullptr);

}  // namespace lumafen::platform
