/*
 * Runs download() against small servers inside the test process and checks the file it leaves, the
 * digest it returns, its progress values and the text of its failures. DownloadTest sets up the
 * routes and a target holding "old"; a failed download must leave that text and no temporary file.
 * Answers that break off, stall or trickle come from a RawServer, which sends the bytes it is
 * given. MirrorDownloadTest adds two servers on other loopback addresses and passes a mirror along
 * with the URL. Settings reach download() through startWith(), so a test that changes them must
 * call it before downloading, and TearDown puts the defaults back.
 */
#include "fetch/download.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <mutex>
#include <thread>

#include "core/settings.h"
#include "core/failure.h"
#include "support/http_server.h"
#include "support/scoped_environment.h"
#include "support/sha256_hex.h"
#include "support/temp_folder.h"

namespace lumafen {
namespace {

using namespace std::chrono_literals;
using test::HttpServer;
using test::RawServer;

// Ends with an open parenthesis: the cause follows it, then a closing one.
constexpr const char* kUnfinished = "The download didn't finish. Check your internet connection and try again. (";

/// 1.5 MiB that differ from byte to byte, so a misplaced piece shows.
std::string archiveContent() {
  // 1,572,864 bytes, three times 512 KiB. Tests below depend on the size: it passes the 1 MiB mark
  // once and doesn't reach 2 MiB.
  std::string content(3 * 512 * 1024, '\0');
  // i * 7 alone repeats every 256 bytes, so blocks swapped at 64 KiB would look alike. i / 251
  // shifts the pattern slowly: byte 251 is (1757 + 1) & 0xFF = 222, and bytes 64 KiB apart differ.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
  return content;
}

class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A null environment gives the defaults, so LUMAFEN_ variables set on the machine don't change
    // the outcome.
    Settings settings = settingsFrom(nullptr);
    settings.userAgent = "Download-Test/3.0";
    startWith(settings);
    std::filesystem::create_directory(temporary);

    // Handlers run on the server's threads, so what they record for the test is written under the
    // mutex.
    server.routes().Get("/archive.zip", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex);
      seenAgent = req.get_header_value("User-Agent");
      seenMethod = req.method;
      res.set_content(content, "application/zip");
    });
    server.routes().Get("/moved.zip", [](auto&, auto& res) {
      res.set_redirect("/archive.zip");
      // The redirect has a body of its own, so a download that kept or hashed it would show up in
      // the target and the digest.
      res.set_content("This archive has moved.", "text/plain");
    });
    server.routes().Get("/empty.zip", [](auto&, auto& res) { res.set_content("", "application/zip"); });
    server.routes().Get("/stream.zip", [this](auto&, auto& res) {
      // Called again and again with the number of bytes sent so far. The 1.5 MiB go out in 24
      // pieces of 64 KiB, and the next call finds nothing left and ends the body.
      res.set_chunked_content_provider("application/zip", [this](std::size_t offset, httplib::DataSink& sink) {
        if (offset >= content.size()) {
          sink.done();
        } else {
          sink.write(content.data() + offset, std::min<std::size_t>(64 * 1024, content.size() - offset));
        }
        return true;
      });
    });
    // A body that never ends, sent in chunks without a length.
    server.routes().Get("/endless.zip", [this](auto&, auto& res) {
      res.set_chunked_content_provider("application/zip", [this](std::size_t, httplib::DataSink& sink) {
        // Passes on whether the write succeeded. Once the client has gone this turns false and
        // ends the body; otherwise nothing would, and the server couldn't be stopped.
        return sink.write(content.data(), 64 * 1024);
      });
    });
    server.routes().Get(R"(/status/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      res.status = std::stoi(req.matches[1]);
      // HTTP allows no body with 204 and 304. The others carry text that must not end up in the
      // target.
      if (res.status != 204 && res.status != 304) res.set_content("not the archive", "text/plain");
    });
    server.start();
    test::writeFile(target, "old");
  }

  void TearDown() override {
    // The server goes first, since its handlers use this object's members.
    server.stop();
    startWith(settingsFrom(nullptr));
  }

  /// Downloads `url` to `target`, keeping every progress value and its thread.
  void fetch(const std::string& url, std::chrono::milliseconds timeout = 10s) {
    // The callback runs on another thread, so a test should read the two lists after download()
    // has returned. When it throws, `digest` keeps its former value.
    digest = download(url, target.string(), [this](const Transferred& transferred) {
      fractions.push_back(transferred.fraction());
      threads.push_back(std::this_thread::get_id());
    }, timeout);
  }

  // Turns a Failure into its message and success into "no failure", so one comparison covers both.
  // Any other exception passes through and fails the test.
  std::string failureOf(const std::string& url, std::chrono::milliseconds timeout = 10s) {
    try {
      fetch(url, timeout);
    } catch (const Failure& failure) {
      return failure.message;
    }
    return "no failure";
  }

  /// Neither the temporary folder nor the target's folder (where the body is
  /// received) holds anything but the target.
  bool temporaryFolderIsEmpty() const {
    for (const auto& entry : std::filesystem::directory_iterator(folder.path()))
      if (entry.path() != temporary && entry.path() != target) return false;
    return std::filesystem::is_empty(temporary);
  }

  const std::string content = archiveContent();
  test::TempFolder folder;
  // Members are initialised in this order, and it matters: the folder must exist before its paths,
  // and TMPDIR takes the path made here. The subfolder itself is created in SetUp.
  const std::filesystem::path temporary = folder / "tmp";
  test::ScopedEnvironment tmpdir{"TMPDIR", temporary.string()};
  const std::filesystem::path target = folder / "lumafen.zip";
  HttpServer server;

  // Guards what the server's handlers record for the tests: the two strings below and the headers
  // in MirrorDownloadTest. The lists filled by the progress callback are not under it.
  std::mutex mutex;
  std::string seenAgent, seenMethod;
  std::vector<double> fractions;
  std::vector<std::thread::id> threads;
  std::string digest;
};

