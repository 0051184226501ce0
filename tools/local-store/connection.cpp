/*
 * Polls the client socket before reading or writing it, so a quiet client or a stopping server
 * ends the wait. Input is pulled into one buffer and handed out from there, and only the bytes
 * handed out enter the transcript. The two fault moves watch the same stop flag; the reset one
 * also leaves a mark that the destructor obeys when it closes. A thread-local pointer, set by a
 * Scope, lets code deeper in the same thread reach the connection being served.
 */
#include "connection.h"

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <thread>

namespace lumafen::store {

namespace {

thread_local Connection* currentConnection = nullptr;

constexpr std::chrono::milliseconds kSlice{50};

// For a family other than IPv4 and IPv6 the port stays as it was and the address becomes empty.
void addressOf(const sockaddr_storage& address, std::string& ip, int& port) {
  char text[INET6_ADDRSTRLEN] = "";
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
    port = ntohs(v4.sin_port);
  } else if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
    port = ntohs(v6.sin6_port);
  }
  ip = text;
}

}  // namespace

Connection::Connection(int socket, SSL_CTX* tls, std::chrono::seconds ioTimeout,
                       const std::atomic<bool>& stopping)
    : socket_(socket), ioTimeout_(ioTimeout), stopping_(stopping), buffer_(16 * 1024) {
  if (!tls) return;
  // The handshake blocks; socket time-outs keep a silent client from holding it.
  timeval limit{static_cast<time_t>(ioTimeout.count()), 0};
  setsockopt(socket_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(socket_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  ssl_ = SSL_new(tls);
  // The chain stops at the first failure, so SSL_accept never runs on a null or unattached
  // session. Plain TCP returned above and keeps the default of ready.
  ready_ = ssl_ && SSL_set_fd(ssl_, socket_) == 1 && SSL_accept(ssl_) == 1;
}

Connection::~Connection() {
  if (ssl_) {
    // A close_notify needs a finished handshake, and a connection about to be reset must not say
    // an orderly goodbye.
    if (ready_ && !reset_) SSL_shutdown(ssl_);
    SSL_free(ssl_);
  }
  if (!reset_) ::shutdown(socket_, SHUT_WR);
  ::close(socket_);
}

bool Connection::hasBufferedBytes() const {
  // Bytes OpenSSL has already decrypted no longer show up in poll(), so waiting on the socket
  // alone could stall with data at hand.
  return bufferStart_ < bufferEnd_ || (ssl_ && SSL_pending(ssl_) > 0);
}

short Connection::waitFor(short events, std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!stopping_) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return 0;
    pollfd watched{socket_, events, 0};
    // With 120 ms left the slices are about 50, 50 and 20 ms, and the stop flag is looked at
    // before each one.
    const int ready = ::poll(&watched, 1, static_cast<int>(std::min(left, kSlice).count()));
    if (ready > 0) return watched.revents;
    // A signal only restarts the loop with the time that remains; any other poll() failure is
    // reported as an error event.
    if (ready < 0 && errno != EINTR) return POLLERR;
  }
  return 0;
}

bool Connection::is_readable() const {
  // Any event counts, a hang-up or error too, because the read that follows is what reports it.
  return hasBufferedBytes() || waitFor(POLLIN, ioTimeout_) != 0;
}

bool Connection::is_writable() const {
  return (waitFor(POLLOUT, ioTimeout_) & POLLOUT) != 0;
}

ssize_t Connection::read(char* ptr, size_t size) {
  if (bufferStart_ == bufferEnd_) {
    if (!is_readable()) return -1;
    const ssize_t got = ssl_ ? SSL_read(ssl_, buffer_.data(), static_cast<int>(buffer_.size()))
                             : ::recv(socket_, buffer_.data(), buffer_.size(), 0);
    // A TLS close_notify becomes 0, the stream's end, just as recv() gives 0 for a plain
    // connection.
    if (got <= 0) return ssl_ && SSL_get_error(ssl_, static_cast<int>(got)) == SSL_ERROR_ZERO_RETURN ? 0
                                                                                                  : got;
    bufferStart_ = 0;
    bufferEnd_ = static_cast<std::size_t>(got);
  }
  const std::size_t count = std::min(size, bufferEnd_ - bufferStart_);
  std::memcpy(ptr, buffer_.data() + bufferStart_, count);
  // Bytes still waiting in the buffer are left out: if 500 arrive and 200 are asked for, 200 are
  // recorded now and the other 300 when a later read takes them.
  transcript_.append(ptr, count);
  bufferStart_ += count;
  return static_cast<ssize_t>(count);
}

ssize_t Connection::write(const char* ptr, size_t size) {
  if (!is_writable()) return -1;
  if (ssl_) {
    // SSL_write takes an int length, so a larger block is cut to 1 GiB and the count returned
    // tells the caller what remains.
    const int sent = SSL_write(ssl_, ptr, static_cast<int>(std::min<size_t>(size, 1 << 30)));
    return sent > 0 ? sent : -1;
  }
  return ::send(socket_, ptr, size, MSG_NOSIGNAL);
}

void Connection::get_remote_ip_and_port(std::string& ip, int& port) const {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (getpeername(socket_, reinterpret_cast<sockaddr*>(&address), &length) == 0) addressOf(address, ip, port);
}

void Connection::get_local_ip_and_port(std::string& ip, int& port) const {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length) == 0) addressOf(address, ip, port);
}

bool Connection::awaitNextRequest(std::chrono::milliseconds idle) {
  return hasBufferedBytes() || waitFor(POLLIN, idle) != 0;
}

void Connection::resetAfterDelivery(std::chrono::milliseconds limit) {
  // A reset discards whatever the client has not acknowledged yet; waiting for the
  // send queue to drain makes "N bytes, then the connection is lost" hold exactly.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int unacknowledged = 0;
  while (!stopping_ && std::chrono::steady_clock::now() < deadline &&
         ioctl(socket_, SIOCOUTQ, &unacknowledged) == 0 && unacknowledged > 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Lingering for zero seconds makes close() send a reset instead of a FIN. It is armed even when
  // the wait above ended by time-out or shutdown.
  const linger abort{1, 0};
  setsockopt(socket_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  reset_ = true;
}

void Connection::waitForClientToLeave(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!stopping_ && std::chrono::steady_clock::now() < deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // POLLRDHUP: the client shut its end; POLLHUP and POLLERR come unasked.
    if (waitFor(POLLRDHUP, left) & (POLLRDHUP | POLLHUP | POLLERR)) return;
  }
}

Connection* Connection::current() { return currentConnection; }

// Scopes do not nest: the end of one clears the pointer rather than restoring an earlier
// connection.
Connection::Scope::Scope(Connection& connection) { currentConnection = &connection; }

Connection::Scope::~Scope() { currentConnection = nullptr; }

}  // namespace lumafen::store
