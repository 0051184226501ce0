#include "platform/url_session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <semaphore>
#include <thread>

#include "core/describe.h"
#include "support/http_server.h"
#include "support/scoped_environment.h"
#include "support/temp_folder.h"

namespace lumafen::platform {
namespace {

using namespace std::chrono_literals;
using test::HttpServer;
using test::RawServer;

struct DataResult {
  std::optional<std::string> body;
  std::optional<Response> response;
  std::exception_ptr error;
  std::thread::id thread;
};

/// Runs one data task for `request` and waits for its completion.
DataResult exchange(const Request& request) {
  struct Shared {
    DataResult result;
    std::binary_semaphore done{0};
  };
  auto shared = std::make_shared<Shared>();
  DataTask task = startDataTask(request, [shared](auto body, auto response, auto error) {
    shared->result = {std::move(body), std::move(response), error, std::this_thread::get_id()};
    shared->done.release();
  });
  shared->done.acquire();
  return shared->result;
}

/// Runs one data task and waits for its completion.
DataResult fetch(const std::string& url, std::chrono::milliseconds timeout = 5s) {
  struct Shared {
    DataResult result;
    std::binary_semaphore done{0};
  };
  auto shared = std::make_shared<Shared>();
  Request request;
  request.url = url;
  request.timeout = timeout;
  DataTask task = startDataTask(request, [shared](auto body, auto response, auto error) {
    shared->result = {std::move(body), std::move(response), error, std::this_thread::get_id()};
    shared->done.release();
  });
  shared->done.acquire();
  return shared->result;
}

/// Records every delegate call of one download, as the transfer thread makes them.
class RecordingDelegate : public DownloadDelegate {
 public:
  enum Kind { write, finish, complete };
  struct Call {
    Kind kind;
    std::int64_t bytes = 0, total = 0, expected = 0;
    std::thread::id thread = std::this_thread::get_id();
  };

  void didWriteData(std::int64_t bytes, std::int64_t total, std::int64_t expected) override {
    calls.push_back({write, bytes, total, expected});
  }
  void didFinishDownloading(const std::optional<Response>& answer, const std::string& file,
                            const Sha256Digest&) override {
    calls.push_back({finish});
    response = answer;
    temporaryFile = file;
    body = test::readFile(file);
  }
  void didComplete(std::exception_ptr failure) override {
    calls.push_back({complete});
    error = failure;
    done.release();
  }

  std::vector<Call> calls;
  std::optional<Response> response;
  std::string temporaryFile;
  std::string body;
  std::exception_ptr error;
  std::binary_semaphore done{0};
};

class UrlSessionTest : public ::testing::Test {
 protected:
  void TearDown() override { server.stop(); }

  /// Runs one download to its completion in a session of its own.
  std::shared_ptr<RecordingDelegate> downloadFrom(const std::string& url, std::chrono::milliseconds timeout = 5s) {
    auto delegate = std::make_shared<RecordingDelegate>();
    DownloadSession session(delegate);
    Request request;
    request.url = url;
    request.timeout = timeout;
    session.startDownload(request);
    delegate->done.acquire();
    session.finishTasksAndInvalidate();
    return delegate;
  }

  bool temporaryFolderIsEmpty() const { return std::filesystem::is_empty(temporary.path()); }

