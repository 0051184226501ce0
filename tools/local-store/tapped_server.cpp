#include "tapped_server.h"

#include <sys/socket.h>

#include <stdexcept>
#include <type_traits>

#include "connection.h"

namespace lumafen::store {

namespace {

/// `Base` is httplib::Server or httplib::SSLServer. httplib hands each accepted
/// socket to process_and_close_socket(); this override serves it through a
/// Connection, with the same keep-alive rules, and leaves parsing and routing to
/// httplib's process_request().
template <class Base>
class TappedServer : public Base {
 public:
  template <class... Args>
  explicit TappedServer(const std::atomic<bool>& stopping, Args&&... args)
      : Base(std::forward<Args>(args)...), stopping_(stopping) {}

 private:
  bool process_and_close_socket(socket_t sock) override {
    SSL_CTX* tls = nullptr;
    if constexpr (std::is_same_v<Base, httplib::SSLServer>) tls = this->ssl_context();
    Connection connection(sock, tls, std::chrono::seconds(this->read_timeout_sec_), stopping_);
    if (!connection.ready()) return false;
    Connection::Scope scope(connection);

    const auto idle = std::chrono::seconds(this->keep_alive_timeout_sec_);
    for (std::size_t left = this->keep_alive_max_count_; left > 0; --left) {
      const bool first = left == this->keep_alive_max_count_;
      if (!first && !connection.awaitNextRequest(idle)) break;
      const bool last = left == 1 || stopping_;
      bool closedByClient = false;
      connection.startRequest();
      if (!this->process_request(connection, last, closedByClient, [](httplib::Request&) {})) break;
      if (closedByClient || last) break;
    }
    return true;
  }

  const std::atomic<bool>& stopping_;
};

void reuseAddressOnly(socket_t sock) {
  // httplib's default also sets SO_REUSEPORT, which would let a second store bind
  // a port that is already taken instead of failing.
  int yes = 1;
  setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

}  // namespace

std::unique_ptr<httplib::Server> makeServer(const std::optional<std::filesystem::path>& tlsCert,
                                            const std::optional<std::filesystem::path>& tlsKey,
                                            const std::atomic<bool>& stopping) {
  std::unique_ptr<httplib::Server> server;
  if (tlsCert && tlsKey) {
    server = std::make_unique<TappedServer<httplib::SSLServer>>(stopping, tlsCert->c_str(), tlsKey->c_str());
    if (!server->is_valid())
      throw std::runtime_error("Cannot load the TLS certificate " + tlsCert->string() + " with the key " +
                               tlsKey->string() + ".");
  } else {
    server = std::make_unique<TappedServer<httplib::Server>>(stopping);
  }
  server->set_socket_options(reuseAddressOnly);
  // An answer's header and its small body go out at once, as web servers send
  // them: without this each small range answer waits for the client's delayed
  // acknowledgement (about 40 ms a request on Linux).
  server->set_tcp_nodelay(true);
  return server;
}

}  // namespace lumafen::store
