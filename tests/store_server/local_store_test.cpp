// local-store, run as a real process and spoken to over real sockets: the answer it
// gives, the archive it serves, each fault it can play, its log and its life cycle.

#include "support/local_store.h"

#include <archive.h>
#include <archive_entry.h>
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "support/http_server.h"
#include "support/sha256_hex.h"
#include "support/scoped_environment.h"
#include "support/run_program.h"
#include "support/temp_folder.h"

namespace lumafen::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;
using ::testing::StartsWith;

// Starts the store program with chosen options, talks to it over the loopback address and checks
// the answers, the log, the exit status and the files left behind. The usual path is a POST to
// this address, the JSON answer, a GET of an asset's url, and the digest of the bytes received
// against the one announced. httplib is the client where the content matters, RawClient where the
// bytes on the wire or the end of the connection do. A LocalStore object stands for one running
// process, so another set of options takes another object.
const char* const kStorePath = "/api/v1/plugins/lumafen-store/collect/app-version";

// The result is empty when no HTTP answer came at all, while an error status still counts as an
// answer. So callers test the result before its status.
httplib::Result askForRelease(const LocalStore& store) {
  httplib::Client client(store.baseUrl());
  return client.Post(kStorePath, "{}", "application/json");
}

json releaseAnswer(const LocalStore& store) {
  const auto answer = askForRelease(store);
  // Throws because ASSERT can't be used in a function that returns a value.
  if (!answer || answer->status != 200) throw std::runtime_error("the store did not answer 200");
  return json::parse(answer->body);
}

httplib::Result download(const LocalStore& store, const std::string& path) {
  httplib::Client client(store.baseUrl());
  // Redirects aren't followed unless a client is told to, so a 302 reaches the caller as it is.
  return client.Get(path);
}

/// A bare HTTP/1.1 client on one socket, for what a library client hides: header
/// order, how a connection ends, a body that stops arriving.
class RawClient {
 public:
  // other stands for two things: a failed read, and a read that stopped because enough bytes were
  // there while the connection may still be open.
  enum class Ending { eof, reset, other };

  // Close-on-exec keeps the socket out of programs started while it is open; a copy held there
  // would keep the connection from ending.
  explicit RawClient(int port) : socket_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
      throw std::runtime_error("cannot connect to the store");
  }
  ~RawClient() { ::close(socket_); }

  // MSG_NOSIGNAL turns a connection already closed by the store into a failed assertion instead of
  // a signal that ends the test program. A partial send counts as a failure too.
  void send(const std::string& bytes) { ASSERT_EQ(::send(socket_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size())); }

  /// Reads until the connection ends or `enough` bytes have come; tells how it ended.
  Ending read(std::string& into, std::size_t enough = SIZE_MAX) {
    char chunk[65536];
    // The limit is measured against the whole string, earlier reads included. recv is never asked
    // for more than the rest, so the string stops exactly at the limit: read(answer, 1) on an
    // empty string leaves one byte.
    while (into.size() < enough) {
      const ssize_t got = ::recv(socket_, chunk, std::min(sizeof chunk, enough - into.size()), 0);
      if (got == 0) return Ending::eof;
      if (got < 0) return errno == ECONNRESET ? Ending::reset : Ending::other;
      into.append(chunk, static_cast<std::size_t>(got));
    }
    return Ending::other;
  }

  /// True when nothing arrives, and the connection does not end, for `quiet`.
  bool staysSilent(std::chrono::milliseconds quiet) {
    // Zero means the time ran out with no event. POLLRDHUP makes the store closing its side an
    // event too, so a quiet close isn't taken for silence.
    pollfd watched{socket_, POLLIN | POLLRDHUP, 0};
    return ::poll(&watched, 1, static_cast<int>(quiet.count())) == 0;
  }

 private:
  int socket_;
};

// "Connection: close" makes the store end the connection after its answer, which is what lets read
// return eof.
std::string getRequest(const std::string& path) {
  return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
}

// Index of the first body byte. The blank line must have arrived: without it find gives npos, and
// adding 4 wraps round to 3.
std::size_t headEnd(const std::string& answer) { return answer.find("\r\n\r\n") + 4; }

