/*
 * Serves the store's HTTP requests from texts and an archive fixed at construction. install()
 * registers lambdas that first log the request through record() and then pass it to one answer
 * method, which checks the requested name and applies the delays and status codes set in the
 * options. The lambdas hold `this`, so the object must stay in place for as long as the server can
 * call them.
 */
#include "store_routes.h"

#include <thread>

#include "archive_response.h"
#include "connection.h"
#include "store_answer.h"

namespace lumafen::store {

namespace {

void plain(httplib::Response& response, int status, const std::string& text) {
  response.status = status;
  response.set_content(text + "\n", "text/plain");
}

}  // namespace

StoreRoutes::StoreRoutes(const Options& options, std::string baseUrl, std::string answer,
                         const ReleaseArchive* archive, std::string manifest, RequestLog* log,
                         const std::atomic<bool>& stopping)
    : options_(options),
      baseUrl_(std::move(baseUrl)),
      answer_(std::move(answer)),
      archive_(archive),
      manifest_(std::move(manifest)),
      log_(log),
      stopping_(stopping) {
  // The accepted names are computed once, here. Later changes to the version or arches would not
  // reach them, while delays and statuses are read through the options_ reference on each request.
  const auto names = archiveNames(options);
  names_.insert(names.begin(), names.end());
}

void StoreRoutes::install(httplib::Server& server) {
  server.Post("/api/v1/plugins/lumafen-store/collect/app-version",
              [this](const httplib::Request&, httplib::Response& response) {
                record();
                answerStore(response);
              });
  // httplib takes the first registered pattern that matches the path. The archive pattern below
  // would also match "a.zip.manifest", so this route has to come before it. The capture leaves out
  // the suffix, giving "a.zip", which is the form held in names_.
  server.Get(R"(/downloads/([^/]+)\.manifest)", [this](const httplib::Request& request, httplib::Response& response) {
    record();
    answerManifest(request.matches[1], request, response);
  });
  // The capture admits no slash and the whole path must match, so redirect and loop addresses do
  // not end up here.
  server.Get(R"(/downloads/([^/]+))", [this](const httplib::Request& request, httplib::Response& response) {
    record();
    answerArchive(request.matches[1], request, response);
  });
  server.Get(R"(/downloads/redirect/([^/]+))",
             [this](const httplib::Request& request, httplib::Response& response) {
               record();
               answerRedirect("/downloads/", request.matches[1], response);
             });
  server.Get(R"(/downloads/loop/([^/]+))", [this](const httplib::Request& request, httplib::Response& response) {
    record();
    answerRedirect("/downloads/loop/", request.matches[1], response);
  });
  const auto notFound = [this](const httplib::Request&, httplib::Response& response) {
    record();
    plain(response, 404, "Not found.");
  };
  // The catch-alls match any path and must stay last, or they would hide the routes registered
  // after them.
  server.Get(".*", notFound);
  server.Post(".*", notFound);
}

void StoreRoutes::pause(std::chrono::milliseconds duration) const {
  // Slept in slices so that stopping the store is not held up by a slow answer.
  const auto until = std::chrono::steady_clock::now() + duration;
  // A 50 ms wait sleeps about 20, 20 and 10 ms, looking at stopping_ before each slice. If the
  // deadline passes between the two clock readings, the remainder is negative and sleep_for
  // returns at once.
  while (!stopping_ && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
        until - std::chrono::steady_clock::now(), std::chrono::milliseconds(20)));
}

void StoreRoutes::answerStore(httplib::Response& response) const {
  pause(options_.storeDelay);
  response.status = options_.storeStatus;
  // The answer changes with every release: a cache must ask again each time.
  response.set_header("Cache-Control", "no-cache");
  response.set_content(answer_, "application/json");
}

void StoreRoutes::answerArchive(const std::string& name, const httplib::Request& request,
                                httplib::Response& response) const {
  // Tested before the delay, so an unknown name gets its 404 immediately. The null test also
  // guards the dereference at the end.
  if (!archive_ || !names_.contains(name)) return plain(response, 404, "No such archive.");
  pause(options_.archiveDelay);
  if (options_.archiveStatus != 200)
    return plain(response, options_.archiveStatus,
                 "The archive answers " + std::to_string(options_.archiveStatus) + ".");
  serveArchive(options_, archive_->file(), request, response);
}

void StoreRoutes::answerManifest(const std::string& name, const httplib::Request& request,
                                 httplib::Response& response) const {
  if (manifest_.empty() || !names_.contains(name)) return plain(response, 404, "No such manifest.");
  // Like the archive's, the manifest's address names its release; a cache that
  // slices what it keeps asks for it by ranges too.
  response.set_header("Cache-Control", "public, max-age=31536000, immutable");
  // No body is set here when answerRange() yields no range. Otherwise a range with first 100 and
  // length 50 sends bytes 100 to 149.
  const std::optional<ByteRange> range = answerRange(request, response, manifest_.size());
  if (range) response.set_content(manifest_.substr(range->first, range->length), "application/json");
}

void StoreRoutes::answerRedirect(const std::string& target, const std::string& name,
                                 httplib::Response& response) const {
  // Known names hold only URL-safe characters, so the name can go into the Location header without
  // escaping.
  if (!names_.contains(name)) return plain(response, 404, "No such archive.");
  // The address is absolute whatever absoluteUrls says. With the loop target it leads back to the
  // same route, so a client goes round until it gives up.
  response.set_redirect(baseUrl_ + target + name, 302);
}

// Takes the raw bytes from the connection being served, not from httplib's parsed request, which
// is why the handlers pass nothing in. Without a log or a current connection it does nothing.
void StoreRoutes::record() const {
  const Connection* connection = Connection::current();
  if (log_ && connection) log_->record(connection->transcript());
}

}  // namespace lumafen::store
