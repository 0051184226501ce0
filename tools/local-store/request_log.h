#pragma once
// The --log file: one JSON object per line and per request, written before the
// answer goes out, so a client that has its answer finds its request logged.
//   {"method":"POST","path":"/api/...","version":"HTTP/1.1",
//    "headers":[["Host","127.0.0.1:40123"],["Content-Type","application/json"],...],
//    "body":"{}"}
// "headers" keeps the order and spelling the client sent; "path" is the request
// target as sent; "body" is the raw body bytes (bytes that are not UTF-8 become U+FFFD).

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

namespace lumafen::store {

/// The log entry for one raw request (request line, headers, body).
nlohmann::ordered_json describeRequest(const std::string& transcript);

class RequestLog {
 public:
  /// Opens `file` for appending; raises std::runtime_error when it cannot.
  explicit RequestLog(const std::filesystem::path& file);

  /// Appends the line for the raw request `transcript` and flushes it. Safe to
  /// call from several threads at once.
  void record(const std::string& transcript);

 private:
  std::mutex mutex_;
  std::ofstream out_;
};

}  // namespace lumafen::store