// --- the answer ------------------------------------------------------------------

TEST(LocalStoreTest, AnswerListsADecoyThenOneMacAssetPerArchWithTheServedDigest) {
  LocalStore store;
  const auto answer = askForRelease(store);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->get_header_value("Content-Type"), "application/json");

  const json root = json::parse(answer->body);
  EXPECT_EQ(root.at("currentVersion"), "1.0.0");
  EXPECT_EQ(root.at("downloadsPaused"), false);
  const json& assets = root.at("assets");
  ASSERT_EQ(assets.size(), 3u);
  EXPECT_NE(assets[0].at("os"), "macos");
  // The decoy's url leads nowhere, so a client that takes the first asset without looking at its
  // os gets a 404.
  EXPECT_EQ(download(store, assets[0].at("url"))->status, 404);
  for (std::size_t i = 1; i < 3; ++i) {
    EXPECT_EQ(assets[i].at("os"), "macos");
    EXPECT_EQ(assets[i].at("package"), "app-zip");
    EXPECT_EQ(assets[i].at("arch"), i == 1 ? "x64" : "arm64");
    EXPECT_EQ(assets[i].at("url"), "/downloads/lumafen-1.0.0-" + assets[i].at("arch").get<std::string>() + ".zip");
    const auto archive = download(store, assets[i].at("url"));
    ASSERT_TRUE(archive);
    EXPECT_EQ(archive->status, 200);
    EXPECT_EQ(archive->get_header_value("Content-Type"), "application/zip");
    // The digest is taken from the bytes as received, which ties the announcement to the download.
    EXPECT_EQ(assets[i].at("sha256"), sha256Hex(archive->body));
  }
}

TEST(LocalStoreTest, AnswerOptionsShapeTheDocument) {
  // check also gets the running store, for its address and for downloads that depend on the
  // options.
  struct Case {
    std::vector<std::string> arguments;
    std::function<void(const json& root, const LocalStore& store)> check;
  };
  const std::vector<Case> cases{
      {{"--wrap-payload"},
       [](const json& root, const LocalStore&) {
         ASSERT_EQ(root.size(), 1u);
         EXPECT_EQ(root.at("payload").at("currentVersion"), "1.0.0");
         EXPECT_EQ(root.at("payload").at("assets").size(), 3u);
       }},
      {{"--paused"}, [](const json& root, const LocalStore&) { EXPECT_EQ(root.at("downloadsPaused"), true); }},
      {{"--sha256", "ABC"},
       [](const json& root, const LocalStore&) { EXPECT_EQ(root.at("assets")[1].at("sha256"), "ABC"); }},
      {{"--absolute-urls"},
       [](const json& root, const LocalStore& store) {
         EXPECT_EQ(root.at("assets")[1].at("url"), store.baseUrl() + "/downloads/lumafen-1.0.0-x64.zip");
       }},
      {{"--version", "2.5.0", "--arch", "arm64"},
       [](const json& root, const LocalStore& store) {
         EXPECT_EQ(root.at("currentVersion"), "2.5.0");
         ASSERT_EQ(root.at("assets").size(), 2u);
         EXPECT_EQ(root.at("assets")[0].at("arch"), "arm64");  // the decoy shares the arch
         EXPECT_EQ(root.at("assets")[1].at("url"), "/downloads/lumafen-2.5.0-arm64.zip");
         EXPECT_EQ(download(store, "/downloads/lumafen-2.5.0-arm64.zip")->status, 200);
         // The build that --arch left out isn't served either.
         EXPECT_EQ(download(store, "/downloads/lumafen-1.0.0-x64.zip")->status, 404);
       }},
      {{"--version", "1.0 beta/2"},
       [](const json& root, const LocalStore&) {
         EXPECT_EQ(root.at("currentVersion"), "1.0 beta/2");
         // The version is announced unchanged, but the space and the slash become underscores in
         // the url, as a slash would start another path segment.
         EXPECT_EQ(root.at("assets")[1].at("url"), "/downloads/lumafen-1.0_beta_2-x64.zip");
       }},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(::testing::PrintToString(each.arguments));
    LocalStore store(each.arguments);
    each.check(releaseAnswer(store), store);
  }
}

