#pragma once
// The URL loading service: HTTP(S) transfers on threads of their own.
//
// Every transfer runs on a transfer thread that acts as its session's queue: all
// callbacks of one transfer come one at a time on that thread, never on the thread
// that started it (except a `KeptConnection`'s, which run on the calling thread). Every request and every redirect goes over https; plain http
// only to this machine's loopback address 127.0.0.1, judged from the URL as libcurl
// parses it, and never after https; a request for bytes checked by a digest
// afterwards may allow plain http to any host (`Request::plainHttpAnywhere`). Redirects are followed (at most 16). TLS peer
// and host verification is always on, with the system's CA store (or SSL_CERT_FILE
// when set, as the curl tool honours it). The time-out bounds connecting and every
// wait for the next byte; a request may add a deadline for the whole exchange and a
// least rate. Errors are `PlatformError`s whose text is one readable line; an
// address in it never carries a user name or password.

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

/// One request. Headers are sent in the order given. Only absolute URLs are
/// fetched: https ones, http ones whose host is 127.0.0.1 (any host with
/// `plainHttpAnywhere`), and file ones (never reached through a redirect).
struct Request {
  std::string url;
  /// Plain http to any host, for this request and its redirects (which stay within
  /// http and https): only for bytes that are checked against a digest from a
  /// secure answer afterwards, such as an archive from a site's mirror.
  bool plainHttpAnywhere = false;
  std::string method = "GET";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  /// Bounds connecting and each wait for the next byte; a steady transfer may take
  /// longer. Informational (1xx) answers do not count as a byte arriving.
  std::chrono::milliseconds timeout{std::chrono::seconds(60)};
  /// The whole exchange, redirects and informational answers included, ends with a
  /// time-out error after this long. 0: no limit.
  std::chrono::milliseconds deadline{0};
  /// Bytes per second: a transfer that receives fewer than this times `timeout`
  /// (in seconds) bytes of body within any stretch of `timeout` counts as stalled
  /// and ends with a time-out error. 0: any trickle keeps it going.
  std::int64_t minimumRate = 0;
  /// The most bytes received in all: the header lines of every answer (informational
  /// and redirecting ones included) and the body. More, or a body announced longer,
  /// ends the transfer with `BodyTooLarge`. 0: no limit.
  std::size_t maxAnswerSize = 0;
};

/// The loopback address to which plain http is allowed.
inline constexpr const char* kLoopbackHost = "127.0.0.1";

/// A transfer that failed on the way (no connection, refused, TLS, proxy, time-out,
/// a refused redirect). The description is the transfer library's line; `reason`
/// says the same in the installer's own words, naming the host or the proxy (never
/// with a password), e.g. "The name store.example could not be resolved."
/// `proxy` names the proxy, without its user part, when the failure was the proxy's.
class TransportError : public PlatformError {
 public:
  TransportError(const std::string& description, std::string reason, std::string proxy = "")
      : PlatformError(description), reason(std::move(reason)), proxy(std::move(proxy)) {}
  const std::string reason;
  const std::string proxy;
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
  /// When the status is 407 (Proxy Authentication Required): the proxy that the
  /// environment names for this address, without its user part; else empty.
  std::string proxy;
  /// The final answer's header fields as they came (at most 256), names in lower
  /// case, values without surrounding blanks.
  std::vector<std::pair<std::string, std::string>> headers;
  /// The value of the first field named `name` (lower case), or nothing.
  std::optional<std::string> header(const std::string& name) const {
    for (const auto& [field, value] : headers)
      if (field == name) return value;
    return std::nullopt;
  }
  /// How many fields are named `name` (lower case).
  std::size_t headerCount(const std::string& name) const {
    std::size_t count = 0;
    for (const auto& field : headers) count += field.first == name;
    return count;
  }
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

/// Requests run one after another on the calling thread over one kept connection:
/// a later request to the same server reuses it (and its TLS session) while the
/// server keeps it open, as many range requests of one file want. Each request
/// keeps every rule of the session above (https, plain http, redirects, time-outs,
/// least rate). One request at a time; the calls come on the calling thread.
class KeptConnection {
 public:
  /// Once, before the body's first byte: the final answer after redirects, with its
  /// header fields. Raising there ends the request with that error.
  using Answered = std::function<void(const Response& response)>;
  /// The body's bytes as they arrive. Raising there ends the request with that error.
  using Received = std::function<void(const char* data, std::size_t size)>;

  KeptConnection();
  ~KeptConnection();
  KeptConnection(const KeptConnection&) = delete;
  KeptConnection& operator=(const KeptConnection&) = delete;

  /// Runs `request` to its end and returns its final answer (with an empty body,
  /// `answered` is never called). Raises the transfer's error (a `TransportError`
  /// when it broke off) or what a callback raised.
  Response run(const Request& request, const Answered& answered, const Received& received);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

/// For an answer that came from a proxy rather than the server (407), a sentence
/// that names the proxy, e.g. "The answer 407 came from the proxy
/// http://proxy.example:3128, which wants a user name and password."; else empty.
std::string proxyAnswerNote(const Response& response);

/// A URL's scheme ("https", "http", "file", …) when `text` parses as an absolute
/// URL, else nothing.
std::optional<std::string> urlScheme(const std::string& text);

/// An absolute URL's parts as libcurl reads them: scheme in lower case, host (an
/// IPv6 address in brackets), port only when written; path, query (without "?")
/// and fragment (without "#") as written, each empty when absent.
struct UrlParts {
  std::string scheme;
  std::string host;
  std::string port;
  std::string path;
  std::string query;
  std::string fragment;
};
std::optional<UrlParts> urlParts(const std::string& text);

/// Whether `text` is a plain-http URL whose host is the loopback address 127.0.0.1.
bool isLoopbackHttp(const std::string& text);

/// "scheme://host[:port]" of an absolute URL, without user part, path or query.
std::optional<std::string> urlOrigin(const std::string& text);

/// `text` with the user part (user name, password, options) of its address removed,
/// for messages; also when it does not parse as a URL. Unchanged when it has none.
std::string withoutUserPart(const std::string& text);

}  // namespace lumafen::platform
