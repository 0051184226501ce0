#pragma once
// The store's routes: the latest-release answer, the archive downloads with their
// redirects, and a catch-all that answers 404. Every request is logged first.
//   POST /api/v1/plugins/lumafen-store/collect/app-version   the JSON answer
//   GET  /downloads/<name>.zip             the archive (or --archive-status), whole or one range
//   GET  /downloads/<name>.zip.manifest    its entry manifest, when one is published
//   GET  /downloads/redirect/<name>.zip    302 to /downloads/<name>.zip
//   GET  /downloads/loop/<name>.zip        302 to itself

#include <httplib.h>

#include <atomic>
#include <set>
#include <string>

#include "options.h"
#include "release_archive.h"
#include "request_log.h"

namespace lumafen::store {

class StoreRoutes {
 public:
  /// `archive` and `log` may be null (no archive published, no --log), `manifest`
  /// empty (none published). Everything passed in must outlive the server the
  /// routes are installed on.
  StoreRoutes(const Options& options, std::string baseUrl, std::string answer, const ReleaseArchive* archive,
              std::string manifest, RequestLog* log, const std::atomic<bool>& stopping);

  /// Registers every route on `server`.
  void install(httplib::Server& server);

 private:
  /// Waits `duration`, or less when the store stops.
  void pause(std::chrono::milliseconds duration) const;
  void answerStore(httplib::Response& response) const;
  void answerArchive(const std::string& name, const httplib::Request& request, httplib::Response& response) const;
  void answerManifest(const std::string& name, const httplib::Request& request, httplib::Response& response) const;
  void answerRedirect(const std::string& target, const std::string& name, httplib::Response& response) const;
  void record() const;

  const Options& options_;
  std::string baseUrl_;
  std::string answer_;
  const ReleaseArchive* archive_;
  std::string manifest_;
  RequestLog* log_;
  const std::atomic<bool>& stopping_;
  std::set<std::string> names_;
};

}  // namespace lumafen::store