TEST_F(DownloadTest, ReplacesTheTargetAndReportsFractionsRisingToOne) {
  fetch(server.url("/archive.zip"));

  EXPECT_EQ(test::readFile(target), content);
  EXPECT_EQ(digest, test::sha256Hex(content));
  ASSERT_FALSE(fractions.empty());
  // Strictly rising: the same value reported twice fails too.
  for (std::size_t i = 1; i < fractions.size(); ++i) EXPECT_GT(fractions[i], fractions[i - 1]);
  EXPECT_EQ(fractions.back(), 1.0);
  for (auto thread : threads) EXPECT_NE(thread, std::this_thread::get_id());
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(seenMethod, "GET");
    EXPECT_EQ(seenAgent, "Download-Test/3.0");
  }
  EXPECT_TRUE(temporaryFolderIsEmpty());
}

TEST_F(DownloadTest, FollowsRedirectsKeepingOnlyTheFinalBody) {
  fetch(server.url("/moved.zip"));
  EXPECT_EQ(test::readFile(target), content);
  EXPECT_EQ(digest, test::sha256Hex(content));
  EXPECT_EQ(fractions.back(), 1.0);
  // Progress must count the final body alone. Bytes of the redirect's text added to it would push
  // the fraction past 1.
  EXPECT_LE(*std::max_element(fractions.begin(), fractions.end()), 1.0);
}

TEST_F(DownloadTest, AnswerWithoutLengthSucceedsWithoutProgress) {
  fetch(server.url("/stream.zip"));
  EXPECT_EQ(test::readFile(target), content);
  EXPECT_EQ(digest, test::sha256Hex(content));
  // Without a length there is no whole to take a fraction of, so the progress callback isn't
  // called at all.
  EXPECT_TRUE(fractions.empty());
  EXPECT_TRUE(temporaryFolderIsEmpty());
}

// The announced length comes once, before anything is kept; the caller's refusal
// ends the download with that very error, not as a transfer that broke off.
TEST_F(DownloadTest, AnnouncedLengthComesFirstAndARefusalPassesUnchanged) {
  std::vector<std::int64_t> announced;
  std::size_t fractionsBefore = 0;
  digest = download(server.url("/archive.zip"), target.string(), [this](const Transferred& t) {
    fractions.push_back(t.fraction());
  }, 10s, [&](std::int64_t expected, std::int64_t kept) {
    announced.push_back(expected);
    EXPECT_EQ(kept, 0);
    // Notes how many progress values had come by the time the length was announced; 0 proves that
    // the announcement was first.
    fractionsBefore = fractions.size();
  });
  EXPECT_EQ(announced, std::vector<std::int64_t>{static_cast<std::int64_t>(content.size())});
  EXPECT_EQ(fractionsBefore, 0u);

  // The first download replaced the target, so the old text is put back to show that the refused
  // one doesn't touch it.
  test::writeFile(target, "old");
  try {
    (void)download(server.url("/archive.zip"), target.string(), nullptr, 10s,
                   [](std::int64_t, std::int64_t) { throw Failure("There isn't room to download Lumafen."); });
    ADD_FAILURE() << "the refusal did not stop the download";
  } catch (const Failure& failure) {
    EXPECT_EQ(failure.message, "There isn't room to download Lumafen.");
  }
  EXPECT_EQ(test::readFile(target), "old");
  EXPECT_TRUE(temporaryFolderIsEmpty());
}

