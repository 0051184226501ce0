/*
 * Binds a loopback listener in the constructor and runs an accept loop on its own thread, which
 * hands each connection to a further thread that reads one request, looks up its path and sends
 * one reply. The caller's thread and these threads share the two maps under mutex_, while settings
 * and counters are atomics. Settings are read anew for each request, so a test may change them
 * while the server runs. The destructor raises stopping_, which ends both the loop and a held
 * request.
 */
#include "support/file_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <vector>

namespace lumafen::test {

namespace {

// send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a client that hung up
// early into a false result; without it SIGPIPE would end the whole test process.
bool sendAll(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

FileServer::FileServer() {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays zero, so the kernel picks a free one and getsockname reads it back; servers in
  // parallel tests don't collide.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, 64) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    throw std::runtime_error("the file server cannot listen");
  port_ = ntohs(address.sin_port);
  // Started last, because serve() uses the listener at once.
  thread_ = std::thread([this] { serve(); });
}

FileServer::~FileServer() {
  // The flag goes first so that the loops see it, and the listener is closed only after the join,
  // so its descriptor number can't be reused while serve() still polls it.
  stopping_ = true;
  ::shutdown(listener_, SHUT_RDWR);
  thread_.join();
  ::close(listener_);
}

void FileServer::put(const std::string& path, std::string bytes) {
  std::lock_guard lock(mutex_);
  files_[path] = std::move(bytes);
}

void FileServer::redirect(const std::string& path, const std::string& url) {
  std::lock_guard lock(mutex_);
  redirects_[path] = url;
}

std::string FileServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void FileServer::serve() {
  std::vector<std::thread> answers;
  while (!stopping_) {
    pollfd waiting{listener_, POLLIN, 0};
    // The timeout makes the loop look at stopping_ again after at most 100 ms without a
    // connection.
    if (::poll(&waiting, 1, 100) <= 0) continue;
    const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) continue;
    // A thread for each connection keeps a held request from blocking the others.
    answers.emplace_back([this, connection] {
      answer(connection);
      ::close(connection);
    });
  }
  // The answering threads use this object, so they must end before serve() returns and the
  // destructor goes on.
  for (std::thread& t : answers) t.join();
}

void FileServer::answer(int connection) {
  std::string request;
  char buffer[4096];
  // A request may arrive in several pieces, so reading goes on until the blank line that ends the
  // headers.
  while (request.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
    if (n <= 0) return;
    request.append(buffer, static_cast<std::size_t>(n));
  }
  const std::size_t space = request.find(' ');
  // The path lies between the first two spaces: in "GET /a.zip HTTP/1.1" these are at 3 and 10,
  // which gives 6 characters from position 4.
  const std::string path = request.substr(space + 1, request.find(' ', space + 1) - space - 1);
  std::string body;
  {
    std::lock_guard lock(mutex_);
    // Redirects are looked up first, so one wins over a file put at the same path.
    if (const auto moved = redirects_.find(path); moved != redirects_.end()) {
      sendAll(connection, "HTTP/1.1 302 Found\r\nLocation: " + moved->second +
                              "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return;
    }
    const auto file = files_.find(path);
    if (file == files_.end()) {
      sendAll(connection, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return;
    }
    // Copied under the lock, so a later put() can't change an answer that is being built.
    body = file->second;
  }
  std::uint64_t first = 0, last = 0;
  bool ranged = false;
  // The leading line break keeps this from matching inside "If-Range:". The pattern is 15
  // characters long, the offset used below.
  const std::size_t rangeAt = request.find("\r\nRange: bytes=");
  if (rangeAt != std::string::npos) {
    // Both ends must be given and lie inside the file: for 4 bytes, 0-3 counts as a range, but 0-4
    // and "2-" get the whole file.
    ranged = std::sscanf(request.c_str() + rangeAt + 15, "%lu-%lu", &first, &last) == 2 && first <= last &&
             last < body.size();
  }
  const Ranges ranges = ranged ? ranges_.load() : Ranges::ignore;
  // Counted before the reply is chosen, so ignored and held ranges count too.
  if (ranged) ++rangeRequests_;
  auto whole = [&] {
    if (!chunked_)
      return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    std::string reply = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
    constexpr std::size_t kChunk = 1 << 16;
    char size[32];
    // A body of 70000 bytes goes out as chunks of hex size 10000 and 1170, then the closing zero
    // chunk.
    for (std::size_t at = 0; at < body.size(); at += kChunk) {
      const std::size_t length = std::min(kChunk, body.size() - at);
      std::snprintf(size, sizeof size, "%zx\r\n", length);
      reply += size;
      reply.append(body, at, length);
      reply += "\r\n";
    }
    return reply + "0\r\n\r\n";
  };
  auto part = [&](std::uint64_t from, std::uint64_t to, std::uint64_t total) {
    return "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(from) + "-" + std::to_string(to) +
           "/" + std::to_string(total) + "\r\nContent-Length: " + std::to_string(to - from + 1) +
           "\r\nConnection: close\r\n\r\n" + body.substr(from, to - from + 1);
  };
  std::string reply;
  switch (ranges) {
    case Ranges::ignore: reply = whole(); break;
    case Ranges::honour: reply = part(first, last, body.size()); break;
    // Asked for 10-19 this sends 11-20; the end is capped at the file's last byte, so header and
    // body still agree.
    case Ranges::shifted: reply = part(first + 1, std::min<std::uint64_t>(last + 1, body.size() - 1), body.size()); break;
    case Ranges::wrongTotal: reply = part(first, last, body.size() - 1); break;
    case Ranges::multipart: {
      const std::string inner = "--cut\r\nContent-Type: application/zip\r\nContent-Range: bytes " +
                                std::to_string(first) + "-" + std::to_string(last) + "/" +
                                std::to_string(body.size()) + "\r\n\r\n" + body.substr(first, last - first + 1) +
                                "\r\n--cut--\r\n";
      reply = "HTTP/1.1 206 Partial Content\r\nContent-Type: multipart/byteranges; boundary=cut\r\nContent-Length: " +
              std::to_string(inner.size()) + "\r\nConnection: close\r\n\r\n" + inner;
      break;
    }
    case Ranges::wrongBytes: {
      reply = part(first, last, body.size());
      // For 10-19 the first five bytes stay right and the last five are changed. XOR with a
      // nonzero value alters every byte it touches but not the length, so only the content gives
      // it away.
      const std::size_t from = reply.find("\r\n\r\n") + 4 + (last - first + 1) / 2;
      for (std::size_t i = from; i < reply.size(); ++i) reply[i] = static_cast<char>(reply[i] ^ 0x5A);
      break;
    }
    case Ranges::encoded:
      reply = part(first, last, body.size());
      // Put right after the status line; the body itself is not compressed.
      reply.insert(reply.find("\r\n") + 2, "Content-Encoding: gzip\r\n");
      break;
    case Ranges::hold:
      // Set before the wait, so a test can poll holding() to know that the request has arrived.
      holding_ = true;
      while (!stopping_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      return;
  }
  const std::size_t head = reply.find("\r\n\r\n") + 4;
  // Only what follows the headers is counted, and only when the full reply was sent.
  if (sendAll(connection, reply)) bytesSent_ += reply.size() - head;
}

}  // namespace lumafen::test
