#pragma once
// The HTTP(S) server local-store runs: httplib's request handling on top of our
// own Connection, so that routes can see each request's raw bytes and act on the
// socket (reset it, hold it open) when a fault is asked for.

#include <httplib.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>

namespace lumafen::store {

/// Makes a plain server, or a TLS one when `tlsCert` and `tlsKey` are given.
/// Handlers that wait (slow answers, stalls) give up once `stopping` is true; the
/// flag must outlive the server. Raises std::runtime_error when the certificate or
/// key cannot be loaded.
std::unique_ptr<httplib::Server> makeServer(const std::optional<std::filesystem::path>& tlsCert,
                                            const std::optional<std::filesystem::path>& tlsKey,
                                            const std::atomic<bool>& stopping);

}  // namespace lumafen::store