// Without a length the room is looked at as the body grows, every MiB, with all
// of it already kept; a refusal there ends the download and removes what came.
TEST_F(DownloadTest, AnswerWithoutLengthIsCheckedForRoomAsItGrows) {
  std::vector<std::pair<std::int64_t, std::int64_t>> calls;
  (void)download(server.url("/stream.zip"), target.string(), nullptr, 10s,
                 [&](std::int64_t length, std::int64_t kept) { calls.emplace_back(length, kept); });
  ASSERT_EQ(calls.size(), 1u);  // 1.5 MiB: once, past the first MiB
  EXPECT_GE(calls[0].first, std::int64_t{1} << 20);
  // Both numbers are equal because, without a length, the only size known is what has been kept
  // already. With a length, as in the test above, the second is 0.
  EXPECT_EQ(calls[0].second, calls[0].first);

  test::writeFile(target, "old");
  try {
    (void)download(server.url("/endless.zip"), target.string(), nullptr, 10s, [](std::int64_t length, std::int64_t) {
      // 3 << 20 is 3 MiB, so the calls near 1 and 2 MiB pass and the next one refuses. The body
      // never ends, so nothing but this refusal, or a limit elsewhere, stops the download.
      if (length >= 3 << 20) throw Failure("There isn't room to download Lumafen.");
    });
    ADD_FAILURE() << "the refusal did not stop the download";
  } catch (const Failure& failure) {
    EXPECT_EQ(failure.message, "There isn't room to download Lumafen.");
  }
  EXPECT_EQ(test::readFile(target), "old");
  EXPECT_TRUE(temporaryFolderIsEmpty());
}

// The most the installer takes holds whether a length is announced (refused
// before a byte is kept) or not (refused once the body grows past it, even when it
// would never end); the setting moves it.
TEST_F(DownloadTest, ArchiveLargerThanTheMostIsRefused) {
  const std::string refusal =
      "The download is larger than 1.0 MiB, the most the installer takes. If the release is really that large, "
      "set LUMAFEN_MAX_ARCHIVE_SIZE to a larger size.";
  Settings settings = settingsFrom(nullptr);
  // 1 << 20 bytes, shown as "1.0 MiB" in the refusal. The 1.5 MiB archive is over it.
  settings.maxArchiveBytes = 1 << 20;
  startWith(settings);
  for (const char* path : {"/archive.zip", "/stream.zip", "/endless.zip"}) {
    SCOPED_TRACE(path);
    bool roomAsked = false;
    try {
      (void)download(server.url(path), target.string(), [this](const Transferred& t) {
        fractions.push_back(t.fraction());
      }, 10s, [&](std::int64_t, std::int64_t) { roomAsked = true; });
      ADD_FAILURE() << "downloaded";
    } catch (const Failure& failure) {
      EXPECT_EQ(failure.message, refusal);
    }
    // With a length the limit is checked before the caller is asked about room and before any
    // progress. The other two paths may have reported something before they grew too large, so
    // nothing is claimed for them. This path comes first in the loop, so `fractions` can't hold
    // values from the others.
    if (std::string(path) == "/archive.zip") {
      EXPECT_FALSE(roomAsked);
      EXPECT_TRUE(fractions.empty());
    }
    EXPECT_EQ(test::readFile(target), "old");
    EXPECT_TRUE(temporaryFolderIsEmpty());
  }

  // The limit itself is allowed: a body of exactly 1,572,864 bytes passes with and without a
  // length.
  settings.maxArchiveBytes = content.size();  // exactly the archive's size: taken
  startWith(settings);
  for (const char* path : {"/archive.zip", "/stream.zip"}) {
    fetch(server.url(path));
    EXPECT_EQ(test::readFile(target), content);
  }

  test::writeFile(target, "old");
  // Laid out like the process environment, ending with a null pointer. Reading the bad value
  // doesn't throw here; it comes out as the download's own failure, before the target is touched.
  const char* environment[] = {"LUMAFEN_MAX_ARCHIVE_SIZE=lots", nullptr};
  startWith(settingsFrom(environment));
  EXPECT_EQ(failureOf(server.url("/archive.zip")),
            "LUMAFEN_MAX_ARCHIVE_SIZE is lots, which isn't a size. Write a number of bytes, optionally followed by "
            "K, M, G or T.");
  EXPECT_EQ(test::readFile(target), "old");
}

