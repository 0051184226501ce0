/*
 * Answers HTTP on loopback ports, either through cpp-httplib or with fixed bytes sent straight to
 * a socket. Both server classes get their port in the constructor, so url() works at once, and
 * both accept connections on a background thread that is joined before the members it uses go
 * away. The raw server takes one connection at a time, so a held one keeps later clients in the
 * backlog. Its mutex guards the count, last request and stop flag; its semaphore ends waits at
 * shutdown.
 */
#include "support/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <stdexcept>

namespace lumafen::test {

namespace {

constexpr const char* kLoopback = "127.0.0.1";

/// A listening socket on `host` (a loopback address) and a free port.
int listenOnLoopback(int& port, const std::string& host = kLoopback) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) {
    ::close(fd);
    throw std::runtime_error("not an IPv4 address: " + host);
  }
  // sin_port is still zero, so bind() lets the kernel pick a free port, and getsockname() then
  // writes that choice back into address.
  socklen_t size = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    ::close(fd);
    throw std::runtime_error("cannot listen on " + host);
  }
  port = ntohs(address.sin_port);
  return fd;
}

std::string lowerCase(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

// A self-signed certificate for `host` and its key, made fresh for each server.
struct HttpServer::Identity {
  explicit Identity(const std::string& host) {
    key = EVP_EC_gen("P-256");
    certificate = X509_new();
    if (!key || !certificate) throw std::runtime_error("cannot make a test certificate");
    // The version field counts from zero, so 2 means X.509 v3, which the extensions below need.
    X509_set_version(certificate, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
    X509_gmtime_adj(X509_getm_notBefore(certificate), -3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate), 24 * 3600);
    X509_set_pubkey(certificate, key);
    X509_NAME* name = X509_get_subject_name(certificate);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(host.c_str()), -1,
                               -1, 0);
    X509_set_issuer_name(certificate, name);
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
    // Clients that connect by address match it against an IP subject alternative name, so host
    // goes there as well as into CN.
    const std::string alternative = "IP:" + host;
    for (auto [nid, value] : {std::pair{NID_subject_alt_name, alternative.c_str()},
                              std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
      X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
      if (!extension) throw std::runtime_error("cannot make a test certificate");
      X509_add_ext(certificate, extension, -1);
      X509_EXTENSION_free(extension);
    }
    // Signing comes last because the signature covers the fields and extensions set above.
    if (X509_sign(certificate, key, EVP_sha256()) == 0) throw std::runtime_error("cannot sign a test certificate");
  }
  ~Identity() {
    X509_free(certificate);
    EVP_PKEY_free(key);
  }

  std::string pem() const {
    BIO* memory = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(memory, certificate);
    char* data = nullptr;
    long size = BIO_get_mem_data(memory, &data);
    std::string text(data, static_cast<std::size_t>(size));
    BIO_free(memory);
    return text;
  }

  EVP_PKEY* key = nullptr;
  X509* certificate = nullptr;
};

HttpServer::HttpServer(Security security, const std::string& host) : host_(host) {
  if (security == Security::tls) {
    // identity_ is declared before server_, so it is destroyed after the server that was built
    // from its certificate and key.
    identity_ = std::make_unique<Identity>(host);
    certificatePem_ = identity_->pem();
    server_ = std::make_unique<httplib::SSLServer>(identity_->certificate, identity_->key);
    scheme_ = "https";
  } else {
    server_ = std::make_unique<httplib::Server>();
    scheme_ = "http";
  }
  if (!server_->is_valid()) throw std::runtime_error("cannot set up the test server");
  // Header and small body at once, as web servers send them (no wait for the
  // client's delayed acknowledgement on each small answer).
  server_->set_tcp_nodelay(true);
  port_ = server_->bind_to_any_port(host_);
  if (port_ < 0) throw std::runtime_error("cannot bind the test server to " + host_);
}

HttpServer::~HttpServer() { stop(); }

void HttpServer::start() {
  // The socket already listens; waiting for the accept loop keeps an early stop()
  // from being missed.
  auto ended = std::make_shared<std::atomic<bool>>(false);
  // The thread holds its own reference to ended, since it may set the flag after start() has
  // returned. The flag lets the wait below finish when listen_after_bind() returns without the
  // server having been seen running.
  thread_ = std::thread([this, ended] {
    server_->listen_after_bind();
    *ended = true;
  });
  while (!server_->is_running() && !*ended) std::this_thread::yield();
}

void HttpServer::stop() {
  // Stopping makes listen_after_bind() return so that join() can finish; joinable() is false if
  // start() was not called or the thread was already joined.
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string HttpServer::url(const std::string& path) const {
  return scheme_ + "://" + host_ + ":" + std::to_string(port_) + path;
}

RawServer::RawServer(std::string reply, After after, const std::string& host)
    : reply_(std::move(reply)), after_(after), host_(host) {
  listener_ = listenOnLoopback(port_, host_);
  thread_ = std::thread([this] { serve(); });
}

RawServer::RawServer(std::string reply, Trickle trickle)
    : reply_(std::move(reply)), after_(After::close), trickle_(std::move(trickle)), host_(kLoopback) {
  listener_ = listenOnLoopback(port_, host_);
  thread_ = std::thread([this] { serve(); });
}

// stopping_ is set before shutdown() makes accept4() fail, so serve() sees it and returns instead
// of retrying. The permit wakes an answer() that is holding or trickling, and the listener is
// closed after the join so that its number can't be reused while the thread still needs it.
RawServer::~RawServer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  ::shutdown(listener_, SHUT_RDWR);
  release_.release();
  thread_.join();
  ::close(listener_);
}

std::string RawServer::url(const std::string& path) const {
  return "http://" + host_ + ":" + std::to_string(port_) + path;
}

int RawServer::connections() const {
  std::lock_guard lock(mutex_);
  return connections_;
}

std::string RawServer::lastRequest() const {
  std::lock_guard lock(mutex_);
  return lastRequest_;
}

void RawServer::serve() {
  for (;;) {
    int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      continue;
    }
    {
      std::lock_guard lock(mutex_);
      ++connections_;
    }
    answer(connection);
    ::close(connection);
  }
}

