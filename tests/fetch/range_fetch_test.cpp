// Range requests against real servers on 127.0.0.1: cpp-httplib for well-formed
// answers, fixed bytes for answers no well-behaved server gives.
#include "fetch/range_fetch.h"

#include <gtest/gtest.h>

#include <mutex>
#include <set>

#include "core/settings.h"
#include "support/http_server.h"
#include "support/temp_folder.h"

namespace lumafen {
namespace {

using namespace std::chrono_literals;
using test::HttpServer;
using test::RawServer;

/// Bytes that differ from place to place, so a misplaced piece shows.
std::string fileContent() {
  std::string content(300000, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 13 + i / 509) & 0xFF);
  return content;
}

TEST(MergeRangesTest, MergesWhatLiesWithinTheGap) {
  struct Case {
    const char* name;
    std::vector<ByteRange> ranges;
    std::uint64_t gap;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> merged;
  };
  constexpr std::uint64_t kMost = ~std::uint64_t{0};
  const std::vector<Case> cases{
      {"none", {}, 10, {}},
      {"unsorted, far apart", {{100, 10}, {0, 10}}, 5, {{0, 10}, {100, 10}}},
      {"touching", {{0, 10}, {10, 5}}, 0, {{0, 15}}},
      {"a gap of exactly the limit", {{0, 10}, {20, 5}}, 10, {{0, 25}}},
      {"a gap one beyond it", {{0, 10}, {21, 5}}, 10, {{0, 10}, {21, 5}}},
      {"overlapping and contained", {{0, 100}, {10, 5}, {50, 80}}, 0, {{0, 130}}},
      {"empty ranges left out", {{5, 0}, {0, 3}, {40, 0}}, 100, {{0, 3}}},
      {"a chain", {{0, 1}, {3, 1}, {6, 1}, {20, 1}}, 2, {{0, 7}, {20, 1}}},
      {"no wrap at the top", {{kMost - 10, 5}, {0, 1}}, kMost, {{0, kMost - 5}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> got;
    for (const ByteRange& range : mergeRanges(c.ranges, c.gap)) got.emplace_back(range.offset, range.length);
    EXPECT_EQ(got, c.merged);
  }
}

class RangeFetchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    startWith(settingsFrom(nullptr));
    server.routes().Get("/file.zip", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mutex);
        ports.insert(req.remote_port);
        asked.push_back(req.get_header_value("Range"));
      }
      res.set_content(content, "application/zip");
    });
    server.routes().Get("/moved.zip", [](auto&, auto& res) { res.set_redirect("/file.zip"); });
    server.start();
    test::writeFile(file, std::string(content.size(), 'x'));
  }
  void TearDown() override { server.stop(); }

  /// The failure's sentence, and its reason when it is a refusal ("" when not).
  std::pair<std::string, std::string> failureOf(const Source& source, std::vector<ByteRange> ranges) {
    try {
      (void)fetchRanges(source, ranges, content.size(), file.string(), nullptr, 2s);
    } catch (const RangeRefused& refused) {
      return {refused.message, refused.reason};
    } catch (const Failure& failure) {
      return {failure.message, ""};
    }
    return {"no failure", ""};
  }

  const std::string content = fileContent();
  test::TempFolder folder;
  const std::filesystem::path file = folder / "partial.zip";
  HttpServer server;
  std::mutex mutex;
  std::set<int> ports;
  std::vector<std::string> asked;
};

