/*
 * Checks how an answer of the store becomes a Release, or a Failure with the sentence the user
 * sees. The first tests hand texts straight to releaseFromAnswer, without a network. The later
 * ones call latestRelease against servers on this machine and look at both the request sent and
 * what is made of the response. latestRelease takes no store address, so one has to be put into
 * the shared settings before the call, and the fixture resets them after each test.
 */
#include "store/latest_release.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <fstream>
#include <sstream>

#include "core/settings.h"
#include "core/failure.h"
#include "support/http_server.h"
#include "support/scoped_environment.h"
#include "support/temp_folder.h"

namespace lumafen {
namespace {

using test::HttpServer;
using test::RawServer;

const std::string kSha(64, 'a');
const std::string kShaUpper = "ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789";
const std::string kShaLower = "abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789";
constexpr const char* kBase = "https://store.example";

constexpr const char* kUnreadable = "The Lumafen Store sent an answer the installer can't read.";
constexpr const char* kPaused = "Downloads are paused right now. Try again later.";
constexpr const char* kNoBuild = "The latest release has no build for this Mac yet.";
constexpr const char* kCantReach = "Can't reach the Lumafen Store. Check your internet connection and try again.";

/// One asset as the store lists it.
std::string asset(const std::string& url, const std::string& sha256 = kSha, const std::string& arch = "arm64",
                  const std::string& os = "macos", const std::string& package = "app-zip") {
  // Nothing is escaped, so the arguments must not hold quotes or backslashes. The defaults fit the
  // arm64 build the cases ask for, and a case names only what differs.
  return R"({"os":")" + os + R"(","arch":")" + arch + R"(","package":")" + package + R"(","url":")" + url +
         R"(","sha256":")" + sha256 + R"("})";
}

// A case that passes more replaces the default and so has no currentVersion unless it writes one:
// with "payload":null the text is {"payload":null,"assets":[...]}.
std::string answer(const std::string& assets, const std::string& more = R"("currentVersion":"2.4.1")") {
  return "{" + more + (more.empty() ? "" : ",") + R"("assets":[)" + assets + "]}";
}

std::string repeated(const std::string& text, std::size_t times) {
  std::string all;
  for (std::size_t i = 0; i < times; ++i) all += text;
  return all;
}
/// A member "x" holding `depth` objects, one inside the other (the answer itself is one more).
std::string nested(std::size_t depth) { return R"("x":)" + repeated(R"({"a":)", depth) + "0" + repeated("}", depth); }
// JSON allows blanks after the value, so only the size changes. size must not be smaller than the
// body, as the unsigned difference would wrap to a huge count.
std::string padded(std::string body, std::size_t size) { return body.append(size - body.size(), ' '); }