TEST_F(DownloadTest, EmptyBodyGivesAnEmptyFileAndTheDigestOfNothing) {
  fetch(server.url("/empty.zip"));
  EXPECT_EQ(test::readFile(target), "");
  EXPECT_EQ(digest, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // A length of 0 leaves no fraction to report, so success can come without any progress value,
  // not even 1.
  EXPECT_TRUE(fractions.empty());
}

TEST_F(DownloadTest, StatusOtherThan200FailsAndLeavesTheTarget) {
  // Other success codes are refused as well: 206, for one, means a part of the file and would
  // leave an incomplete archive.
  for (int status : {201, 204, 206, 304, 404, 503}) {
    SCOPED_TRACE(status);
    EXPECT_EQ(failureOf(server.url("/status/" + std::to_string(status))),
              "The download answered " + std::to_string(status) + ". Try again later.");
    EXPECT_EQ(test::readFile(target), "old");
    EXPECT_TRUE(temporaryFolderIsEmpty());
  }
}

TEST_F(DownloadTest, TransferThatDoesNotFinishFails) {
  // Announces 100,000 bytes and delivers 5,000, so every way of ending the connection leaves the
  // body short.
  const std::string partial = "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + content.substr(0, 5000);
  struct Case {
    const char* name;
    std::string reply;
    RawServer::After after;
    std::string detail;
  } cases[] = {
      {"connection refused", "", RawServer::After::close, "Couldn't connect to server: "},
      {"fewer bytes than announced", partial, RawServer::After::close, "Transferred a partial file: "},
      {"connection dropped", partial, RawServer::After::reset, ""},
      {"server stalls", partial, RawServer::After::hold, "Timeout was reached: "},
      // Refused before a byte is written, whatever the disk holds.
      {"more announced than the disk holds",
       "HTTP/1.1 200 OK\r\nContent-Length: 1000000000000000000\r\n\r\n" + content.substr(0, 5000),
       RawServer::After::close, "Couldn't keep 1000000000000000000 bytes in " + (folder / "lumafen-download-").string()},
  };
  Settings settings = settingsFrom(nullptr);
  // 2^62 is about 4.6 * 10^18, above the 10^18 bytes announced in the last case. With the default
  // limit, that case could be refused for its size instead of for the disk.
  settings.maxArchiveBytes = std::uint64_t{1} << 62;  // so that the disk is what refuses
  startWith(settings);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string url = "http://127.0.0.1:" + std::to_string(test::closedPort()) + "/a.zip";
    // Holds the server for one round of the loop. An empty reply starts none, and the URL keeps
    // pointing at a port where nothing listens.
    std::optional<RawServer> broken;
    if (!c.reply.empty()) url = broken.emplace(c.reply, c.after).url("/a.zip");

    // The short time-out keeps the stalling case quick; it also applies to the other cases, which
    // fail by themselves.
    std::string message = failureOf(url, 500ms);
    EXPECT_TRUE(message.starts_with(kUnfinished + c.detail)) << message;
    // Something must stand between the expected words and the closing parenthesis. For the dropped
    // connection no wording is fixed, so this is what shows that a cause was given.
    EXPECT_GT(message.size(), std::string(kUnfinished).size() + c.detail.size() + 1) << message;
    EXPECT_TRUE(message.ends_with(")"));
    if (c.detail.starts_with("Couldn't keep")) {
      EXPECT_TRUE(message.ends_with(": No space left on device)")) << message;
    }
    EXPECT_EQ(test::readFile(target), "old");
    EXPECT_TRUE(temporaryFolderIsEmpty());
  }
}