TEST(LocalStoreTest, StoreStatusRawBodyAndDelayChangeOnlyWhatTheyName) {
  TempFolder folder;
  writeFile(folder / "answer.html", "<html>not json</html>\n");
  {
    LocalStore store({"--store-status", "503"});
    const auto answer = askForRelease(store);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 503);
    // The status alone changes; the body is still the regular answer.
    EXPECT_EQ(json::parse(answer->body).at("currentVersion"), "1.0.0");
  }
  {
    LocalStore store({"--store-body", (folder / "answer.html").string()});
    const auto answer = askForRelease(store);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body, "<html>not json</html>\n");
  }
  {
    LocalStore store({"--store-delay-ms", "300"});
    // Started once the store is up, so its start-up isn't counted. Only the lower bound is
    // checked, as a slow machine may take longer.
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(askForRelease(store));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
  }
}

// --- the archive -----------------------------------------------------------------

struct ZipMember {
  // Holds the type bits as well as the permissions, so a folder, a file and a link compare as
  // different.
  mode_t mode = 0;
  time_t mtime = 0;
  std::string link;
  bool operator==(const ZipMember&) const = default;
};

std::map<std::string, ZipMember> zipMembers(const std::string& zip) {
  std::unique_ptr<archive, decltype(&archive_read_free)> reader(archive_read_new(), &archive_read_free);
  archive_read_support_format_zip(reader.get());
  if (archive_read_open_memory(reader.get(), zip.data(), zip.size()) != ARCHIVE_OK)
    throw std::runtime_error("unreadable zip");
  std::map<std::string, ZipMember> members;
  archive_entry* entry = nullptr;
  // The loop also ends at a warning or an error, leaving members missing, which the comparison
  // with the tree then shows. The entry belongs to the reader and is reused by the next header, so
  // everything is copied out.
  while (archive_read_next_header(reader.get(), &entry) == ARCHIVE_OK) {
    std::string name = archive_entry_pathname(entry);
    // Folders in a zip end in a slash; treeMembers drops it as well, so the keys match.
    if (name.ends_with('/')) name.pop_back();
    const char* link = archive_entry_symlink(entry);
    members[name] = {archive_entry_mode(entry), archive_entry_mtime(entry), link ? link : ""};
  }
  return members;
}

std::map<std::string, ZipMember> treeMembers(const fs::path& root) {
  std::map<std::string, ZipMember> members;
  auto add = [&](const fs::path& item) {
    // Filled by lstat, which describes a link itself and not its target.
    struct stat status {};
    ::lstat(item.c_str(), &status);
    // For the root itself the relative path is ".", so "Lumafen.app/." normalises to
    // "Lumafen.app/", and the next line drops the slash. An item such as Contents/MacOS becomes
    // "Lumafen.app/Contents/MacOS".
    const std::string name = (root.filename() / item.lexically_relative(root)).lexically_normal().generic_string();
    members[name.ends_with('/') ? name.substr(0, name.size() - 1) : name] = {
        status.st_mode, status.st_mtime, S_ISLNK(status.st_mode) ? fs::read_symlink(item).string() : ""};
  };
  // The recursive walk doesn't yield its starting folder, so it is added by hand. The walk doesn't
  // enter linked folders either, so a link counts once, as a link.
  add(root);
  for (const auto& item : fs::recursive_directory_iterator(root)) add(item.path());
  return members;
}

TEST(LocalStoreTest, ArchiveHoldsTheBundleWithLinksModesAndTimes) {
  LocalStore store;
  const auto archive = download(store, "/downloads/lumafen-1.0.0-x64.zip");
  ASSERT_TRUE(archive);
  const auto members = zipMembers(archive->body);
  EXPECT_EQ(members, treeMembers(LocalStore::sampleApp()));
  // Pins two members by value, as the comparison above would also hold for a sample app without
  // links or executables.
  EXPECT_EQ(members.at("Lumafen.app/Contents/Frameworks/LumafenKit.framework/Versions/Current").link, "A");
  EXPECT_EQ(members.at("Lumafen.app/Contents/MacOS/Lumafen").mode & 07777, 0755u);
}

