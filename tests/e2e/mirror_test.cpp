// The built installer with a site's mirror: the store's answer from the store, the
// archive from the mirror, checked against the answer's digest. Through a real
// cache (nginx's proxy cache in front of a loopback store), many machines' runs
// take the archive from the store once.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "core/manifest.h"

#include "e2e/installer_test.h"
#include "support/local_store.h"
#include "support/sha256_hex.h"
#include "tools/tree_snapshot.h"

namespace lumafen {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test::LocalStore;
using test::ProgramResult;

constexpr const char* kCacheHost = "127.0.0.2";  // stands for another machine of the site
constexpr const char* kMismatch = "failed: The download doesn't match the Store's checksum. Try again.\n";

/// A port nothing listens on at `host` at the moment of asking.
int freePort(const char* host) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  ::inet_pton(AF_INET, host, &address.sin_addr);
  socklen_t size = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0)
    throw std::runtime_error("no free port");
  ::close(fd);
  return ntohs(address.sin_port);
}

bool answersAt(const char* host, int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, host, &address.sin_addr);
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

/// nginx with a proxy cache of its own, in a private folder and on a free port of
/// kCacheHost, in front of `origin`: the site cache an administrator would run.
/// It keeps what the origin allows (Cache-Control), lets one request at a time
/// fill an entry (proxy_cache_lock), and keeps the archive in slices, so that it
/// answers byte ranges from what it holds.
class SiteCache {
 public:
  /// The nginx program, when installed.
  static std::optional<fs::path> program() {
    for (const char* candidate : {"/usr/sbin/nginx", "/usr/bin/nginx"})
      if (::access(candidate, X_OK) == 0) return fs::path(candidate);
    return std::nullopt;
  }

  SiteCache(const fs::path& folder, const std::string& origin) : folder_(folder), port_(freePort(kCacheHost)) {
    fs::create_directories(folder_ / "temp");
    std::ofstream(folder_ / "nginx.conf")
        << (::geteuid() == 0 ? "user root root;\n" : "")  // workers keep the test's user
        << "worker_processes 2;\n"
           "pid " << (folder_ / "nginx.pid").string() << ";\n"
           "events { worker_connections 256; }\n"
           "http {\n"
           "  access_log " << (folder_ / "access.log").string() << ";\n"
           "  client_body_temp_path " << (folder_ / "temp/body").string() << ";\n"
           "  proxy_temp_path " << (folder_ / "temp/proxy").string() << ";\n"
           "  fastcgi_temp_path " << (folder_ / "temp/fastcgi").string() << ";\n"
           "  uwsgi_temp_path " << (folder_ / "temp/uwsgi").string() << ";\n"
           "  scgi_temp_path " << (folder_ / "temp/scgi").string() << ";\n"
           "  proxy_cache_path " << cacheFolder().string() << " levels=1:2 keys_zone=archives:1m inactive=1d;\n"
           "  server {\n"
           "    listen " << kCacheHost << ":" << port_ << ";\n"
           "    location / {\n"
           "      proxy_pass " << origin << ";\n"
           "      proxy_cache archives;\n"
           "      proxy_cache_lock on;\n"
           "      proxy_cache_lock_timeout 60s;\n"
           // Ranges: the cache fetches and keeps the archive in slices of 1 MiB,
           // each one range request to the origin, and answers any range from them.
           "      slice 1m;\n"
           "      proxy_cache_key $scheme$proxy_host$uri$is_args$args$slice_range;\n"
           "      proxy_set_header Range $slice_range;\n"
           "      proxy_http_version 1.1;\n"
           "    }\n"
           "  }\n"
           "}\n";
    // Through setpriv, so that the cache ends with the test even when the test is killed.
    const std::string setpriv = "/usr/bin/setpriv";
    std::vector<std::string> text{setpriv,
                                  "--pdeathsig",
                                  "SIGTERM",
                                  program()->string(),
                                  "-p",
                                  folder_.string(),
                                  "-c",
                                  (folder_ / "nginx.conf").string(),
                                  "-e",
                                  (folder_ / "error.log").string(),
                                  "-g",
                                  "daemon off;"};
    std::vector<char*> argv;
    for (auto& argument : text) argv.push_back(argument.data());
    argv.push_back(nullptr);
    if (::posix_spawn(&pid_, setpriv.c_str(), nullptr, nullptr, argv.data(), environ) != 0)
      throw std::runtime_error("cannot start nginx");
    for (auto until = std::chrono::steady_clock::now() + 20s; !answersAt(kCacheHost, port_);) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_ || std::chrono::steady_clock::now() > until) {
        pid_ = -1;
        throw std::runtime_error("nginx did not start: " + test::readFile(folder_ / "error.log"));
      }
      std::this_thread::sleep_for(20ms);
    }
  }

  ~SiteCache() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  SiteCache(const SiteCache&) = delete;
  SiteCache& operator=(const SiteCache&) = delete;

  std::string url() const { return std::string("http://") + kCacheHost + ":" + std::to_string(port_); }
  fs::path cacheFolder() const { return folder_ / "cache"; }

  /// The files the cache keeps, one per entry.
  std::vector<fs::path> entries() const {
    std::vector<fs::path> files;
    if (!fs::exists(cacheFolder())) return files;
    for (const auto& entry : fs::recursive_directory_iterator(cacheFolder()))
      if (entry.is_regular_file()) files.push_back(entry.path());
    return files;
  }

 private:
  fs::path folder_;
  int port_;
  pid_t pid_ = -1;
};

