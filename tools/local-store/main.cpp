// local-store: a stand-in for the Lumafen Store on 127.0.0.1, for tests, demos and
// benchmarks. It publishes one release archive, answers the latest-release request
// and serves the archive, each in a well-behaved or a deliberately faulty way.
// The first line on standard output is the base URL; SIGINT, SIGTERM or (with
// --exit-on-eof) the end of standard input stop it with exit status 0.

#include <csignal>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <thread>

#include "archive_manifest.h"
#include "options.h"
#include "release_archive.h"
#include "request_log.h"
#include "shutdown_watch.h"
#include "store_answer.h"
#include "store_routes.h"
#include "tapped_server.h"

namespace lumafen::store {
namespace {

std::string fileContent(const std::filesystem::path& file, const char* what) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("Cannot read the " + std::string(what) + " " + file.string() + ".");
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

std::optional<ReleaseArchive> publish(const Options& options) {
  if (options.app) return ReleaseArchive::fromBundle(*options.app);
  if (options.zip) return ReleaseArchive::fromZip(*options.zip);
  return std::nullopt;
}

int run(const Options& options) {
  ShutdownWatch watch(options.exitOnEof);
  std::signal(SIGPIPE, SIG_IGN);

  const std::optional<ReleaseArchive> archive = publish(options);
  std::optional<RequestLog> log;
  if (options.log) log.emplace(*options.log);

  std::atomic<bool> stopping{false};
  const auto server = makeServer(options.tlsCert, options.tlsKey, stopping);
  const int port = options.port == 0 ? server->bind_to_any_port("127.0.0.1")
                                     : (server->bind_to_port("127.0.0.1", options.port) ? options.port : -1);
  if (port < 0)
    throw std::runtime_error("Cannot listen on 127.0.0.1" +
                             (options.port ? ":" + std::to_string(options.port) : std::string()) + ".");
  const std::string baseUrl = std::string(options.tlsCert ? "https" : "http") + "://127.0.0.1:" + std::to_string(port);

  std::optional<release::SigningKey> key;
  if (options.signKey) key = release::SigningKey::load(options.signKey->string());
  const std::string manifest = options.manifestFile ? fileContent(*options.manifestFile, "manifest")
                               : options.manifest   ? release::archiveManifest(archive->file().string())
                                                    : std::string();
  const std::string answer = options.storeBody ? fileContent(*options.storeBody, "store answer")
                                               : storeAnswer(options, baseUrl, archive ? archive->sha256() : "",
                                                             key ? &*key : nullptr,
                                                             manifest.empty() ? "" : release::sha256OfBytes(manifest))
                                                     .dump();
  StoreRoutes routes(options, baseUrl, answer, archive ? &*archive : nullptr, manifest, log ? &*log : nullptr,
                     stopping);
  routes.install(*server);

  std::thread serving([&] {
    server->listen_after_bind();
    watch.wake();
  });
  // stop() only takes effect once the server runs; announcing the URL after that
  // also means a client never finds the port closed.
  while (!server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::cout << baseUrl << std::endl;

  watch.wait();
  stopping = true;
  server->stop();
  serving.join();
  return 0;
}

}  // namespace
}  // namespace lumafen::store

int main(int argc, char** argv) {
  using namespace lumafen::store;
  Options options;
  try {
    options = parseOptions(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const UsageError& error) {
    std::cerr << "local-store: " << error.what() << "\n" << kUsage;
    return 2;
  }
  try {
    return run(options);
  } catch (const std::exception& error) {
    std::cerr << "local-store: " << error.what() << "\n";
    return 1;
  }
}