// A download that keeps delivering, but less than the least rate (1 KiB a second)
// over a whole time-out window, counts as stalled.
TEST_F(DownloadTest, TrickleBelowTheLeastRateCountsAsStalled) {
  // One byte every 100 ms is about 10 bytes a second against the 1,024 required. All 40 would take
  // about 4 seconds, so ending within 2 shows that the rate, and not the end of the body, stopped
  // it.
  RawServer trickling("HTTP/1.1 200 OK\r\nContent-Length: 40\r\n\r\n", RawServer::Trickle{"x", 100ms, 40});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(failureOf(trickling.url("/a.zip"), 1s),
            kUnfinished + std::string("Timeout was reached: Less than 1024 bytes arrived in 1 second)"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(test::readFile(target), "old");
  EXPECT_TRUE(temporaryFolderIsEmpty());
}

// A proxy's refusal keeps the download's sentence; the reason beside it names the
// proxy, without its password.
TEST_F(DownloadTest, ProxyRefusalsNameTheProxy) {
  RawServer proxy("HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"p\"\r\n"
                  "Content-Length: 0\r\nConnection: close\r\n\r\n");
  const std::string closed = "http://127.0.0.1:" + std::to_string(test::closedPort());
  const struct {
    std::string proxy;
    std::string message;
    std::string reason;
  } cases[] = {
      {proxy.url(), "The download answered 407. Try again later.",
       "The answer 407 came from the proxy " + proxy.url() + ", which wants a user name and password."},
      {closed, kUnfinished + std::string("Couldn't connect to server: "), "The proxy " + closed + " is not reachable ("},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.proxy);
    std::string withPassword = c.proxy;
    withPassword.insert(withPassword.find("//") + 2, "bob:Pr0xyPass@");
    // Lives for one round of the loop, so the next case and the tests after this one don't inherit
    // the proxy.
    test::ScopedEnvironment through("http_proxy", withPassword);
    try {
      fetch(server.url("/archive.zip"));
      ADD_FAILURE() << "no failure";
    } catch (const Failure& failure) {
      EXPECT_TRUE(failure.message.starts_with(c.message)) << failure.message;
      EXPECT_TRUE(failure.reason.starts_with(c.reason)) << failure.reason;
      EXPECT_EQ((failure.message + failure.reason).find("Pr0xyPass"), std::string::npos);
    }
    EXPECT_EQ(test::readFile(target), "old");
  }
}

// A write that fails once the download is under way fails the download, with the
// system's reason, and leaves neither the target changed nor a temporary file.
TEST_F(DownloadTest, WriteThatFailsMidwayFailsTheDownload) {
  struct rlimit before {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  struct rlimit small = before;
  // Lowers the soft limit alone; the hard one stays as it was, so the old value can be set again
  // afterwards.
  small.rlim_cur = 1 << 20;  // of the 1.5 MiB, the third batch of 512 KiB fails
  // Going over the file size limit raises SIGXFSZ, which ends the process by default. Ignored, the
  // write fails with "File too large" instead. It must be ignored before the limit is lowered, and
  // restored after the limit is back.
  auto* previous = std::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The message is kept and checked later, so that the limit, which holds for the whole process,
  // is lifted before anything else writes a file.
  const std::string message = failureOf(server.url("/archive.zip"));
  ::setrlimit(RLIMIT_FSIZE, &before);
  std::signal(SIGXFSZ, previous);

  EXPECT_NE(message.find("File too large"), std::string::npos) << message;
  EXPECT_EQ(test::readFile(target), "old");
  EXPECT_TRUE(temporaryFolderIsEmpty());
}

TEST_F(DownloadTest, TargetInMissingFolderRaisesThePlatformError) {
  const auto missing = folder / "missing" / "lumafen.zip";
  try {
    (void)download(server.url("/archive.zip"), missing.string(), nullptr);
    ADD_FAILURE() << "no error raised";
  } catch (const Failure& failure) {
    // A folder that can't be written to is the system's error, not a failed transfer, so it must
    // arrive as a PlatformError that names the path. Both kinds are caught to tell which one came.
    ADD_FAILURE() << "wrapped into a Failure: " << failure.message;
  } catch (const PlatformError& error) {
    EXPECT_NE(std::string(error.what()).find(missing.string()), std::string::npos) << error.what();
  }
  EXPECT_TRUE(temporaryFolderIsEmpty());
}

TEST_F(DownloadTest, FileSourceHasNoStatusTest) {
  test::writeFile(folder / "source.zip", content);
  // A file URL has no HTTP status, so the rule that demands 200 must not be applied to it.
  fetch("file://" + (folder / "source.zip").string());
  EXPECT_EQ(test::readFile(target), content);
  EXPECT_EQ(digest, test::sha256Hex(content));
}

// A site's mirror: any host over plain http, redirects within http and https, and
// failures that name the mirror (never its password). Hosts 127.0.0.2 and
// 127.0.0.3 stand for machines other than this one.
class MirrorDownloadTest : public DownloadTest {
 protected:
  void SetUp() override {
    // First, because the routes below serve the same content and the target must already hold
    // "old".
    DownloadTest::SetUp();
    cache.routes().Get("/downloads/a.zip", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex);
      cacheHeaders = req.headers;
      res.set_content(content, "application/zip");
    });
    cache.routes().Get("/downloads/elsewhere.zip", [this](auto&, auto& res) {
      // The address is asked for when the request comes, by which time `other` has been started as
      // well.
      res.set_redirect(other.url("/downloads/a.zip"));
    });
    cache.routes().Get("/downloads/to-file.zip", [](auto&, auto& res) { res.set_redirect("file:///etc/hostname"); });
    cache.routes().Get("/downloads/to-ftp.zip", [](auto&, auto& res) { res.set_redirect("ftp://127.0.0.3/a.zip"); });
    other.routes().Get("/downloads/a.zip", [this](auto&, auto& res) { res.set_content(content, "application/zip"); });
    cache.start();
    other.start();
  }
  void TearDown() override {
    // Both servers stop before the base class tears down, since their handlers use the mutex and
    // the content.
    cache.stop();
    other.stop();
    DownloadTest::TearDown();
  }

  // Like failureOf(), but with a Source, which holds the URL and the mirror it belongs to. No
  // progress is recorded, and the time-out is 2 seconds.
  std::string mirrorFailureOf(const Source& source) {
    try {
      digest = download(source, target.string(), nullptr, 2s);
    } catch (const Failure& failure) {
      return failure.message;
    }
    return "no failure";
  }

  HttpServer cache{HttpServer::Security::plain, "127.0.0.2"};
  HttpServer other{HttpServer::Security::plain, "127.0.0.3"};
  httplib::Headers cacheHeaders;
};

