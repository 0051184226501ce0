#pragma once
// Loopback HTTP servers for tests, on 127.0.0.1 (or another loopback address,
// 127.0.0.x, standing for another host) and a free port each.
//
// `HttpServer` is a cpp-httplib server (plain or TLS with a certificate made for
// 127.0.0.1) for well-formed answers; `RawServer` answers every connection with
// fixed bytes, for answers no well-behaved server gives (cut short, reset, stalled)
// and to see a request exactly as it arrived. Tests that use them link
// PkgConfig::HTTPLIB and OpenSSL::Crypto.

// The installed cpp-httplib library is built with these; every user of its header
// must agree with it, or its types differ from the library's.
#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#ifndef CPPHTTPLIB_ZLIB_SUPPORT
#define CPPHTTPLIB_ZLIB_SUPPORT
#endif
#ifndef CPPHTTPLIB_BROTLI_SUPPORT
#define CPPHTTPLIB_BROTLI_SUPPORT
#endif
#include <httplib.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <semaphore>
#include <string>
#include <thread>

namespace lumafen::test {

/// A cpp-httplib server on 127.0.0.1. Register routes on `routes()`, then `start()`;
/// `stop()` (or destruction) ends it. Handlers run on the server's own threads.
class HttpServer {
 public:
  enum class Security { plain, tls };

  /// `host` is a loopback address; a TLS server's certificate is made for it.
  explicit HttpServer(Security security = Security::plain, const std::string& host = "127.0.0.1");
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  httplib::Server& routes() { return *server_; }
  /// Starts answering; routes must all be registered before.
  void start();
  /// Stops answering and waits for the server thread; safe to call twice.
  void stop();

  int port() const { return port_; }
  /// "http://HOST:PORT" (or "https://…") followed by `path`.
  std::string url(const std::string& path = "") const;
  /// The TLS server's certificate in PEM form, to be trusted through SSL_CERT_FILE.
  const std::string& certificatePem() const { return certificatePem_; }

 private:
  struct Identity;
  std::unique_ptr<Identity> identity_;
  std::unique_ptr<httplib::Server> server_;
  std::string scheme_;
  std::string host_;
  std::string certificatePem_;
  int port_ = -1;
  std::thread thread_;
};

/// A server that reads each request (headers and a Content-Length body) and answers
/// it with `reply` unchanged, then ends the connection as `after` says.
class RawServer {
 public:
  enum class After {
    close,  ///< an orderly close
    reset,  ///< a connection reset (RST)
    hold,   ///< keeps the connection open, silent, until the server stops
  };

  explicit RawServer(std::string reply, After after = After::close, const std::string& host = "127.0.0.1");

  /// After the reply, `piece` again every `every`, `times` times, then an orderly close.
  struct Trickle {
    std::string piece;
    std::chrono::milliseconds every;
    int times;
  };
  RawServer(std::string reply, Trickle trickle);
  ~RawServer();
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  /// "http://HOST:PORT" followed by `path`.
  std::string url(const std::string& path = "") const;
  /// The last request exactly as it arrived, body included.
  std::string lastRequest() const;
  /// How many connections it has accepted.
  int connections() const;

 private:
  void serve();
  void answer(int connection);

  std::string reply_;
  After after_;
  Trickle trickle_{};
  std::string host_;
  int listener_ = -1;
  int connections_ = 0;
  int port_ = -1;
  mutable std::mutex mutex_;
  std::string lastRequest_;
  bool stopping_ = false;
  std::binary_semaphore release_{0};
  std::thread thread_;
};

/// A port on 127.0.0.1 that nothing listens on (bound once, then closed).
int closedPort();

}  // namespace lumafen::test