TEST(LocalStoreTest, GivenZipIsServedByteForByteWithoutLengthWhenAsked) {
  TempFolder folder;
  const std::string bytes = "not really a zip, served as it is\n";
  writeFile(folder / "given.zip", bytes);
  for (const bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "--no-length" : "with length");
    std::vector<std::string> arguments{"--zip", (folder / "given.zip").string()};
    if (chunked) arguments.push_back("--no-length");
    LocalStore store(arguments);
    EXPECT_EQ(releaseAnswer(store).at("assets")[1].at("sha256"), sha256Hex(bytes));

    RawClient client(store.port());
    client.send(getRequest("/downloads/lumafen-1.0.0-x64.zip"));
    std::string answer;
    EXPECT_EQ(client.read(answer), RawClient::Ending::eof);
    const std::string head = answer.substr(0, headEnd(answer));
    EXPECT_THAT(head, StartsWith("HTTP/1.1 200"));
    // One equality covers both runs: the length is missing exactly when the body is chunked.
    EXPECT_EQ(head.find("Content-Length") == std::string::npos, chunked);
    EXPECT_EQ(head.find("Transfer-Encoding: chunked") != std::string::npos, chunked);
    // A chunked body has size lines between its pieces, so the raw bytes can't be compared as they
    // are.
    if (!chunked) {
      EXPECT_EQ(answer.substr(headEnd(answer)), bytes);
    }
  }
}

// Single byte ranges of the archive as RFC 9110 has them, for updates that fetch
// only some of its entries: 206 with the range and the whole length, or 416.
TEST(LocalStoreTest, ServesSingleRangesOfTheArchive) {
  TempFolder folder;
  std::string bytes(100000, '\0');
  // Makes a byte depend on its offset, so a range cut at the wrong place shows in the body.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 31 + i / 97);
  writeFile(folder / "given.zip", bytes);
  LocalStore store({"--zip", (folder / "given.zip").string()});
  httplib::Client client(store.baseUrl());
  // Positions count from 0 and both ends are included: 100000 bytes end at 99999, "bytes=-5" gives
  // 99995 to 99999, and a start at 100000 is already past the end and gives 416.
  const struct {
    std::string range;
    int status;
    std::string contentRange;
    std::string body;
  } cases[] = {
      {"bytes=0-0", 206, "bytes 0-0/100000", bytes.substr(0, 1)},
      {"bytes=70000-99999", 206, "bytes 70000-99999/100000", bytes.substr(70000)},
      {"bytes=99990-", 206, "bytes 99990-99999/100000", bytes.substr(99990)},
      {"bytes=-5", 206, "bytes 99995-99999/100000", bytes.substr(99995)},
      {"bytes=100000-", 416, "", ""},
      {"bytes=200000-300000", 416, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    auto answer = client.Get("/downloads/lumafen-1.0.0-x64.zip", {{"Range", c.range}});
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, c.status);
    if (c.status == 206) {
      EXPECT_EQ(answer->get_header_value("Content-Range"), c.contentRange);
      EXPECT_EQ(answer->body, c.body);
    }
  }
}

// A sparse file: large on the wire, nothing on disk.
fs::path bigFile(const TempFolder& folder, std::uintmax_t size) {
  const fs::path file = folder / "big.zip";
  writeFile(file, "");
  fs::resize_file(file, size);
  return file;
}