  test::TempFolder temporary;
  test::ScopedEnvironment tmpdir{"TMPDIR", temporary.path().string()};
  HttpServer server;
};

TEST(UrlSchemeTest, GivesTheSchemeOfAbsoluteUrlsOnly) {
  struct Case {
    const char* text;
    std::optional<std::string> scheme;
  } cases[] = {
      {"https://store.example/a.zip", "https"},
      {"http://127.0.0.1:8080/x", "http"},
      {"HTTP://127.0.0.1/x", "http"},
      {"file:///tmp/a.zip", "file"},
      {"/api/v1/app-version", std::nullopt},
      {"store.example/a.zip", std::nullopt},
      {"", std::nullopt},
      {"https://store example/a.zip", std::nullopt},
      {"https://store.example:port/a.zip", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(urlScheme(c.text), c.scheme) << c.text;
}

TEST_F(UrlSessionTest, DataTaskGivesTheFinalAnswerAfterRedirects) {
  server.routes().Get("/start", [](auto&, auto& res) { res.set_redirect("/final"); });
  server.routes().Get("/final", [](auto&, auto& res) { res.set_content("hello", "text/plain"); });
  server.routes().Get("/gone", [](auto&, auto& res) {
    res.status = 404;
    res.set_content("not here", "text/plain");
  });
  server.start();

  struct Case {
    const char* path;
    const char* finalPath;
    std::int64_t status;
    const char* body;
  } cases[] = {{"/start", "/final", 200, "hello"}, {"/gone", "/gone", 404, "not here"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    DataResult result = fetch(server.url(c.path));
    ASSERT_FALSE(result.error) << describe(result.error);
    EXPECT_NE(result.thread, std::this_thread::get_id());
    ASSERT_TRUE(result.response);
    EXPECT_TRUE(result.response->isHttp);
    EXPECT_EQ(result.response->statusCode, c.status);
    EXPECT_EQ(result.response->url, server.url(c.finalPath));
    EXPECT_EQ(result.body, c.body);
  }
}

TEST_F(UrlSessionTest, RedirectLoopEndsAfterSixteenRedirects) {
  std::atomic<int> visits = 0;
  server.routes().Get("/loop", [&](auto&, auto& res) {
    ++visits;
    res.set_redirect("/loop");
  });
  server.start();

  DataResult result = fetch(server.url("/loop"));
  ASSERT_TRUE(result.error);
  EXPECT_EQ(describe(result.error), "Number of redirects hit maximum amount: Maximum (16) redirects followed");
  EXPECT_EQ(visits, 17);
}

TEST_F(UrlSessionTest, RedirectsLeadOnlyToHttpOrHttps) {
  test::writeFile(temporary / "local.txt", "local file");
  server.routes().Get("/to-file", [&](auto&, auto& res) { res.set_redirect("file://" + (temporary / "local.txt").string()); });
  server.start();

  DataResult result = fetch(server.url("/to-file"));
  ASSERT_TRUE(result.error);
  EXPECT_TRUE(describe(result.error).starts_with("Unsupported protocol: ")) << describe(result.error);
  EXPECT_FALSE(result.body);
}

TEST_F(UrlSessionTest, SecureTransferIsNeverRedirectedToPlainHttp) {
  std::atomic<int> plainVisits = 0;
  server.routes().Get("/plain", [&](auto&, auto& res) {
    ++plainVisits;
    res.set_content("plain", "text/plain");
  });
  server.start();
  HttpServer secure(HttpServer::Security::tls);
  secure.routes().Get("/ok", [](auto&, auto& res) { res.set_content("secure", "text/plain"); });
  secure.routes().Get("/hop", [](auto&, auto& res) { res.set_redirect("/ok"); });
  secure.routes().Get("/down", [&](auto&, auto& res) { res.set_redirect(server.url("/plain")); });
  secure.start();
  test::writeFile(temporary / "cert.pem", secure.certificatePem());
  test::ScopedEnvironment trust("SSL_CERT_FILE", (temporary / "cert.pem").string());

  DataResult allowed = fetch(secure.url("/hop"));
  ASSERT_FALSE(allowed.error) << describe(allowed.error);
  EXPECT_EQ(allowed.body, "secure");

  DataResult refused = fetch(secure.url("/down"));
  ASSERT_TRUE(refused.error);
  EXPECT_EQ(describe(refused.error), "Refused to follow a redirect from the secure address " + secure.url("/down") +
                                         " to the insecure address " + server.url("/plain"));
  EXPECT_EQ(plainVisits, 0);
  secure.stop();
}

// Where a redirect may lead, however its address is spelled: from a store on the
// loopback address over plain http, plain http stays on 127.0.0.1; from one over
// https, only https. Each case ends in a refusal or a request over https, for the
// store's POST (307) and the archive's GET (302) alike; no address in a message
// keeps its password.
TEST_F(UrlSessionTest, RedirectsReachPlainHttpOnlyOnTheLoopbackAddress) {
  // Other hosts: plain http on 127.0.0.2, https on 127.0.0.3.
  RawServer elsewhere("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nplain", RawServer::After::close, "127.0.0.2");
  HttpServer secureElsewhere(HttpServer::Security::tls, "127.0.0.3");
  HttpServer secureOrigin(HttpServer::Security::tls);
  std::string location;
  for (HttpServer* origin : {&server, &secureOrigin}) {
    origin->routes().Get("/go", [&](auto&, auto& res) {
      res.status = 302;
      res.set_header("Location", location);
    });
    origin->routes().Post("/go", [&](auto&, auto& res) {
      res.status = 307;
      res.set_header("Location", location);
    });
  }
  for (HttpServer* origin : {&server, &secureOrigin}) {
    origin->routes().Get("/here", [](auto&, auto& res) { res.set_content("here", "text/plain"); });
    origin->routes().Post("/here", [](auto&, auto& res) { res.set_content("here", "text/plain"); });
  }
  secureElsewhere.routes().Get("/x", [](auto&, auto& res) { res.set_content("secure", "text/plain"); });
  secureElsewhere.routes().Post("/x", [](auto&, auto& res) { res.set_content("secure", "text/plain"); });
  for (HttpServer* each : {&server, &secureOrigin, &secureElsewhere}) each->start();
  test::writeFile(temporary / "cert.pem", secureOrigin.certificatePem() + secureElsewhere.certificatePem());
  test::ScopedEnvironment trust("SSL_CERT_FILE", (temporary / "cert.pem").string());

  const std::string port = elsewhere.url().substr(elsewhere.url().rfind(':') + 1);
  const std::string plain = "127.0.0.2:" + port;
  const std::string secure = secureElsewhere.url("/x");
  // What each spelling leads to from the plain-http origin and from the https one:
  // a refusal (or a failed https attempt), the https server elsewhere, or the
  // origin's own "/here".
  enum Ending { refused, secureElsewhereAnswers, originAnswers };
  const struct {
    std::string location;
    Ending fromPlain;
    Ending fromSecure;
  } cases[] = {
      {"http://" + plain + "/x", refused, refused},
      {"http://" + plain + "/a b.zip", refused, refused},
      {"http://" + plain + "/a\tb.zip", refused, refused},
      {"HTTP://" + plain + "/x", refused, refused},
      {" http://" + plain + "/x ", refused, refused},
      {"http://%31%32%37.0.0.2:" + port + "/x", refused, refused},
      {"//" + plain + "/x", refused, refused},
      {"http://127.0.0.1:1@" + plain + "/x", refused, refused},
      {"http://alice:S3cretPass@" + plain + "/x", refused, refused},
      {"http:\\\\" + plain + "\\x", refused, refused},
      {"http://[::ffff:127.0.0.2]:" + port + "/x", refused, refused},
      {"http://[::1]:" + port + "/x", refused, refused},
      {"ftp://" + plain + "/x", refused, refused},
      {secure, secureElsewhereAnswers, secureElsewhereAnswers},
      {"HTTPS" + secure.substr(5), secureElsewhereAnswers, secureElsewhereAnswers},
      {"//127.0.0.3" + secure.substr(secure.rfind(':')), refused, secureElsewhereAnswers},
      {server.url("/here"), originAnswers, refused},
      {"/here", originAnswers, originAnswers},
  };
  for (HttpServer* origin : {&server, &secureOrigin}) {
    const bool fromSecure = origin == &secureOrigin;
    // The origin's own address carries a password that no message may show.
    std::string start = origin->url("/go");
    start.insert(start.find("//") + 2, "alice:S3cretPass@");
    for (const auto& c : cases) {
      for (const char* method : {"POST", "GET"}) {
        SCOPED_TRACE(start + " " + method + " -> " + c.location);
        location = c.location;
        std::exception_ptr error;
        std::string body;
        if (method == std::string("POST")) {
          Request request;
          request.url = start;
          request.method = "POST";
          request.body = "{}";
          request.timeout = 1s;
          DataResult result = exchange(request);
          error = result.error;
          body = result.body.value_or("");
        } else {
          auto delegate = downloadFrom(start, 1s);
          error = delegate->error;
          body = delegate->body;
        }
        const Ending ending = fromSecure ? c.fromSecure : c.fromPlain;
        if (ending == refused) {
          EXPECT_TRUE(error) << body;
          if (error) {
            EXPECT_EQ(describe(error).find("S3cret"), std::string::npos) << describe(error);
          }
        } else {
          EXPECT_FALSE(error) << describe(error);
          EXPECT_EQ(body, ending == secureElsewhereAnswers ? "secure" : "here");
        }
        const std::string seen = elsewhere.lastRequest();
        EXPECT_FALSE(seen.starts_with("GET ") || seen.starts_with("POST ")) << "plain http to another host: " << seen;
      }
    }
  }
  for (HttpServer* each : {&secureOrigin, &secureElsewhere}) each->stop();
}

TEST(WithoutUserPartTest, AddressesLoseTheirPasswords) {
  const struct {
    const char* text;
    const char* shown;
  } cases[] = {
      {"https://alice:S3cret@store.example/a.zip", "https://store.example/a.zip"},
      {"http://alice@127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"https://a:b@c:d@store.example:443/x?y=z@w", "https://store.example:443/x?y=z@w"},
      {"https://alice:p#ss?@store example/a b", "https://store example/a b"},
      {"bob:Secret@proxy.example:3128", "proxy.example:3128"},
      {"https://store.example/files/@2x.zip", "https://store.example/files/@2x.zip"},
      {"https://store.example", "https://store.example"},
  };
  for (const auto& c : cases) EXPECT_EQ(withoutUserPart(c.text), c.shown) << c.text;
}

// An exchange that keeps trickling ends by its deadline, and informational answers
// neither count as progress nor escape the size limit.
TEST_F(UrlSessionTest, TricklingExchangesEndByTheirLimits) {
  const std::string processing = "HTTP/1.1 102 Processing\r\n\r\n";
  const struct {
    const char* name;
    std::string reply;
    RawServer::Trickle trickle;
    std::string error;
  } cases[] = {
      {"a 102 now and then", processing, {processing, 300ms, 20}, "Timeout was reached: Nothing arrived for 1 second"},
      {"one header line at a time", "HTTP/1.1 200 OK\r\n", {"X-More: yes\r\n", 300ms, 20},
       "Timeout was reached: The exchange took longer than 2 seconds"},
      {"one body byte at a time", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n", {"x", 300ms, 20},
       "Timeout was reached: The exchange took longer than 2 seconds"},
      {"large 102 answers", processing, {"HTTP/1.1 102 Processing\r\nX-Pad: " + std::string(1000, 'p') + "\r\n\r\n", 5ms, 20},
       "The answer is longer than 4096 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer trickling(c.reply, c.trickle);
    Request request;
    request.url = trickling.url("/api");
    request.method = "POST";
    request.timeout = 1s;
    request.deadline = 2s;
    request.maxAnswerSize = 4096;
    const auto start = std::chrono::steady_clock::now();
    DataResult result = exchange(request);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(result.error);
    EXPECT_EQ(describe(result.error), c.error);
    EXPECT_LT(took, 2500ms);
  }
}

TEST_F(UrlSessionTest, UntrustedCertificateFails) {
  HttpServer secure(HttpServer::Security::tls);
  secure.routes().Get("/ok", [](auto&, auto& res) { res.set_content("secure", "text/plain"); });
  secure.start();

  DataResult result = fetch(secure.url("/ok"));
  ASSERT_TRUE(result.error);
  EXPECT_NE(describe(result.error).find("certificate"), std::string::npos) << describe(result.error);
  EXPECT_FALSE(result.body);
  secure.stop();
}

TEST_F(UrlSessionTest, TransportErrorsReadAsOneLineWithCurlsDetail) {
  struct Case {
    std::string url;
    std::string start;
    std::string end;
  } cases[] = {
      {"http://127.0.0.1:" + std::to_string(test::closedPort()) + "/x",
       "Couldn't connect to server: Failed to connect to 127.0.0.1 port ", ": Connection refused"},
      {"127.0.0.1/no-scheme", "URL using bad/illegal format or missing URL: \"127.0.0.1/no-scheme\": ", ""},
      {"ftp://127.0.0.1/a.zip", "Unsupported protocol: ", "ftp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    DataResult result = fetch(c.url);
    ASSERT_TRUE(result.error);
    std::string text = describe(result.error);
    EXPECT_TRUE(text.starts_with(c.start)) << text;
    EXPECT_NE(text.find(c.end, c.start.size()), std::string::npos) << text;
    EXPECT_GT(text.size(), c.start.size());
    EXPECT_EQ(text.find('\n'), std::string::npos);
    EXPECT_FALSE(result.response);
    EXPECT_FALSE(result.body);
  }
}

TEST_F(UrlSessionTest, SilentServerEndsWithTimeOut) {
  const char* replies[] = {"", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nfirst bytes"};
  for (const char* reply : replies) {
    SCOPED_TRACE(reply);
    RawServer silent(reply, RawServer::After::hold);
    DataResult result = fetch(silent.url("/"), 300ms);
    ASSERT_TRUE(result.error);
    EXPECT_EQ(describe(result.error), "Timeout was reached: Nothing arrived for 300 milliseconds");
  }
}

TEST_F(UrlSessionTest, SteadyAnswerOutlastsTheTimeOut) {
  // Each piece comes well within the time-out; the whole answer takes far longer.
  server.routes().Get("/slow", [](auto&, auto& res) {
    res.set_chunked_content_provider("text/plain", [](std::size_t offset, httplib::DataSink& sink) {
      if (offset >= 12) {
        sink.done();
        return true;
      }
      std::this_thread::sleep_for(100ms);
      sink.write("x", 1);
      return true;
    });
  });
  server.start();

  DataResult result = fetch(server.url("/slow"), 500ms);
  ASSERT_FALSE(result.error) << describe(result.error);
  EXPECT_EQ(result.body, std::string(12, 'x'));
}

TEST_F(UrlSessionTest, DownloadCallsComeInOrderOnTheTransferThread) {
  const std::string content(3 * 1024 * 1024 + 17, 'z');
  server.routes().Get("/file", [&](auto&, auto& res) { res.set_content(content, "application/zip"); });
  server.routes().Get("/stream", [&](auto&, auto& res) {
    res.set_chunked_content_provider("application/zip", [&](std::size_t offset, httplib::DataSink& sink) {
      if (offset >= content.size()) {
        sink.done();
        return true;
      }
      sink.write(content.data() + offset, std::min<std::size_t>(256 * 1024, content.size() - offset));
      return true;
    });
  });
  server.start();

  const auto size = static_cast<std::int64_t>(content.size());
  struct Case {
    const char* path;
    std::int64_t expected;
  } cases[] = {{"/file", size}, {"/stream", -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto delegate = downloadFrom(server.url(c.path));
    ASSERT_FALSE(delegate->error) << describe(delegate->error);
    const auto& calls = delegate->calls;
    ASSERT_GE(calls.size(), 3u);
    EXPECT_EQ(calls[calls.size() - 2].kind, RecordingDelegate::finish);
    EXPECT_EQ(calls.back().kind, RecordingDelegate::complete);
    std::int64_t sum = 0;
    for (std::size_t i = 0; i + 2 < calls.size(); ++i) {
      ASSERT_EQ(calls[i].kind, RecordingDelegate::write);
      sum += calls[i].bytes;
      EXPECT_EQ(calls[i].total, sum);
      EXPECT_EQ(calls[i].expected, c.expected);
    }
    EXPECT_EQ(sum, size);
    for (const auto& call : calls) {
      EXPECT_EQ(call.thread, calls.front().thread);
      EXPECT_NE(call.thread, std::this_thread::get_id());
    }
    EXPECT_EQ(delegate->body, content);
    EXPECT_EQ(std::filesystem::path(delegate->temporaryFile).parent_path(), temporary.path());
    ASSERT_TRUE(delegate->response);
    EXPECT_EQ(delegate->response->statusCode, 200);
    EXPECT_TRUE(temporaryFolderIsEmpty());
  }
}

TEST_F(UrlSessionTest, DownloadCutShortCompletesWithErrorAndLeavesNoFile) {
  struct Case {
    const char* name;
    std::string reply;
    RawServer::After after;
  } cases[] = {
      {"fewer bytes than announced", "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nonly this", RawServer::After::close},
      {"chunked answer without its end", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n",
       RawServer::After::close},
      {"connection reset", "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nonly this", RawServer::After::reset},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer broken(c.reply, c.after);
    auto delegate = downloadFrom(broken.url("/a.zip"));
    ASSERT_EQ(delegate->calls.back().kind, RecordingDelegate::complete);
    for (const auto& call : delegate->calls) EXPECT_NE(call.kind, RecordingDelegate::finish);
    ASSERT_TRUE(delegate->error);
    EXPECT_FALSE(describe(delegate->error).empty());
    EXPECT_TRUE(temporaryFolderIsEmpty());
  }
}

}  // namespace
}  // namespace lumafen::platform