class MirrorTest : public test::InstallerTest {
 protected:
  /// The sample app as one ready archive, so that every store serves the same bytes.
  fs::path archive() {
    const fs::path zip = programs_ / "Lumafen.zip";
    if (!fs::exists(zip)) {
      const ProgramResult zipped = test::runProgram("zip", {"-qry", zip.string(), "Lumafen.app"}, {},
                                                    LocalStore::sampleApp().parent_path());
      if (zipped.status != 0) throw std::runtime_error("zip failed: " + zipped.err);
    }
    return zip;
  }

  static std::size_t archiveRequests(const LocalStore& store) {
    std::size_t count = 0;
    for (const auto& request : store.requests()) count += request.path.starts_with("/downloads/") ? 1 : 0;
    return count;
  }

  static json objectOf(const ProgramResult& result) {
    EXPECT_EQ(result.out.find('\n'), result.out.size() - 1) << result.out;
    return json::parse(result.out);
  }
};

// Twenty machines of one site, ten at once and then ten one after another, each
// into its own destination: every run checks the archive against the store's
// digest, and the store serves the archive once. A damaged copy in the cache is
// then refused like any other and leaves the app as it was.
TEST_F(MirrorTest, TwentyInstallsThroughASiteCacheTakeTheArchiveFromTheStoreOnce) {
  if (!SiteCache::program()) GTEST_SKIP() << "skipped: nginx is missing (Debian package nginx, from scripts/setup)";
  LocalStore origin({"--zip", archive().string()});
  SiteCache cache(work_ / "cache", origin.baseUrl());
  const std::string digest = test::sha256Hex(test::readFile(archive()));
  auto destination = [this](int machine) { return work_ / ("machine-" + std::to_string(machine)); };

  std::vector<ProgramResult> results(20);
  std::vector<pid_t> running;
  for (int machine = 0; machine < 10; ++machine) {
    running.push_back(startHeadless({"--json", "--mirror", cache.url(), "--dest", destination(machine).string()},
                                    environment(origin.baseUrl()), (work_ / ("out-" + std::to_string(machine))).string()));
  }
  for (int machine = 0; machine < 10; ++machine) {
    results[machine].status = waitFor(running[machine]);
    results[machine].out = test::readFile(work_ / ("out-" + std::to_string(machine)));
  }
  for (int machine = 10; machine < 20; ++machine)
    results[machine] = runHeadless(origin.baseUrl(), {"--json", "--mirror", cache.url(), "--dest",
                                                      destination(machine).string()});

  for (int machine = 0; machine < 20; ++machine) {
    SCOPED_TRACE("machine " + std::to_string(machine));
    EXPECT_EQ(results[machine].status, 0) << results[machine].out << results[machine].err;
    const json report = objectOf(results[machine]);
    EXPECT_EQ(report["status"], "updated");
    EXPECT_EQ(report["sha256"], digest);
    EXPECT_EQ(report["path"], (destination(machine) / "Lumafen.app").string());
  }
  EXPECT_EQ(archiveRequests(origin), 1u) << "the store served the archive more than once";
  EXPECT_EQ(origin.requests().size(), 21u) << "twenty answers from the store itself, and one archive";
  expectNoLitter();

  // The cached archive goes bad: its last byte is changed on the cache's disk.
  const auto entries = cache.entries();
  ASSERT_EQ(entries.size(), 1u);
  {
    std::fstream entry(entries.front(), std::ios::in | std::ios::out | std::ios::binary);
    entry.seekg(-1, std::ios::end);
    const char last = static_cast<char>(entry.get());
    entry.seekp(-1, std::ios::end);
    entry.put(static_cast<char>(last ^ 0x5A));
  }
  const test::TreeSnapshot before = test::snapshotTree(destination(3));
  const ProgramResult damaged =
      runHeadless(origin.baseUrl(), {"--mirror", cache.url(), "--dest", destination(3).string()});
  EXPECT_EQ(damaged.status, 1);
  EXPECT_EQ(damaged.out, kMismatch);
  EXPECT_NE(damaged.err.find("The archive came from the mirror " + cache.url() + "."), std::string::npos)
      << damaged.err;
  EXPECT_EQ(test::snapshotTree(destination(3)), before);
  EXPECT_EQ(archiveRequests(origin), 1u);
  expectNoLitter();
}

