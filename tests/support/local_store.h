#pragma once
// local-store, the project's loopback stand-in for the Lumafen Store, run as a
// child process for one test. It is started with --exit-on-eof and a pipe on its
// standard input, so it ends even when the test process dies, and with a request
// log of its own, so a test can see each request as the server received it.
// Depend on the targets local-store and sample-app-bundle.

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/temp_folder.h"

namespace lumafen::test {

/// One request as local-store logged it.
struct LoggedRequest {
  std::string method;
  /// The request target as sent, query included.
  std::string path;
  /// Name and value of each header, in the order and spelling the client sent.
  std::vector<std::pair<std::string, std::string>> headers;
  /// The body bytes as sent.
  std::string body;

  /// The value of the first header called `name` (any letter case), if any.
  std::optional<std::string> header(const std::string& name) const;
};

class LocalStore {
 public:
  /// Starts local-store with `arguments` and returns once it listens. Without --app,
  /// --zip or --store-body among them the sample bundle is published; without --log
  /// a log in a private folder is added. Raises std::runtime_error when the program
  /// cannot start or ends before it announces its address.
  explicit LocalStore(const std::vector<std::string>& arguments = {});
  /// Stops the server (see stop()).
  ~LocalStore();
  LocalStore(const LocalStore&) = delete;
  LocalStore& operator=(const LocalStore&) = delete;

  /// "http://127.0.0.1:PORT" (or "https://…"), without a trailing slash.
  const std::string& baseUrl() const { return baseUrl_; }
  int port() const;
  /// The server's process id, while it runs.
  int pid() const { return pid_; }
  /// Every request logged so far, oldest first.
  std::vector<LoggedRequest> requests() const;

  /// Sends SIGTERM, waits for the end and returns the exit status (128 + the signal
  /// number when a signal ended it). Later calls return the same status.
  int stop();

  /// The local-store program in the build tree.
  static std::filesystem::path program();
  /// The sample Lumafen.app bundle in the build tree.
  static std::filesystem::path sampleApp();

 private:
  TempFolder folder_;
  std::filesystem::path log_;
  int pid_ = -1;
  int input_ = -1;   ///< write end of the server's standard input
  int output_ = -1;  ///< read end of the server's standard output
  std::optional<int> status_;
  std::string baseUrl_;
};

}  // namespace lumafen::test