TEST(LocalStoreTest, BodyFaultsEndTheArchiveAfterTheGivenBytes) {
  TempFolder folder;
  const std::uintmax_t size = 3 << 20;
  const std::string zip = bigFile(folder, size).string();
  const std::size_t after = (1 << 20) + 12345;  // not on a chunk boundary
  struct Case {
    std::vector<std::string> arguments;
    RawClient::Ending ending;
    bool chunked;
  };
  const std::vector<Case> cases{
      {{"--drop-after", std::to_string(after)}, RawClient::Ending::reset, false},
      {{"--short-body", std::to_string(after)}, RawClient::Ending::eof, false},
      {{"--drop-after", std::to_string(after), "--no-length"}, RawClient::Ending::reset, true},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(::testing::PrintToString(each.arguments));
    std::vector<std::string> arguments{"--zip", zip};
    arguments.insert(arguments.end(), each.arguments.begin(), each.arguments.end());
    LocalStore store(arguments);
    RawClient client(store.port());
    client.send(getRequest("/downloads/lumafen-1.0.0-x64.zip"));
    std::string answer;
    EXPECT_EQ(client.read(answer), each.ending);
    // With a length the head still promises all 3145728 bytes while 1060921 arrive; that gap is
    // how a client tells that the body is cut. Chunked answers carry size lines, so their bytes
    // aren't counted below.
    EXPECT_THAT(answer, HasSubstr(each.chunked ? "Transfer-Encoding: chunked" : "Content-Length: " + std::to_string(size)));
    if (!each.chunked) {
      EXPECT_EQ(answer.size() - headEnd(answer), after);
    }
  }
}

TEST(LocalStoreTest, ShortBodyWithoutLengthIsACompleteButShortAnswer) {
  TempFolder folder;
  // The chunked body ends properly after 1000 bytes, so the client sees a plain success; nothing
  // in the HTTP exchange gives the shortfall away.
  LocalStore store({"--zip", bigFile(folder, 3 << 20).string(), "--no-length", "--short-body", "1000"});
  const auto archive = download(store, "/downloads/lumafen-1.0.0-x64.zip");
  ASSERT_TRUE(archive);
  EXPECT_EQ(archive->status, 200);
  EXPECT_EQ(archive->body, std::string(1000, '\0'));
}

TEST(LocalStoreTest, StallSendsTheGivenBytesThenHoldsTheConnectionSilently) {
  TempFolder folder;
  LocalStore store({"--zip", bigFile(folder, 3 << 20).string(), "--stall-after", "1000"});
  RawClient client(store.port());
  client.send(getRequest("/downloads/lumafen-1.0.0-x64.zip"));
  std::string answer;
  client.read(answer, 1);
  // Reads byte by byte, since asking for more than the store sends before it stalls would block.
  // The search for the blank line comes first because headEnd needs it.
  while (answer.find("\r\n\r\n") == std::string::npos || answer.size() < headEnd(answer) + 1000)
    ASSERT_EQ(client.read(answer, answer.size() + 1), RawClient::Ending::other);
  EXPECT_EQ(answer.size() - headEnd(answer), 1000u);
  EXPECT_TRUE(client.staysSilent(std::chrono::milliseconds(300)));
  // The stalled connection must not keep the store from stopping.
  EXPECT_EQ(store.stop(), 0);
}

TEST(LocalStoreTest, ArchiveStatusAndRedirects) {
  {
    LocalStore store({"--archive-status", "206"});
    const auto archive = download(store, "/downloads/lumafen-1.0.0-x64.zip");
    ASSERT_TRUE(archive);
    EXPECT_EQ(archive->status, 206);
    // The store sends this status with a short body in place of the archive.
    EXPECT_LT(archive->body.size(), 100u);
  }
  {
    LocalStore store({"--redirect"});
    const std::string url = releaseAnswer(store).at("assets")[1].at("url");
    EXPECT_EQ(url, "/downloads/redirect/lumafen-1.0.0-x64.zip");
    const auto first = download(store, url);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, 302);
    EXPECT_EQ(first->get_header_value("Location"), store.baseUrl() + "/downloads/lumafen-1.0.0-x64.zip");
    httplib::Client client(store.baseUrl());
    client.set_follow_location(true);
    const auto followed = client.Get(url);
    ASSERT_TRUE(followed);
    EXPECT_EQ(followed->status, 200);
    EXPECT_EQ(sha256Hex(followed->body), releaseAnswer(store).at("assets")[1].at("sha256"));
  }
  {
    LocalStore store({"--redirect-loop"});
    const std::string url = releaseAnswer(store).at("assets")[1].at("url");
    const auto answer = download(store, url);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 302);
    // The answer points back at its own url, so a client that follows it needs a limit of its own.
    EXPECT_EQ(answer->get_header_value("Location"), store.baseUrl() + url);
  }
}

