#pragma once
// A plain HTTP server on 127.0.0.1 that serves files from memory and answers
// range requests: rightly, or in one of the wrong ways real servers and caches
// answer them, for the update's fallbacks. One connection per request (each
// answer ends with its connection); it counts the requests and body bytes sent.

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace lumafen::test {

class FileServer {
 public:
  enum class Ranges {
    honour,     ///< 206 with the asked range
    ignore,     ///< 200 with the whole file, as servers without range support do
    shifted,    ///< 206 whose Content-Range and bytes start one byte later than asked
    wrongTotal, ///< 206 with the asked bytes but a total one byte short
    multipart,  ///< 206 as multipart/byteranges holding the one asked range
    hold,       ///< the range request is read and never answered
    wrongBytes, ///< 206 with the asked headers but the range's second half of other bytes
    encoded,    ///< 206 with the asked range, but as if gzip-encoded (Content-Encoding: gzip)
  };

  FileServer();
  ~FileServer();
  FileServer(const FileServer&) = delete;
  FileServer& operator=(const FileServer&) = delete;

  /// Serves `bytes` at `path` ("/downloads/a.zip"); other paths answer 404.
  void put(const std::string& path, std::string bytes);
  void setRanges(Ranges ranges) { ranges_ = ranges; }
  /// Answers a request for `path` with a redirect (302) to `url`.
  void redirect(const std::string& path, const std::string& url);
  /// Whole answers (200) sent chunked, without a Content-Length, as a server that
  /// makes them on the fly does.
  void setChunked(bool chunked) { chunked_ = chunked; }
  /// "http://127.0.0.1:PORT" followed by `path`.
  std::string url(const std::string& path = "") const;
  /// Body bytes sent so far, and requests answered.
  std::uint64_t bytesSent() const { return bytesSent_; }
  int rangeRequests() const { return rangeRequests_; }
  /// Whether a range request is being held (Ranges::hold).
  bool holding() const { return holding_; }

 private:
  void serve();
  void answer(int connection);

  std::mutex mutex_;
  std::map<std::string, std::string> files_, redirects_;
  std::atomic<bool> chunked_{false};
  std::atomic<Ranges> ranges_{Ranges::honour};
  std::atomic<std::uint64_t> bytesSent_{0};
  std::atomic<int> rangeRequests_{0};
  std::atomic<bool> holding_{false}, stopping_{false};
  int listener_ = -1;
  int port_ = -1;
  std::thread thread_;
};

}  // namespace lumafen::test
