/*
 * Checks syncData against a real HTTP server started for each test, on three outcomes: status 200
 * hands back the body, another status becomes a Failure naming the code, and a transport error
 * passes through as a PlatformError. The routes are registered before the server starts, and
 * /status/N answers with status N.
 */
#include "store/sync_data.h"

#include <gtest/gtest.h>

#include "core/failure.h"
#include "support/http_server.h"

namespace lumafen {
namespace {

using test::HttpServer;

class SyncDataTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server.routes().Get(R"(/status/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      res.status = std::stoi(req.matches[1]);
      res.set_content(res.status == 200 ? "{\"ok\":true}" : "", "application/json");
    });
    server.routes().Get("/empty", [](auto&, auto& res) { res.status = 200; });
    server.start();
  }
  void TearDown() override { server.stop(); }

  static platform::Request get(const std::string& url) {
    platform::Request request;
    request.url = url;
    return request;
  }

  HttpServer server;
};

TEST_F(SyncDataTest, Status200GivesTheBodyEvenWhenEmpty) {
  EXPECT_EQ(syncData(get(server.url("/status/200"))), "{\"ok\":true}");
  EXPECT_EQ(syncData(get(server.url("/empty"))), "");
}

TEST_F(SyncDataTest, EveryOtherStatusFailsWithItsCode) {
  // 201 and 204 are in the list because success codes other than 200 count as failures too.
  for (int status : {201, 204, 304, 404, 500, 503}) {
    SCOPED_TRACE(status);
    try {
      syncData(get(server.url("/status/" + std::to_string(status))));
      ADD_FAILURE() << "no failure raised";
    } catch (const Failure& failure) {
      EXPECT_EQ(failure.message, "The Lumafen Store answered " + std::to_string(status) + ". Try again later.");
    }
  }
}

TEST_F(SyncDataTest, TransportErrorIsRaisedUnchanged) {
  try {
    // Nothing listens on this port, so the connection is refused before there is a status to
    // report.
    syncData(get("http://127.0.0.1:" + std::to_string(test::closedPort()) + "/"));
    ADD_FAILURE() << "no error raised";
  } catch (const Failure& failure) {
    ADD_FAILURE() << "wrapped into a Failure: " << failure.message;
  } catch (const PlatformError& error) {
    EXPECT_TRUE(std::string(error.what()).starts_with("Couldn't connect to server: ")) << error.what();
  }
}

}  // namespace
}  // namespace lumafen