// The first asset that fits os, arch and package decides: if its url or sha256 can't be used, a
// later one isn't tried. Assets for other builds are passed over, but an element that isn't an
// object spoils the whole list, even behind a good asset.
TEST(ReleaseFromAnswerTest, ReadsTheStoresAnswer) {
  const std::string good = asset("https://cdn.example/a.zip");
  struct Case {
    const char* name;
    std::string body;
    // A relative url is appended as plain text: a store on port 808 and the url 0/a.zip give port
    // 8080. A url that starts with @ turns the store's host into a user part and names a host of
    // its own, so the host has to be judged after joining.
    std::string base = kBase;
    std::string message = "";  // empty: a release is expected
    Release release = {};
  } cases[] = {
      {"plain answer", answer(good), kBase, "", {"2.4.1", "https://cdn.example/a.zip", kSha}},
      {"payload object is the root", R"({"downloadsPaused":true,"assets":[],"payload":)" + answer(good) + "}",
       kBase, "", {"2.4.1", "https://cdn.example/a.zip", kSha}},
      {"null payload ignored", answer(good, R"("payload":null)"), kBase, "", {"", "https://cdn.example/a.zip", kSha}},
      {"list payload ignored", answer(good, R"("payload":[{"assets":[]}])"), kBase, "",
       {"", "https://cdn.example/a.zip", kSha}},
      {"text currentVersion only", answer(good, R"("currentVersion":7)"), kBase, "",
       {"", "https://cdn.example/a.zip", kSha}},
      {"paused before assets", answer(good, R"("downloadsPaused":true)"), kBase, kPaused},
      {"paused false", answer(good, R"("downloadsPaused":false)"), kBase, "", {"", "https://cdn.example/a.zip", kSha}},
      {"paused as text", answer(good, R"("downloadsPaused":"true")"), kBase, "",
       {"", "https://cdn.example/a.zip", kSha}},
      {"paused as number", answer(good, R"("downloadsPaused":1)"), kBase, "", {"", "https://cdn.example/a.zip", kSha}},
      {"one element not an object", answer(good + R"(,"x")"), kBase, kNoBuild},
      {"assets not a list", R"({"assets":)" + good + "}", kBase, kNoBuild},
      {"no assets", "{}", kBase, kNoBuild},
      {"other builds passed over",
       answer(asset("https://x/1", kSha, "arm64", "windows") + "," + asset("https://x/2", kSha, "x64") + "," +
              asset("https://x/3", kSha, "arm64", "macos", "dmg") + R"(,{"os":"macos","arch":64,"package":"app-zip"},)" +
              asset("https://x/4")),
       kBase, "", {"2.4.1", "https://x/4", kSha}},
      {"other processor only", answer(asset("https://x/1", kSha, "x64")), kBase, kNoBuild},
      {"first match wins", answer(asset("https://x/first") + "," + asset("https://x/second")), kBase, "",
       {"2.4.1", "https://x/first", kSha}},
      {"first match without sha256",
       answer(R"({"os":"macos","arch":"arm64","package":"app-zip","url":"https://x/1"},)" + asset("https://x/2")),
       kBase, kNoBuild},
      {"url not a text", answer(R"({"os":"macos","arch":"arm64","package":"app-zip","url":5,"sha256":")" + kSha +
                                R"("})"),
       kBase, kNoBuild},
      {"upper-case sha256", answer(asset("https://x/1", kShaUpper)), kBase, "", {"2.4.1", "https://x/1", kShaLower}},
      {"sha256 of 63", answer(asset("https://x/1", kSha.substr(1))), kBase, kNoBuild},
      {"sha256 of 65", answer(asset("https://x/1", kSha + "a")), kBase, kNoBuild},
      {"relative url joined", answer(asset("/files/a.zip")), kBase, "",
       {"2.4.1", "https://store.example/files/a.zip", kSha}},
      {"joined as text", answer(asset("/files/a.zip")), "https://store.example/", "",
       {"2.4.1", "https://store.example//files/a.zip", kSha}},
      {"http url is relative", answer(asset("http://cdn.example/a.zip")), kBase, "",
       {"2.4.1", "https://store.examplehttp://cdn.example/a.zip", kSha}},
      {"plain http store", answer(asset("/files/a.zip")), "http://store.example", kNoBuild},
      {"loopback store", answer(asset("/files/a.zip")), "http://127.0.0.1:8080", "",
       {"2.4.1", "http://127.0.0.1:8080/files/a.zip", kSha}},
      // The loopback exception is judged from the parsed hosts, never from a prefix.
      {"loopback prefix only", answer(asset("/files/a.zip")), "http://127.0.0.12", kNoBuild},
      {"loopback as a user part", answer(asset("/files/a.zip")), "http://127.0.0.1@store.example", kNoBuild},
      {"loopback as a name's start", answer(asset("/files/a.zip")), "http://127.0.0.1.store.example", kNoBuild},
      {"another host behind @", answer(asset("@127.0.0.2:8080/a.zip")), "http://127.0.0.1:8080", kNoBuild},
      {"another host behind :@", answer(asset(":1@127.0.0.2/a.zip")), "http://127.0.0.1", kNoBuild},
      {"another host, percent-encoded @", answer(asset("%40127.0.0.2/a.zip")), "http://127.0.0.1", kNoBuild},
      {"loopback store, another port", answer(asset("0/a.zip")), "http://127.0.0.1:808", "",
       {"2.4.1", "http://127.0.0.1:8080/a.zip", kSha}},
      {"loopback store, https elsewhere", answer(asset("https://cdn.example/a.zip")), "http://127.0.0.1:8080", "",
       {"2.4.1", "https://cdn.example/a.zip", kSha}},
      {"upper-case HTTP store", answer(asset("/a.zip")), "HTTP://127.0.0.1:8080", "",
       {"2.4.1", "HTTP://127.0.0.1:8080/a.zip", kSha}},
      {"IPv6 loopback store", answer(asset("/a.zip")), "http://[::1]:8080", kNoBuild},
      {"empty body", "", kBase, kUnreadable},
      {"html page", "<html><body>Hello</body></html>", kBase, kUnreadable},
      {"top-level list", "[" + answer(good) + "]", kBase, kUnreadable},
      {"cut short", answer(good).substr(0, 40), kBase, kUnreadable},
      {"invalid UTF-8", "{\"currentVersion\":\"\xff\"}", kBase, kUnreadable},
      // Bounds that keep reading any answer cheap, each just within and just beyond.
      {"64 levels deep", answer(good, nested(63)), kBase, "", {"", "https://cdn.example/a.zip", kSha}},
      {"65 levels deep", answer(good, nested(64)), kBase, kUnreadable},
      {"65,536 values", answer(good, R"("x":[)" + repeated("0,", 65536 - 10) + "0]"), kBase, "",
       {"", "https://cdn.example/a.zip", kSha}},
      {"65,537 values", answer(good, R"("x":[)" + repeated("0,", 65536 - 9) + "0]"), kBase, kUnreadable},
      {"blanks up to the size limit", padded(answer(good), kMaxAnswerSize), kBase, "",
       {"2.4.1", "https://cdn.example/a.zip", kSha}},
      {"one byte beyond it", padded(answer(good), kMaxAnswerSize + 1), kBase, kUnreadable},
  };
  // The limit on values is met exactly. Root, assets list, asset, its five texts and the list x
  // make 9, and x ends with one more 0 than is repeated: 9 + 65526 + 1 = 65536. One repeat more
  // gives 65537. A member added to asset() would shift both cases.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Either outcome fails where the other was expected: a returned release is checked against an
    // empty message, and a Failure against the message of the case.
    try {
      Release release = releaseFromAnswer(c.body, "arm64", c.base);
      EXPECT_EQ(c.message, "");
      EXPECT_EQ(release.version, c.release.version);
      EXPECT_EQ(release.url, c.release.url);
      EXPECT_EQ(release.sha256, c.release.sha256);
    } catch (const Failure& failure) {
      EXPECT_EQ(failure.message, c.message);
    }
  }
}

