#pragma once
// The URL loading service: HTTP(S) transfers on threads of their own.
//
// Every transfer runs on a transfer thread that acts as its session's queue: all
// callbacks of one transfer come one at a time on that thread, never on the thread
// that started it. Redirects are followed (at most 16, to http or https only, never
// from https to plain http). TLS peer and host verification is always on, with the
// system's CA store (or SSL_CERT_FILE when set, as the curl tool honours it). The
// time-out bounds connecting and every wait for the next byte, never the whole
// transfer. Errors are `PlatformError`s whose text is one readable line.

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/failure.h"
#include "platform/digest.h"

namespace lumafen::platform {

/// One request. Headers are sent in the order given. Only absolute http, https and
/// file URLs are fetched.
struct Request {
  std::string url;
  std::string method = "GET";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  /// Bounds connecting and each wait for the next byte; a steady transfer may take longer.
  std::chrono::milliseconds timeout{std::chrono::seconds(60)};
  /// For data tasks: the most body bytes kept in memory. A longer (or longer
  /// announced) body ends the transfer with `BodyTooLarge`. 0: no limit.
  std::size_t maxBodySize = 0;
};

/// A data task's body was longer than its request allowed.
class BodyTooLarge : public PlatformError {
 public:
  using PlatformError::PlatformError;
};

/// The final answer after redirects.
struct Response {
  std::string url;
  /// True when the final URL's scheme is http or https; only then is `statusCode` meaningful.
  bool isHttp = false;
  std::int64_t statusCode = 0;
};

/// The whole exchange's outcome, each part possibly absent.
using DataCompletion = std::function<void(std::optional<std::string> body,
                                          std::optional<Response> response,
                                          std::exception_ptr error)>;

/// A data task under way. Letting go of it waits until its transfer thread has
/// ended, which is at most the moment after its completion returns: no transfer
/// thread may still be tearing down while the process exits, since the libraries'
/// own clean-up at exit would race it.
class DataTask {
 public:
  explicit DataTask(std::thread transfer) : transfer_(std::move(transfer)) {}
  ~DataTask() {
    if (transfer_.joinable()) transfer_.join();
  }
  DataTask(DataTask&&) noexcept = default;
  DataTask& operator=(DataTask&&) = delete;

 private:
  std::thread transfer_;
};

/// Starts one exchange on the shared session and returns at once. `completion` is
/// called exactly once, on the transfer thread, with the whole body in memory.
/// Keep the task until the completion has been waited for.
[[nodiscard]] DataTask startDataTask(const Request& request, DataCompletion completion);

/// Receives a download's calls, one at a time, on the session's transfer thread.
class DownloadDelegate {
 public:
  virtual ~DownloadDelegate() = default;
  /// At most once, before the first byte of a body is kept, when the answer announces
  /// the body's length: that length. Raising here ends the transfer with that error,
  /// before anything is written.
  virtual void willReceive(std::int64_t /*expected*/) {}
  /// Zero or more times: this delivery's bytes, bytes written in all, bytes expected
  /// in all (-1 when the answer announces no length).
  virtual void didWriteData(std::int64_t bytes, std::int64_t totalWritten, std::int64_t totalExpected) = 0;
  /// At most once, when a body was received: the file holding it, which the session
  /// removes when this call returns unless it was moved away, and the SHA-256 of that
  /// file's bytes, computed as they were written, so the file need not be read again.
  virtual void didFinishDownloading(const std::optional<Response>& response, const std::string& temporaryFile,
                                    const Sha256Digest& sha256) = 0;
  /// Exactly once, always last: the transport error (or one that the calls above
  /// raised), or null.
  virtual void didComplete(std::exception_ptr error) = 0;
};

/// A session of its own for downloads; holds its delegate until invalidated.
class DownloadSession {
 public:
  /// The body is kept in a temporary file in `folder` (the user's temporary folder
  /// when empty); a folder beside the body's destination lets it be moved there
  /// without a copy, and keeps it inside whatever owns that folder.
  explicit DownloadSession(std::shared_ptr<DownloadDelegate> delegate, std::string folder = "");
  /// Invalidates the session if that has not happened yet.
  ~DownloadSession();
  DownloadSession(const DownloadSession&) = delete;
  DownloadSession& operator=(const DownloadSession&) = delete;

  /// Starts the session's one download of `request` into a temporary file of the
  /// session's; returns at once. A second call raises std::logic_error. A body whose
  /// announced length does not fit the folder's file system ends the transfer
  /// before anything is written, with the system's "No space left on device".
  void startDownload(const Request& request);
  /// Lets the running transfer finish, then ends the session and lets go of the delegate.
  void finishTasksAndInvalidate();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

/// A URL's scheme ("https", "http", "file", …) when `text` parses as an absolute
/// URL, else nothing.
std::optional<std::string> urlScheme(const std::string& text);

}  // namespace lumafen::platform