// Twenty updates through the cache that each fetch one changed entry by its byte
// range: every answer is 206 with exactly that range and the archive's total, and
// the origin serves each 1 MiB slice the range touches once, by a range of its own,
// never the whole archive.
TEST_F(MirrorTest, TwentyRangeRequestsOfOneEntryThroughASiteCacheReachTheStoreOnce) {
  if (!SiteCache::program()) GTEST_SKIP() << "skipped: nginx is missing (Debian package nginx, from scripts/setup)";
  // An app of incompressible files, so that its archive spans several slices.
  const fs::path app = work_ / "large/Lumafen.app";
  fs::create_directories(app / "Contents/MacOS");
  std::uint32_t state = 7;
  for (int file = 0; file < 4; ++file) {
    std::string noise(700000, '\0');
    for (char& c : noise) c = static_cast<char>((state = state * 1103515245 + 12345) >> 24);
    test::writeFile(app / ("Contents/MacOS/part" + std::to_string(file)), noise);
  }
  const fs::path zip = work_ / "large.zip";
  ASSERT_EQ(test::runProgram("zip", {"-qry", zip.string(), "Lumafen.app"}, {}, app.parent_path()).status, 0);
  LocalStore origin({"--zip", zip.string(), "--manifest"});
  SiteCache cache(work_ / "cache", origin.baseUrl());
  const std::string path = "/downloads/lumafen-1.0.0-arm64.zip";
  httplib::Client client(cache.url());
  const auto listed = client.Get(path + ".manifest");
  ASSERT_TRUE(listed && listed->status == 200);
  const Manifest manifest = readManifest(listed->body);
  const std::string bytes = test::readFile(zip);
  ASSERT_GT(bytes.size(), 2u << 20);
  // An entry that lies across a slice's end, as most large ones do.
  constexpr std::uint64_t kSlice = 1 << 20;
  const auto entry = std::find_if(manifest.entries.begin(), manifest.entries.end(), [](const auto& e) {
    return e.offset / kSlice != (e.offset + e.length - 1) / kSlice;
  });
  ASSERT_NE(entry, manifest.entries.end());
  const std::uint64_t first = entry->offset, last = entry->offset + entry->length - 1;

  for (int machine = 0; machine < 20; ++machine) {
    SCOPED_TRACE("machine " + std::to_string(machine));
    const auto answer =
        client.Get(path, {{"Range", "bytes=" + std::to_string(first) + "-" + std::to_string(last)}});
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 206);
    EXPECT_EQ(answer->get_header_value("Content-Range"),
              "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(bytes.size()));
    EXPECT_EQ(answer->body, bytes.substr(first, entry->length));
  }
  std::vector<std::string> fetched, slices;
  for (const auto& request : origin.requests())
    if (request.path == path) fetched.push_back(request.header("Range").value_or("the whole archive"));
  for (std::uint64_t slice = first / kSlice; slice <= last / kSlice; ++slice)
    slices.push_back("bytes=" + std::to_string(slice * kSlice) + "-" + std::to_string((slice + 1) * kSlice - 1));
  EXPECT_EQ(fetched, slices) << "the store served other bytes than each touched slice once";
}