// The example in the store operators' document reads as the document says it does.
TEST(ReleaseFromAnswerTest, TheDocumentedExampleAnswer) {
  std::ifstream file(LUMAFEN_SOURCE_DIR "/docs/store-protocol.md");
  std::stringstream document;
  document << file.rdbuf();
  const std::string text = document.str();
  const auto start = text.find("```json\n");
  ASSERT_NE(start, std::string::npos) << "no JSON example in docs/store-protocol.md";
  // The opening fence with its line break is 8 characters, and the search starts behind it so as
  // not to find it again. With the opening at 100 and the closing at 350, the example is the 242
  // characters from 108 on.
  const auto end = text.find("```", start + 8);
  const std::string answer = text.substr(start + 8, end - start - 8);

  const Release x64 = releaseFromAnswer(answer, "x64", "https://store.lumafen.app");
  EXPECT_EQ(x64.version, "2.4.1");
  EXPECT_EQ(x64.url, "https://downloads.lumafen.app/lumafen-2.4.1-x64.zip");
  EXPECT_EQ(x64.sha256, "022b8f42db73c1ba032422b77f2af1eb8cd0263a380dbf21de48ebe0557cec94");
  const Release arm64 = releaseFromAnswer(answer, "arm64", "https://store.lumafen.app");
  EXPECT_EQ(arm64.url, "https://store.lumafen.app/downloads/lumafen-2.4.1-arm64.zip");
  EXPECT_EQ(releaseFromAnswer("{\"payload\": " + answer + "}", "x64", "https://store.lumafen.app").url, x64.url);
}

class LatestReleaseTest : public ::testing::Test {
 protected:
  // Runs after a fatal check too, so a store address doesn't carry over into the next test.
  void TearDown() override { startWith(settingsFrom(nullptr)); }

  // Builds the settings anew and changes the address alone, so a later call replaces an earlier
  // one. It has to come before latestRelease, which takes the address from there.
  static void useStore(const std::string& base) {
    Settings settings = settingsFrom(nullptr);
    settings.storeBase = base;
    startWith(settings);
  }

  // Turns a Failure into its sentence so that a test can compare it in one line. Other exceptions
  // pass through and fail the test.
  static std::string messageOf(const std::string& arch) {
    try {
      latestRelease(arch);
    } catch (const Failure& failure) {
      return failure.message;
    }
    return "no failure";
  }
};