TEST(LocalStoreTest, ServesALargeArchiveWithBoundedMemory) {
  TempFolder folder;
  const std::uintmax_t size = 128u << 20;
  LocalStore store({"--zip", bigFile(folder, size).string()});
  httplib::Client client(store.baseUrl());
  std::uintmax_t received = 0;
  // Counts the bytes and drops them; returning true asks for more.
  const auto answer = client.Get("/downloads/lumafen-1.0.0-x64.zip", [&](const char*, size_t length) {
    received += length;
    return true;
  });
  ASSERT_TRUE(answer);
  EXPECT_EQ(received, size);

  // VmHWM is the peak resident memory of the process, so it is read after the download, while the
  // store still runs.
  std::ifstream status("/proc/" + std::to_string(store.pid()) + "/status");
  std::string line;
  while (std::getline(status, line) && !line.starts_with("VmHWM:")) {
  }
  ASSERT_THAT(line, StartsWith("VmHWM:"));
  // The number starts after the 6 characters of the label; stoul skips the blanks and stops before
  // the unit. The limit is 64 MiB, half the archive, so a store that loads the whole file into
  // memory fails.
  EXPECT_LT(std::stoul(line.substr(6)), 64u * 1024) << line;  // kB
}

// --- log, address, life cycle --------------------------------------------------

TEST(LocalStoreTest, LogKeepsEachRequestAsSent) {
  LocalStore store;
  RawClient client(store.port());
  // Sent raw so that the order and the spelling of the headers are known, "user-agent" in lower
  // case included; a library client would add its own.
  client.send(std::string("POST ") + kStorePath +
              " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nAccept: application/json\r\n"
              "Origin: " + store.baseUrl() + "\r\nuser-agent: Lumafen-Setup/1.0 (macOS quick installer)\r\n"
              "Content-Length: 2\r\nConnection: close\r\n\r\n{}");
  std::string answer;
  // Waits for the store to close the connection, so this request is answered before the next is
  // sent.
  client.read(answer);
  EXPECT_EQ(download(store, "/nowhere?x=1")->status, 404);

  const auto requests = store.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, kStorePath);
  EXPECT_THAT(requests[0].headers,
              ElementsAre(Pair("Host", "127.0.0.1"), Pair("Content-Type", "application/json"),
                          Pair("Accept", "application/json"), Pair("Origin", store.baseUrl()),
                          Pair("user-agent", "Lumafen-Setup/1.0 (macOS quick installer)"),
                          Pair("Content-Length", "2"), Pair("Connection", "close")));
  EXPECT_EQ(requests[0].body, "{}");
  EXPECT_EQ(requests[1].method, "GET");
  EXPECT_EQ(requests[1].path, "/nowhere?x=1");
  // The lookup by name ignores case, while the list above keeps the names as sent.
  EXPECT_EQ(requests[1].header("HOST"), requests[1].header("Host"));
}

TEST(LocalStoreTest, ListensOnTheLoopbackAddressOnly) {
  LocalStore store;
  EXPECT_EQ(store.baseUrl(), "http://127.0.0.1:" + std::to_string(store.port()));

  // /proc/net/tcp: "sl local_address rem_address st ...", addresses as hex "ADDR:PORT".
  std::vector<std::string> listening;
  // IPv6 has a table of its own, where a listener on all addresses could show up.
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      const auto colon = local.rfind(':');
      // State 0A is a listening socket, and ports are in hex: 1F90 is 8080.
      if (state == "0A" && std::stoi(local.substr(colon + 1), nullptr, 16) == store.port())
        listening.push_back(local.substr(0, colon));
    }
  }
  EXPECT_THAT(listening, ElementsAre("0100007F"));  // 127.0.0.1, little-endian
}

std::vector<std::string> zipsIn(const fs::path& folder) {
  std::vector<std::string> zips;
  for (const auto& item : fs::directory_iterator(folder))
    if (item.path().extension() == ".zip") zips.push_back(item.path().filename());
  return zips;
}