// Each range is asked for alone, in order, over one kept connection, and lands at
// its own offset; the bytes between ranges stay as they were; progress rises to
// the sum.
TEST_F(RangeFetchTest, FetchesEachRangeIntoPlaceOverOneConnection) {
  const std::vector<ByteRange> ranges{{0, 1}, {1000, 4096}, {150000, 70000}, {content.size() - 7, 7}, {5000, 0}};
  std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
  const std::uint64_t received = fetchRanges(
      server.url("/file.zip"), ranges, content.size(), file.string(),
      [&](std::uint64_t got, std::uint64_t total) { progress.emplace_back(got, total); }, 10s);

  EXPECT_EQ(received, 1u + 4096 + 70000 + 7);
  std::string expected(content.size(), 'x');
  for (const ByteRange& range : ranges) expected.replace(range.offset, range.length, content, range.offset, range.length);
  EXPECT_EQ(test::readFile(file), expected);
  ASSERT_FALSE(progress.empty());
  for (std::size_t i = 1; i < progress.size(); ++i) EXPECT_GT(progress[i].first, progress[i - 1].first);
  EXPECT_EQ(progress.back(), std::make_pair(received, received));
  std::lock_guard lock(mutex);
  EXPECT_EQ(asked, (std::vector<std::string>{"bytes=0-0", "bytes=1000-5095", "bytes=150000-219999",
                                             "bytes=" + std::to_string(content.size() - 7) + "-" +
                                                 std::to_string(content.size() - 1)}));
  EXPECT_EQ(ports.size(), 1u) << "each request came on a connection of its own";
}

TEST_F(RangeFetchTest, FollowsRedirectsAskingTheNewAddressForTheRange) {
  const std::filesystem::path fresh = folder / "fresh.zip";
  EXPECT_EQ(fetchRanges(server.url("/moved.zip"), {{20, 30}}, content.size(), fresh.string(), nullptr, 10s), 30u);
  EXPECT_EQ(test::readFile(fresh), std::string(20, '\0') + content.substr(20, 30));
}