// Twenty machines, each with its own earlier copy, update through the cache by
// fetching only what changed: every run is a delta update, and the origin serves
// each 1 MiB slice that the changed entry's range touches once, by a range of its
// own, and never the whole archive.
TEST_F(MirrorTest, TwentyDeltaUpdatesThroughASiteCacheFetchEachChangedSliceOnce) {
  if (!SiteCache::program()) GTEST_SKIP() << "skipped: nginx is missing (Debian package nginx, from scripts/setup)";
  // The sample app with incompressible parts, so that its archive spans several
  // slices; the point release changes one part.
  auto release = [this](const std::string& name, std::uint32_t changedSeed) {
    const fs::path app = work_ / name / "Lumafen.app";
    fs::create_directories(app.parent_path());
    fs::copy(LocalStore::sampleApp(), app, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    for (int part = 0; part < 4; ++part) {
      std::uint32_t state = part == 2 && changedSeed != 0 ? changedSeed : 7u + static_cast<std::uint32_t>(part);
      std::string noise(700000, '\0');
      for (char& c : noise) c = static_cast<char>((state = state * 1103515245 + 12345) >> 24);
      test::writeFile(app / ("Contents/Resources/part" + std::to_string(part)), noise);
    }
    const fs::path zip = work_ / (name + ".zip");
    const ProgramResult zipped = test::runProgram("zip", {"-qry", zip.string(), "Lumafen.app"}, {}, app.parent_path());
    if (zipped.status != 0) throw std::runtime_error("zip failed: " + zipped.err);
    return zip;
  };
  const fs::path earlier = release("v1", 0), point = release("v2", 99);
  auto destination = [this](int machine) { return work_ / ("machine-" + std::to_string(machine)); };
  {
    LocalStore first({"--zip", earlier.string()});
    for (int machine = 0; machine < 20; ++machine)
      ASSERT_EQ(runHeadless(first.baseUrl(), {"--dest", destination(machine).string()}).status, 0);
  }
  LocalStore origin({"--zip", point.string(), "--version", "1.0.1", "--manifest"});
  SiteCache cache(work_ / "cache", origin.baseUrl());
  const std::string path = "/downloads/lumafen-1.0.1-" + platform::chip() + ".zip";
  const std::string bytes = test::readFile(point);
  ASSERT_GT(bytes.size(), 2u << 20);

  for (int machine = 0; machine < 20; ++machine) {
    SCOPED_TRACE("machine " + std::to_string(machine));
    const ProgramResult result =
        runHeadless(origin.baseUrl(), {"--json", "--mirror", cache.url(), "--dest", destination(machine).string()});
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    const json report = objectOf(result);
    EXPECT_EQ(report["mode"], "delta") << result.out << result.err;
    EXPECT_LT(report["bytes_downloaded"].get<std::uint64_t>(), bytes.size() / 2);
    EXPECT_EQ(test::readFile(destination(machine) / "Lumafen.app/Contents/Resources/part2"),
              test::readFile(work_ / "v2/Lumafen.app/Contents/Resources/part2"));
  }
  // The slices that the changed entry's range touches, from the manifest.
  const Manifest manifest = readManifest(httplib::Client(origin.baseUrl()).Get(path + ".manifest")->body);
  const auto changed = std::find_if(manifest.entries.begin(), manifest.entries.end(),
                                    [](const auto& e) { return e.path == "Lumafen.app/Contents/Resources/part2"; });
  ASSERT_NE(changed, manifest.entries.end());
  constexpr std::uint64_t kSlice = 1 << 20;
  std::vector<std::string> slices, fetched;
  for (std::uint64_t slice = changed->offset / kSlice; slice <= (changed->offset + changed->length - 1) / kSlice; ++slice)
    slices.push_back("bytes=" + std::to_string(slice * kSlice) + "-" + std::to_string((slice + 1) * kSlice - 1));
  for (const auto& request : origin.requests())
    if (request.path == path) fetched.push_back(request.header("Range").value_or("the whole archive"));
  EXPECT_EQ(fetched, slices) << "the store served other bytes than each touched slice once";
  expectNoLitter();
}

TEST_F(MirrorTest, AMirrorThatCannotBeUsedIsRefusedBeforeTheStoreIsAsked) {
  LocalStore store;
  const fs::path dest = work_ / "Applications";
  struct Case {
    std::string mirror;
    std::string why;
  } cases[] = {
      {"ftp://cache.example/lumafen", "ftp://cache.example/lumafen can't be used: a mirror is reached over http or https."},
      {"cache.example", "cache.example can't be used: it isn't an absolute http or https address."},
      {"", "An empty mirror address can't be used: it isn't an absolute http or https address."},
      {"http://cache.example/?site=1", "http://cache.example/?site=1 can't be used: it has a query, so no archive's "
                                       "path can follow it."},
      {"http://alice:S3cret@cache.example/#x", "http://cache.example/#x can't be used: it has a fragment."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mirror);
    const ProgramResult result = runHeadless(store.baseUrl(), {"--mirror", c.mirror, "--dest", dest.string()});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, std::string("failed: ") + (c.mirror.empty() ? "" : "The mirror address ") + c.why + "\n");
    EXPECT_TRUE(store.requests().empty());
    EXPECT_FALSE(fs::exists(dest));
  }
  expectNoLitter();
}