TEST(LocalStoreTest, EndsCleanlyOnSignalOrInputEndAndRemovesItsZip) {
  TempFolder temporary;
  // Must be set before the store starts, as a process takes over the environment at its start. It
  // sends the store's own zip into this empty folder, where it can be counted.
  ScopedEnvironment tmpdir("TMPDIR", temporary.path().string());
  {
    LocalStore store;
    const auto zips = zipsIn(temporary.path());
    ASSERT_EQ(zips.size(), 1u);
    EXPECT_THAT(zips[0], StartsWith("local-store-"));
    EXPECT_EQ(store.stop(), 0);
    EXPECT_THAT(zipsIn(temporary.path()), ::testing::IsEmpty());
  }
  // Standard input is /dev/null here, so it ends at once.
  const auto run = runProgram(LocalStore::program(), {"--exit-on-eof", "--app", LocalStore::sampleApp()});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.out, ::testing::MatchesRegex("http://127\\.0\\.0\\.1:[0-9]+\n"));
  EXPECT_THAT(zipsIn(temporary.path()), ::testing::IsEmpty());
}

TEST(LocalStoreTest, BadCommandLinesFailWithOneSentence) {
  struct Case {
    std::vector<std::string> arguments;
    // Status 2 is for a command line that makes no sense by itself, 1 for one that fails on what
    // it finds on disk.
    int status;
    std::string message;
  };
  const std::string app = LocalStore::sampleApp().string();
  const std::vector<Case> cases{
      {{"--app", app, "--colour"}, 2, "Unknown option \"--colour\"."},
      {{"--app", app, "--port", "80x"}, 2, "--port needs a whole number from 0 to 65535, not \"80x\"."},
      {{"--port", "0"}, 2, "Name the release with --app DIR or --zip FILE."},
      {{"--app", app, "--zip", app}, 2, "--app and --zip exclude one another."},
      {{"--app", app, "--tls-cert", app}, 2, "--tls-cert and --tls-key go together."},
      {{"--app", "/nonexistent/Lumafen.app"}, 1, "The app bundle /nonexistent/Lumafen.app is not a folder."},
  };
  for (const auto& each : cases) {
    const auto run = runProgram(LocalStore::program(), each.arguments);
    EXPECT_EQ(run.status, each.status) << run.err;
    EXPECT_THAT(run.err, StartsWith("local-store: " + each.message + "\n"));
  }
}

TEST(LocalStoreTest, ServesHttpsWithTheGivenCertificate) {
  TempFolder folder;
  // -nodes leaves the key without a passphrase, which nobody could type here. The client connects
  // by address and checks it, so the certificate names the IP in subjectAltName.
  const auto made = runProgram("openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                                           "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout",
                                           (folder / "key.pem").string(), "-out", (folder / "cert.pem").string()});
  ASSERT_EQ(made.status, 0) << made.err;
  LocalStore store({"--tls-cert", (folder / "cert.pem").string(), "--tls-key", (folder / "key.pem").string(),
                    "--absolute-urls"});
  EXPECT_THAT(store.baseUrl(), StartsWith("https://127.0.0.1:"));

  httplib::Client client(store.baseUrl());
  // The certificate is self-signed, so it serves as its own authority.
  client.set_ca_cert_path((folder / "cert.pem").c_str());
  client.enable_server_certificate_verification(true);
  const auto answer = client.Post(kStorePath, "{}", "application/json");
  ASSERT_TRUE(answer) << httplib::to_string(answer.error());
  const json asset = json::parse(answer->body).at("assets")[1];
  EXPECT_EQ(asset.at("url"), store.baseUrl() + "/downloads/lumafen-1.0.0-x64.zip");
  const auto archive = client.Get("/downloads/lumafen-1.0.0-x64.zip");
  ASSERT_TRUE(archive);
  EXPECT_EQ(sha256Hex(archive->body), asset.at("sha256"));
  // The POST and the GET both reach the log over TLS too.
  EXPECT_EQ(store.requests().size(), 2u);
}

}  // namespace
}  // namespace lumafen::test