void RawServer::answer(int connection) {
  std::string request;
  std::size_t wanted = std::string::npos;
  char buffer[4096];
  while (wanted == std::string::npos || request.size() < wanted) {
    ssize_t got = ::recv(connection, buffer, sizeof buffer, 0);
    if (got <= 0) break;
    request.append(buffer, static_cast<std::size_t>(got));
    auto end = request.find("\r\n\r\n");
    if (wanted == std::string::npos && end != std::string::npos) {
      std::string head = lowerCase(request.substr(0, end));
      // The leading line break ties the match to the start of a header line, and 17 is the length
      // of the searched text. With the headers ending at 60 and a Content-Length of 5, wanted is
      // 60 + 4 + 5 = 69; without that header it is 64.
      auto length = head.find("\r\ncontent-length:");
      wanted = end + 4 + (length == std::string::npos ? 0 : std::strtoul(head.c_str() + length + 17, nullptr, 10));
    }
  }
  {
    // Stored before the reply goes out, so a client that has read the reply finds its request in
    // lastRequest().
    std::lock_guard lock(mutex_);
    lastRequest_ = request;
  }
  ::send(connection, reply_.data(), reply_.size(), MSG_NOSIGNAL);
  for (int i = 0; i < trickle_.times; ++i) {
    // The timed wait doubles as the pause between pieces. A permit means shutdown, and it is put
    // back so that a later wait sees it too.
    if (release_.try_acquire_for(trickle_.every)) {  // the server stops
      release_.release();
      return;
    }
    if (::send(connection, trickle_.piece.data(), trickle_.piece.size(), MSG_NOSIGNAL) < 0) return;
  }
  switch (after_) {
    case After::close:
      break;
    // Lingering switched on with a zero timeout makes the close() in serve() drop the connection
    // with RST instead of FIN.
    case After::reset: {
      linger abort{1, 0};
      ::setsockopt(connection, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
      break;
    }
    case After::hold:
      release_.acquire();
      release_.release();
      break;
  }
}

int closedPort() {
  int port = 0;
  ::close(listenOnLoopback(port));
  return port;
}

}  // namespace lumafen::test
