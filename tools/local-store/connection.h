#pragma once
// One accepted client connection, plain TCP or TLS, offered to httplib as the
// stream it reads requests from and writes answers to. It keeps a copy of the
// bytes httplib has read for the current request, so the request can be logged
// exactly as it came over the wire, and it gives the archive route the few
// socket-level moves its faults need. One worker thread serves a connection;
// nothing here is shared between threads.

#include <httplib.h>
#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

namespace lumafen::store {

class Connection : public httplib::Stream {
 public:
  /// Takes ownership of the accepted `socket`; with a `tls` context the TLS
  /// handshake runs first (see ready()). Every wait (reads and writes at most
  /// `ioTimeout`) gives up once `stopping` is true; the flag must outlive this.
  Connection(int socket, SSL_CTX* tls, std::chrono::seconds ioTimeout, const std::atomic<bool>& stopping);
  /// Closes in the orderly way (TLS close_notify, then FIN), or with a reset
  /// when resetAfterDelivery() was called.
  ~Connection() override;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  /// False when the TLS handshake failed; the connection is then only closed.
  bool ready() const { return ready_; }

  bool is_readable() const override;
  bool is_writable() const override;
  ssize_t read(char* ptr, size_t size) override;
  ssize_t write(const char* ptr, size_t size) override;
  void get_remote_ip_and_port(std::string& ip, int& port) const override;
  void get_local_ip_and_port(std::string& ip, int& port) const override;
  socket_t socket() const override { return socket_; }

  /// Starts the transcript of a new request.
  void startRequest() { transcript_.clear(); }
  /// Every byte httplib has read since startRequest(): request line, headers, body.
  const std::string& transcript() const { return transcript_; }

  /// Waits at most `idle` for the next request's first byte; false when the time
  /// passed or the server began stopping first.
  bool awaitNextRequest(std::chrono::milliseconds idle);
  /// Waits (at most `limit`) until the client has acknowledged every byte written
  /// so far, then makes the close a reset, as when a connection is lost midway.
  void resetAfterDelivery(std::chrono::milliseconds limit);
  /// Blocks until the client closes its end, the server begins stopping, or `limit` passes.
  void waitForClientToLeave(std::chrono::milliseconds limit);

  /// The connection the calling worker thread serves, or nullptr outside one.
  static Connection* current();

  /// Makes a connection the calling thread's current one while the scope lasts.
  class Scope {
   public:
    explicit Scope(Connection& connection);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
  };

 private:
  bool hasBufferedBytes() const;
  /// poll() on the socket for `events`, in short slices so that stopping is seen;
  /// the events that came, or 0 when the time passed or the server is stopping.
  short waitFor(short events, std::chrono::milliseconds limit) const;

  int socket_;
  SSL* ssl_ = nullptr;
  bool ready_ = true;
  bool reset_ = false;
  std::chrono::milliseconds ioTimeout_;
  const std::atomic<bool>& stopping_;
  std::vector<char> buffer_;
  std::size_t bufferStart_ = 0;
  std::size_t bufferEnd_ = 0;
  std::string transcript_;
};

}  // namespace lumafen::store
