// The media server's HTTP server: HEAD, unknown paths, the base URL per local address,
// and a port that another program holds.
#include "server/content/http_server.h"

#include <gtest/gtest.h>

#include <httplib.h>

#include <future>
#include <memory>
#include <thread>

#include "common/log.h"
#include "platform/net.h"
#include "server/content/tests/content_test_support.h"
#include "server/host/server_log.h"

namespace {

using contenttest::MediaTestServer;
using contenttest::test_server_config;

TEST(MediaHttpServer, HeadGivesTheHeadersOfGetWithoutABody) {
  MediaTestServer server;
  auto client = server.client();
  for (const char* path : {"/description.xml", "/ContentDirectory.xml", "/ConnectionManager.xml"}) {
    auto get = client.Get(path);
    auto head = client.Head(path);
    ASSERT_TRUE(get && head) << path;
    EXPECT_EQ(head->status, 200);
    EXPECT_TRUE(head->body.empty());
    EXPECT_FALSE(get->body.empty());
    EXPECT_EQ(head->headers.size(), get->headers.size()) << path;
    for (const char* header : {"Content-Type", "Content-Length", "Accept-Ranges"}) {
      EXPECT_EQ(head->get_header_value(header), get->get_header_value(header)) << path << " " << header;
    }
  }
}

// Descriptions and SOAP answers are not files served by range: a Range header leaves them
// whole, with their own status and no Content-Range.
TEST(MediaHttpServer, RangesOfDescriptionsAndSoapAreIgnored) {
  MediaTestServer server;
  auto client = server.client();
  for (const char* path : {"/description.xml", "/ContentDirectory.xml", "/ConnectionManager.xml"}) {
    auto whole = client.Get(path);
    auto ranged = client.Get(path, {{"Range", "bytes=0-1"}});
    ASSERT_TRUE(whole && ranged) << path;
    EXPECT_EQ(ranged->status, 200) << path;
    EXPECT_FALSE(ranged->has_header("Content-Range")) << path;
    EXPECT_EQ(ranged->body, whole->body) << path;
  }
  const httplib::Headers soap = {
      {"SOAPACTION", "\"urn:schemas-upnp-org:service:ContentDirectory:1#GetSystemUpdateID\""}, {"Range", "bytes=0-1"}};
  auto res = client.Post("/ctl/ContentDirectory", soap, "<x/>", "text/xml");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_FALSE(res->has_header("Content-Range"));
  EXPECT_NE(res->body.find("GetSystemUpdateIDResponse"), std::string::npos) << res->body;
}

TEST(MediaHttpServer, UnknownPathsAndMethodsAre404) {
  MediaTestServer server;
  auto client = server.client();
  for (const char* path : {"/description.xml/", "/ctl/ContentDirectory", "/media/0123456789abcde.flac"}) {
    auto res = client.Get(path);
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 404) << path;
  }
}

// One server on all addresses: each caller gets URLs with the loopback address it used.
TEST(MediaHttpServer, BaseUrlNamesTheAddressTheRequestArrivedOn) {
  const SoapActionFunction base = [](const std::string&, const SoapArguments&,
                                     const SoapRequestContext& c) {
    return SoapAnswer{{"Base", c.baseUrl}};
  };
  MediaTestServer server(test_server_config(), {base, base}, "0.0.0.0");
  const std::string port = std::to_string(server.port());
  for (const std::string address : {"127.0.0.1", "127.0.0.2"}) {
    auto client = server.client(address);
    auto res = contenttest::post_action(client, "ContentDirectory", "GetSystemUpdateID", "");
    ASSERT_TRUE(res) << address;
    EXPECT_NE(res->body.find("<Base>http://" + address + ":" + port + "</Base>"), std::string::npos)
        << res->body;
    auto description = client.Get("/description.xml");
    ASSERT_TRUE(description);
    EXPECT_NE(description->body.find("<eventSubURL>http://" + address + ":9401/event/ConnectionManager<"),
              std::string::npos);
  }
}

// A port another program listens on is reported and never shared, whether that program
// asked for port sharing (the library's default options) or not.
TEST(MediaHttpServer, BusyPortIsReportedAndNotShared) {
  set_log_level(1, true);
  for (const bool occupant_shares : {true, false}) {
    httplib::Server occupant;
    if (!occupant_shares) {
      occupant.set_socket_options([](int s) { platform::socket_set_reuse_address(s, true); });
    }
    occupant.Get("/description.xml", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("occupant", "text/plain");
    });
    const int port = occupant.bind_to_any_port("0.0.0.0");
    ASSERT_GT(port, 0);
    std::thread occupant_thread([&occupant] { occupant.listen_after_bind(); });
    ServerConfig config = test_server_config();
    config.httpPort = port;
    testing::internal::CaptureStderr();
    // Detached, so that a server which did bind cannot hang the test.
    auto finished = std::make_shared<std::promise<void>>();
    std::future<void> done = finished->get_future();
    std::thread([config, finished] {
      run_media_server_http(config);
      finished->set_value();
    }).detach();
    const bool returned = done.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    const std::string log = testing::internal::GetCapturedStderr();
    // Every request still reaches the program that holds the port.
    httplib::Client client("127.0.0.1", port);
    for (int i = 0; i < 20; ++i) {
      auto res = client.Get("/description.xml");
      ASSERT_TRUE(res);
      EXPECT_EQ(res->body, "occupant");
    }
    occupant.stop();
    occupant_thread.join();
    ASSERT_TRUE(returned) << "the server bound a busy port";
    const std::string p = std::to_string(port);
    const size_t info = log.find("[INFO] [http] HTTP server listening on port " + p + "\n");
    const size_t error = log.find("[ERROR] [http] could not listen on HTTP port " + p +
                                  " (in use by another program? change httpPort in /tmp/Biblorn.ini)\n");
    EXPECT_NE(info, std::string::npos) << log;
    EXPECT_NE(error, std::string::npos) << log;
    EXPECT_LT(info, error);
  }
}

}  // namespace