TEST_F(MirrorDownloadTest, ComesOverPlainHttpFromAnyHostAndItsRedirects) {
  const std::string mirror = "http://mirror-user:S3cret@" + cache.url().substr(7);
  for (const char* path : {"/downloads/a.zip", "/downloads/elsewhere.zip"}) {
    SCOPED_TRACE(path);
    // Both paths deliver the same content, so without this reset the second round could pass on
    // the file from the first.
    test::writeFile(target, "old");
    EXPECT_EQ(mirrorFailureOf({cache.url(path), mirror}), "no failure");
    EXPECT_EQ(digest, test::sha256Hex(content));
    EXPECT_EQ(test::readFile(target), content);
  }
  // Only what the mirror sends; the same address is no archive source of its own.
  EXPECT_EQ(cacheHeaders.count("Origin") + cacheHeaders.count("Cookie") + cacheHeaders.count("Authorization"), 0u);
  test::writeFile(target, "old");
  EXPECT_TRUE(failureOf(cache.url("/downloads/a.zip")).starts_with(kUnfinished)) << "plain http to another host";
  EXPECT_EQ(test::readFile(target), "old");
}

TEST_F(MirrorDownloadTest, FailuresNameTheMirrorWithoutItsPassword) {
  const std::string closed = "http://127.0.0.2:" + std::to_string(test::closedPort());
  // The mirror's address without user name and password, as the messages must show it.
  const std::string shown = cache.url();
  const std::string withPassword = "http://mirror-user:S3cret@" + shown.substr(7);
  const std::string unfinished = "The download from the mirror " + shown + " didn't finish. Check the mirror, or ask "
                                 "its administrator. (";
  struct Case {
    std::string url;
    std::string mirror;
    std::string start;
  } cases[] = {
      {closed + "/downloads/a.zip", closed,
       "The download from the mirror " + closed +
           " didn't finish. Check the mirror, or ask its administrator. (Couldn't connect to server"},
      {cache.url("/downloads/missing.zip"), withPassword,
       "The mirror " + shown + " answered 404 to the download. Check the mirror, or ask its administrator."},
      {cache.url("/downloads/to-file.zip"), withPassword, unfinished + "Unsupported protocol"},
      {cache.url("/downloads/to-ftp.zip"), withPassword, unfinished + "Unsupported protocol"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // The URL never contains the password, just the mirror's address does. A message built from
    // that address unchanged would give it away, and the search below would find it.
    const std::string message = mirrorFailureOf({c.url, c.mirror});
    EXPECT_TRUE(message.starts_with(c.start)) << message;
    EXPECT_EQ(message.find("S3cret"), std::string::npos) << message;
    EXPECT_EQ(test::readFile(target), "old");
    EXPECT_TRUE(temporaryFolderIsEmpty());
  }
}

}  // namespace
}  // namespace lumafen