TEST_F(LatestReleaseTest, SendsTheStoreRequestAndReadsTheAnswer) {
  const std::string body = answer(asset("/files/a.zip"));
  RawServer store("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                  std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  useStore(store.url());

  Release release = latestRelease("arm64");
  EXPECT_EQ(release.version, "2.4.1");
  EXPECT_EQ(release.url, store.url("/files/a.zip"));
  EXPECT_EQ(release.sha256, kSha);

  std::string request = store.lastRequest();
  auto headEnd = request.find("\r\n\r\n");
  ASSERT_NE(headEnd, std::string::npos);
  EXPECT_EQ(request.substr(headEnd + 4), "{}");
  // getline stops at the line feed and leaves the carriage return, hence the \r at the end of the
  // expected request line.
  std::istringstream head(request.substr(0, headEnd));
  std::string line;
  std::getline(head, line);
  EXPECT_EQ(line, "POST /api/v1/plugins/lumafen-store/collect/app-version HTTP/1.1\r");
  std::vector<std::string> ours;
  for (const std::string name : {"Content-Type:", "Accept:", "Origin:", "User-Agent:"}) {
    // Both searches agree for a header sent once, but also for one not sent at all; the comparison
    // of the collected lines covers that.
    EXPECT_EQ(request.find("\r\n" + name), request.rfind("\r\n" + name)) << name << " sent more than once";
  }
  while (std::getline(head, line)) {
    for (const char* name : {"Content-Type:", "Accept:", "Origin:", "User-Agent:"}) {
      if (line.starts_with(name)) ours.push_back(line.substr(0, line.size() - 1));
    }
  }
  // Collected in the order sent, so this fixes the order of the four as well as their text.
  EXPECT_EQ(ours, (std::vector<std::string>{"Content-Type: application/json", "Accept: application/json",
                                            "Origin: " + store.url(),
                                            "User-Agent: Lumafen-Setup/1.0 (macOS quick installer)"}));
}

TEST_F(LatestReleaseTest, StoreStatusReachesTheUser) {
  // The handler reads this on the server's thread while the test sets it, hence atomic.
  std::atomic<int> status = 0;
  HttpServer store;
  store.routes().Post("/api/v1/plugins/lumafen-store/collect/app-version", [&](auto&, auto& res) {
    res.status = status;
    res.set_content(answer(asset("https://x/1")), "application/json");
  });
  store.start();
  useStore(store.url());

  // 201 and 204 are successes in HTTP, yet they are refused here like 404.
  for (int code : {201, 204, 304, 404, 503}) {
    SCOPED_TRACE(code);
    status = code;
    EXPECT_EQ(messageOf("arm64"), "The Lumafen Store answered " + std::to_string(code) + ". Try again later.");
  }
  status = 200;
  // With 200 the body is read. It offers arm64 alone, so x64 fails for want of a build and no
  // longer for the status.
  EXPECT_EQ(messageOf("x64"), kNoBuild);
  store.stop();
}

TEST_F(LatestReleaseTest, UnreachableStoreSaysSo) {
  useStore("http://127.0.0.1:" + std::to_string(test::closedPort()));
  EXPECT_EQ(messageOf("arm64"), kCantReach);
}

// A password in the store's address goes to that host alone: the Origin header is
// scheme, host and port, and a redirect to another host carries no credentials.
TEST_F(LatestReleaseTest, PasswordsStayWithTheirOwnHost) {
  test::TempFolder folder;
  // Another loopback address makes this another host, not just another port. It needs TLS because
  // the exception for plain http covers one loopback address and not its neighbours.
  HttpServer elsewhere(HttpServer::Security::tls, "127.0.0.3");
  std::string seen;
  elsewhere.routes().Post("/api/v1/plugins/lumafen-store/collect/app-version", [&](const auto& req, auto& res) {
    for (const auto& [name, value] : req.headers) seen += name + ": " + value + "\n";
    res.set_content(answer(asset("/a.zip")), "application/json");
  });
  elsewhere.start();
  test::writeFile(folder.path() / "cert.pem", elsewhere.certificatePem());
  // Without trust in this certificate the redirect would end in a TLS error before a header was
  // sent. The variable must stay set until latestRelease has returned.
  test::ScopedEnvironment trust("SSL_CERT_FILE", (folder.path() / "cert.pem").string());
  // 307 keeps method and body, so the second request is again a POST and finds its route.
  RawServer store("HTTP/1.1 307 Temporary Redirect\r\nLocation: " +
                  elsewhere.url("/api/v1/plugins/lumafen-store/collect/app-version") +
                  "\r\nContent-Length: 0\r\n\r\n");
  std::string base = store.url();
  base.insert(base.find("//") + 2, "alice:S3cretPass@");
  useStore(base);

  EXPECT_EQ(latestRelease("arm64").version, "2.4.1");
  EXPECT_NE(store.lastRequest().find("\r\nOrigin: " + store.url() + "\r\n"), std::string::npos)
      << store.lastRequest();
  // The Origin names the store even at the other host: it isn't rebuilt from the redirect's
  // target.
  EXPECT_NE(seen.find("Origin: " + store.url() + "\n"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("alice"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("S3cret"), std::string::npos) << seen;
  // Basic credentials travel in base64, where a search for the name or password finds nothing, so
  // the header itself must be missing.
  EXPECT_EQ(seen.find("Authorization"), std::string::npos) << seen;
  elsewhere.stop();
}

// The sentence stays the specified one; the reason beside it says what happened,
// naming the host or the proxy, never a password.
TEST_F(LatestReleaseTest, TransportFailuresCarryTheirReason) {
  HttpServer secure(HttpServer::Security::tls);
  secure.start();
  const std::string closed = std::to_string(test::closedPort());
  const std::string proxyReply =
      "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"p\"\r\n"
      "Content-Length: 0\r\nConnection: close\r\n\r\n";
  RawServer proxy(proxyReply);
  const std::string proxyAddress = proxy.url();
  // Changes a copy, so proxyAddress stays free of the password for the expected reasons.
  auto withPassword = [](std::string address) { return address.insert(address.find("//") + 2, "bob:Pr0xyPass@"); };
  // For an https store the proxy is first asked for a tunnel, and its 407 means the store wasn't
  // reached. For a plain http store the proxy's 407 comes back in place of the store's answer, so
  // the sentence names the status and the reason has to say who sent it.
  const struct {
    const char* name;
    std::string base;
    std::string proxyVariable;
    std::string proxy;
    std::string message;
    std::string reason;
  } cases[] = {
      {"refused", "http://127.0.0.1:" + closed, "", "", kCantReach, "Nothing answered at 127.0.0.1 port " + closed},
      {"untrusted", secure.url(), "", "", kCantReach, "The TLS certificate of 127.0.0.1 is not trusted"},
      {"plain http elsewhere", "http://127.0.0.2:" + closed, "", "", kCantReach,
       "The address http://127.0.0.2:" + closed + "/api/v1/plugins/lumafen-store/collect/app-version was refused"},
      {"proxy not reachable", secure.url(), "https_proxy", withPassword("http://127.0.0.1:" + closed), kCantReach,
       "The proxy http://127.0.0.1:" + closed + " is not reachable"},
      {"proxy wants a password for https", secure.url(), "https_proxy", withPassword(proxyAddress), kCantReach,
       "The proxy " + proxyAddress + " refused to connect to 127.0.0.1: it answered 407"},
      {"proxy wants a password for http", "http://127.0.0.1:" + closed, "http_proxy", withPassword(proxyAddress),
       "The Lumafen Store answered 407. Try again later.",
       "The answer 407 came from the proxy " + proxyAddress + ", which wants a user name and password."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared outside the if so that the variable is still set during the call. It is restored at
    // the end of each round, so the next case starts without this proxy.
    std::optional<test::ScopedEnvironment> proxySetting;
    if (!c.proxyVariable.empty()) proxySetting.emplace(c.proxyVariable, c.proxy);
    useStore(c.base);
    try {
      latestRelease("arm64");
      ADD_FAILURE() << "no failure";
    } catch (const Failure& failure) {
      EXPECT_EQ(failure.message, c.message);
      EXPECT_TRUE(failure.reason.starts_with(c.reason)) << failure.reason;
      EXPECT_EQ(failure.reason.find("Pr0xyPass"), std::string::npos) << failure.reason;
    }
  }
  secure.stop();
}

TEST_F(LatestReleaseTest, StoreAddressThatIsNoUrlFails) {
  // One of these lacks a scheme and one has a blank in its host. The message points to the
  // setting, since trying again later wouldn't help.
  for (const char* base : {"", "store.lumafen.app", "https://store lumafen.app"}) {
    SCOPED_TRACE(base);
    useStore(base);
    EXPECT_EQ(messageOf("arm64"), "The store address in LUMAFEN_STORE_URL isn't a valid URL.");
  }
}

}  // namespace
}  // namespace lumafen