// A mirror that fails ends the run with a sentence that names it; the store is not
// asked for the archive instead, and the app stays as it was.
TEST_F(MirrorTest, AMirrorThatFailsEndsTheRunNamingIt) {
  LocalStore store({"--zip", archive().string()});
  LocalStore elsewhere({"--zip", archive().string(), "--version", "0.9.0"});  // has no 1.0.0 archive
  const fs::path dest = work_ / "Applications";
  ASSERT_EQ(runHeadless(store.baseUrl(), {"--dest", dest.string()}).status, 0);
  const test::TreeSnapshot before = test::snapshotTree(dest);
  const std::string closed = "http://127.0.0.2:" + std::to_string(freePort("127.0.0.2"));
  struct Case {
    std::string mirror;
    std::string start;
  } cases[] = {
      {elsewhere.baseUrl() + "/",
       "failed: The mirror " + elsewhere.baseUrl() + "/ answered 404 to the download. Check the mirror, or ask its "
       "administrator.\n"},
      {closed, "failed: The download from the mirror " + closed +
                   " didn't finish. Check the mirror, or ask its administrator. (Couldn't connect to server"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mirror);
    const ProgramResult result = runHeadless(store.baseUrl(), {"--mirror", c.mirror, "--dest", dest.string()});
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(result.out.starts_with(c.start)) << result.out;
    EXPECT_EQ(test::snapshotTree(dest), before);
  }
  EXPECT_EQ(archiveRequests(store), 1u) << "only the first install's";
  expectNoLitter();
}

// The administrators' setting: used when only root can change it, ignored with a
// note otherwise; "--mirror" wins over it. The archive goes to the mirror under the
// path of the store's address, without the store's password, cookies or origin.
TEST_F(MirrorTest, TheAdministratorsSettingAppliesAndTheCommandLineWins) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to own the settings file";
  installer_ = test::kInstallerWithTestHooks;
  LocalStore store({"--zip", archive().string()});
  LocalStore site({"--zip", archive().string()});
  LocalStore other({"--zip", archive().string()});
  const fs::path settings = work_ / "settings";
  fs::create_directories(settings);
  fs::permissions(settings, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  test::writeFile(settings / "mirror", "# the site's cache\n  " + site.baseUrl() + "/  \n");
  fs::permissions(settings / "mirror", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  const std::string storeWithPassword = "http://alice:S3cret@" + store.baseUrl().substr(7);
  const std::vector<std::string> environment{"LUMAFEN_TEST_SETTINGS_DIR=" + settings.string()};
  const fs::path dest = work_ / "Applications";

  ProgramResult result = runHeadless(storeWithPassword, {"--dest", dest.string()}, environment);
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_EQ(result.err, "");
  ASSERT_EQ(archiveRequests(site), 1u);
  const test::LoggedRequest fetched = site.requests().front();
  EXPECT_EQ(fetched.path, "/downloads/lumafen-1.0.0-" + platform::chip() + ".zip");
  for (const char* header : {"Authorization", "Cookie", "Origin"}) EXPECT_FALSE(fetched.header(header)) << header;
  EXPECT_EQ(archiveRequests(store), 0u);

  result = runHeadless(store.baseUrl(), {"--mirror", other.baseUrl(), "--dest", dest.string()}, environment);
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_EQ(archiveRequests(other), 1u);
  EXPECT_EQ(archiveRequests(site), 1u);

  fs::permissions(settings / "mirror", fs::perms::group_write, fs::perm_options::add);
  result = runHeadless(store.baseUrl(), {"--dest", dest.string()}, environment);
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_EQ(result.err, "Ignored the mirror set in " + (settings / "mirror").string() +
                            ": users other than root may change it.\n");
  EXPECT_EQ(archiveRequests(store), 1u);
  EXPECT_EQ(archiveRequests(site), 1u);
}

}  // namespace
}  // namespace lumafen