// Answers that do not hold exactly the range asked for are refused with a reason,
// whatever the server meant; the request asks for bytes 10-29.
TEST_F(RangeFetchTest, AnswersOtherThanTheAskedRangeAreRefused) {
  const std::string total = std::to_string(fileContent().size());
  const std::string twenty(20, 'r');
  struct Case {
    const char* name;
    std::string answer;
    std::string reason;
  };
  const std::vector<Case> cases{
      {"the whole file", "HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\n" + twenty,
       "the server ignored the range request (200)"},
      {"multipart",
       "HTTP/1.1 206 Partial Content\r\nContent-Type: multipart/byteranges; boundary=B\r\nContent-Length: 20\r\n\r\n" +
           twenty,
       "the server sent a multipart answer to a request for one range"},
      {"another range", "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 11-30/" + total +
                            "\r\nContent-Length: 20\r\n\r\n" + twenty,
       "the server sent the range 11-30 instead of 10-29"},
      {"another total", "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 10-29/999\r\nContent-Length: 20\r\n\r\n" +
                            twenty,
       "the server gives the file's length as 999 bytes, not " + total},
      {"unknown total", "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 10-29/*\r\nContent-Length: 20\r\n\r\n" +
                            twenty,
       "the server's answer has no readable Content-Range"},
      {"no Content-Range", "HTTP/1.1 206 Partial Content\r\nContent-Length: 20\r\n\r\n" + twenty,
       "the server's answer has no readable Content-Range"},
      {"two Content-Ranges", "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 10-29/" + total +
                                 "\r\nContent-Range: bytes 10-29/" + total + "\r\nContent-Length: 20\r\n\r\n" + twenty,
       "the server's answer has no readable Content-Range"},
      {"a length other than the range's", "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 10-29/" + total +
                                              "\r\nContent-Length: 19\r\n\r\n" + twenty.substr(1),
       "the server announced 19 bytes for a range of 20"},
      {"far more announced than the range", "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 10-29/" + total +
                                                "\r\nContent-Length: 5000000\r\n\r\n" + twenty,
       "the server announced 5000000 bytes for a range of 20"},
      {"a short body the server ended", "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 10-29/" + total +
                                            "\r\nConnection: close\r\n\r\n" + twenty.substr(1),
       "the server sent 19 of the range's 20 bytes"},
      {"a longer body", "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 10-29/" + total +
                            "\r\nConnection: close\r\n\r\n" + twenty + "!",
       "the server sent more than the range asked for"},
      {"gzip-encoded", "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 10-29/" + total +
                           "\r\nContent-Encoding: gzip\r\nContent-Length: 20\r\n\r\n" + twenty,
       "the server sent the range encoded (gzip)"},
      {"unsatisfiable", "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Length: 0\r\n\r\n",
       "the server answered 416 to a range request"},
      {"not found", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", "the server answered 404 to a range request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer raw(c.answer);
    const auto [message, reason] = failureOf(raw.url("/file.zip"), {{10, 20}});
    EXPECT_EQ(reason, c.reason);
    EXPECT_EQ(message, "The server's answer to a request for part of the archive can't be used: " + c.reason + ".");
    EXPECT_NE(raw.lastRequest().find("\r\nRange: bytes=10-29\r\n"), std::string::npos) << raw.lastRequest();
  }
}

// A transfer that breaks off is the network's failure, worded as the download's,
// never a refusal that would send the update to the whole download.
TEST_F(RangeFetchTest, BrokenTransfersFailAsTheDownloadDoes) {
  const std::string total = std::to_string(content.size());
  RawServer cut("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 10-29/" + total +
                "\r\nContent-Length: 20\r\n\r\nonly ten b");
  RawServer silent("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 10-29/" + total +
                       "\r\nContent-Length: 20\r\n\r\n",
                   RawServer::After::hold);
  const std::string nowhere = "http://127.0.0.1:" + std::to_string(test::closedPort()) + "/file.zip";
  for (const std::string& url : {cut.url("/file.zip"), silent.url("/file.zip"), nowhere}) {
    SCOPED_TRACE(url);
    const auto [message, reason] = failureOf(url, {{10, 20}});
    EXPECT_TRUE(message.starts_with("The download didn't finish. Check your internet connection and try again. ("))
        << message;
    EXPECT_EQ(reason, "");
  }
  const auto [message, reason] = failureOf(Source(nowhere, "http://bob:secret@127.0.0.1/"), {{10, 20}});
  EXPECT_TRUE(message.starts_with("The download from the mirror http://127.0.0.1/ didn't finish.")) << message;
}

// The store's addresses keep to https (plain http only on this machine's loopback
// address); a mirror may use plain http to any host, as the download may.
TEST_F(RangeFetchTest, PlainHttpOnlyFromAMirror) {
  HttpServer elsewhere{HttpServer::Security::plain, "127.0.0.2"};
  elsewhere.routes().Get("/file.zip", [this](auto&, auto& res) { res.set_content(content, "application/zip"); });
  elsewhere.start();
  const auto [message, reason] = failureOf(elsewhere.url("/file.zip"), {{0, 10}});
  EXPECT_NE(message.find("Protocol \"http\" not supported"), std::string::npos) << message;
  EXPECT_EQ(reason, "");
  EXPECT_EQ(fetchRanges(Source(elsewhere.url("/file.zip"), elsewhere.url()), {{0, 10}}, content.size(), file.string(),
                        nullptr, 10s),
            10u);
  EXPECT_EQ(test::readFile(file).substr(0, 11), content.substr(0, 10) + "x");
}

TEST_F(RangeFetchTest, ARangePastTheEndIsRefusedBeforeAnyRequest) {
  for (const ByteRange& range : {ByteRange{content.size(), 1}, ByteRange{10, content.size()},
                                 ByteRange{1, ~std::uint64_t{0}}}) {
    EXPECT_THROW((void)fetchRanges(server.url("/file.zip"), {{0, 1}, range}, content.size(), file.string(), nullptr),
                 std::invalid_argument);
  }
  std::lock_guard lock(mutex);
  EXPECT_TRUE(asked.empty());
  EXPECT_EQ(test::readFile(file), std::string(content.size(), 'x'));
}

// The test server serves single ranges as RFC 9110 says, so that the tests above
// speak to a correct peer.
TEST_F(RangeFetchTest, TheTestServerAnswersSingleRangesCorrectly) {
  httplib::Client client(server.url());
  const std::string total = std::to_string(content.size());
  auto answer = client.Get("/file.zip", {{"Range", "bytes=5-9"}});
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 206);
  EXPECT_EQ(answer->get_header_value("Content-Range"), "bytes 5-9/" + total);
  EXPECT_EQ(answer->body, content.substr(5, 5));
  answer = client.Get("/file.zip", {{"Range", "bytes=" + total + "-"}});
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 416);
}

}  // namespace
}  // namespace lumafen
