// The renderer's HTTP server: routes, descriptions, images, limits and binding.
#include "renderer/upnp/http_server.h"

#include <gtest/gtest.h>

#include <future>
#include <set>

#include "common/xml.h"
#include "platform/fs.h"
#include "platform/image_codec.h"
#include "platform/net.h"
#include "renderer/setup/setup_routes.h"
#include "renderer/upnp/descriptions.h"
#include "renderer/upnp/tests/upnp_test_support.h"

namespace {

using upnptest::TestServer;

// Runs the renderer's HTTP server in this process and checks its replies over real connections:
// description documents, image files, the OpenHome routes, connection reuse, size limits and a
// port already taken. images_dir() lays out small files, test_config() points a Config at them,
// and test_handlers() replaces three callbacks with ones whose output is easy to recognise. Apart
// from the last, the tests hand a config and these handlers to a TestServer and ask through its
// client. dac_state is shared by the whole process, so a test that changes it sets it back to 0.
// The last test calls run_http_server() directly, because there the return after a failed bind is
// what counts.
const std::string kXml = "text/xml; charset=\"utf-8\"";

// Writes the files on each call and returns their folder, so a test may call it again just to
// learn the path. Three files exist in order to be refused: logo.PNG, a..b.png and sub/x.png. A
// 404 for one of them comes from the rules on names, not from a missing file.
std::string images_dir() {
  const std::string dir = std::string(ORVEL_BINARY_DIR) + "/upnp-images";
  platform::create_folders(dir + "/sub");
  const auto put = [&](const std::string& name, const std::string& bytes) {
    platform::write_file_replace(dir + "/" + name, bytes, platform::ReplaceMode::kReplaceOnly);
  };
  // The length is given because the bytes hold NULs, at which the constructor from a plain C
  // string would stop: 8 bytes of signature, 4 of chunk length and the 4 letters IHDR make 16.
  put("Orvel-icon-48.png", std::string("\x89PNG\r\n\x1A\n\0\0\0\rIHDR", 16));
  put("logo.svg", "<svg/>");
  put("photo.jpeg", "\xFF\xD8\xFF");
  put("logo.PNG", "upper");
  put("a..b.png", "dots");
  put("sub/x.png", "nested");
  return dir;
}

// The & in the friendly name shows whether the description escapes it. Port 8301 is what
// DeviceDescription expects in the event URLs, distinct from the port the server itself gets.
Config test_config() {
  Config c;
  c.friendlyName = "Den & Study";
  c.udn = "uuid:11111111-2222-4333-8444-555555555555";
  c.eventPort = 8301;
  c.imagesDir = images_dir();
  return c;
}

// A DAC state the test can set; the shown name follows it as the host's does.
std::atomic<int> dac_state{0};

// Starts from the real handlers and replaces three of them; the others stay the renderer's own.
// The OpenHome replacements give back the names they were called with, so a reply shows which
// service and action the route passed on.
RendererHandlers test_handlers() {
  RendererHandlers h = renderer_handlers();
  // Runs while the test waits for its reply, hence on another thread, which is why dac_state is
  // atomic. The suffix goes on the raw name: state 1 gives "Den & Study [No DAC]", and the & is
  // escaped only when the name enters the XML.
  h.display_name = [](const std::string& name) {
    return dac_state == 1 ? name + " [No DAC]" : dac_state == 2 ? name + " [Setup DAC]" : name;
  };
  h.openhome_description = [](const std::string& name) { return "<scpd>" + name + "</scpd>"; };
  h.openhome = [](const Config&, const std::string& service, const std::string& action,
                  const std::string&) -> SoapArguments {
    return {{"Service", service}, {"Action", action}};
  };
  return h;
}

TEST(HttpServer, DeviceDescription) {
  dac_state = 0;
  TestServer server(test_config(), test_handlers());
  auto client = server.client();
  auto res = client.Get("/renderer/description.xml");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), kXml);
  EXPECT_TRUE(upnptest::xmllint_accepts(res->body, "served-description"));
  const std::string port = std::to_string(server.port());
  EXPECT_NE(res->body.find("<URLBase>http://127.0.0.1:" + port + "/</URLBase>"),
            std::string::npos);
  EXPECT_NE(res->body.find("<friendlyName>Den &amp; Study</friendlyName>"), std::string::npos);
  size_t services = 0;
  for (const char* name : {"AVTransport", "RenderingControl", "ConnectionManager"}) {
    // Description and control URLs are paths on this server, while the event URL is absolute
    // because it names another port.
    const std::string entry = std::string("<SCPDURL>/renderer/") + name +
                              ".xml</SCPDURL><controlURL>/renderer/" + name +
                              "</controlURL><eventSubURL>http://127.0.0.1:8301/renderer/" +
                              name + "</eventSubURL>";
    EXPECT_NE(res->body.find(entry), std::string::npos) << name;
    ++services;
  }
  // Counting the tags catches a service beyond the three looked up above. The closing > in the
  // search text keeps serviceList and serviceType out of the count.
  size_t found = 0;
  for (size_t at = res->body.find("<service>"); at != std::string::npos;
       at = res->body.find("<service>", at + 1)) {
    ++found;
  }
  EXPECT_EQ(found, services);
}

// One server answers for the three states in turn, so a description built at start and kept would
// fail here.
TEST(HttpServer, FriendlyNameFollowsTheDacState) {
  TestServer server(test_config(), test_handlers());
  auto client = server.client();
  const struct {
    int state;
    std::string name;
  } cases[] = {{1, "Den &amp; Study [No DAC]"}, {2, "Den &amp; Study [Setup DAC]"},
               {0, "Den &amp; Study"}};
  for (const auto& c : cases) {
    dac_state = c.state;
    auto res = client.Get("/renderer/description.xml");
    ASSERT_TRUE(res);
    EXPECT_NE(res->body.find("<friendlyName>" + c.name + "</friendlyName>"), std::string::npos)
        << c.state;
  }
  dac_state = 0;
}

// Each body must equal the builder's return value byte for byte, so the route may neither wrap nor
// alter the document.
TEST(HttpServer, ServiceDescriptions) {
  TestServer server(test_config(), test_handlers());
  auto client = server.client();
  const struct {
    const char* path;
    std::string (*build)();
  } cases[] = {{"/renderer/AVTransport.xml", avtransport_description},
               {"/renderer/RenderingControl.xml", rendering_control_description},
               {"/renderer/ConnectionManager.xml", connection_manager_description}};
  for (const auto& c : cases) {
    auto res = client.Get(c.path);
    ASSERT_TRUE(res) << c.path;
    EXPECT_EQ(res->status, 200) << c.path;
    EXPECT_EQ(res->get_header_value("Content-Type"), kXml) << c.path;
    EXPECT_EQ(res->body, c.build()) << c.path;
  }
}

// Reads four bytes, highest first: 00 00 00 30 gives 0, 0, 0 and then 0x30 = 48. The cast to
// unsigned char keeps a byte of 0x80 or more from being sign-extended over the bits already
// collected. The index is not checked, so the caller must know that at + 3 lies inside the string.
uint32_t big_endian_u32(const std::string& bytes, size_t at) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
  return v;
}

// The icons the program ships, served from the folder beside the program as the
// description advertises them: PNG files of the advertised size with 32 bits a pixel.
TEST(HttpServer, AdvertisedIconsAreShippedPngsOfTheirSize) {
  Config config = test_config();
  config.imagesDir = std::string(ORVEL_BINARY_DIR) + "/renderer/images";
  TestServer server(config, test_handlers());
  auto client = server.client();
  auto description = client.Get("/renderer/description.xml");
  ASSERT_TRUE(description);
  std::string rest = xml_element_text(description->body, "iconList");
  int icons = 0;
  // Takes the icons off the front of the list one by one and ends when no icon element is left.
  // The cut by 7, the length of the closing tag, is what moves the loop on; without it the same
  // icon would be found again and again.
  for (std::string icon; !(icon = xml_element_text(rest, "icon")).empty(); ++icons) {
    rest = rest.substr(rest.find("</icon>") + 7);
    const std::string url = xml_element_text(icon, "url");
    const std::string size = xml_element_text(icon, "width");
    EXPECT_EQ(xml_element_text(icon, "height"), size) << url;
    EXPECT_EQ(xml_element_text(icon, "mimetype"), "image/png") << url;
    EXPECT_EQ(xml_element_text(icon, "depth"), "32") << url;
    auto res = client.Get(url);
    ASSERT_TRUE(res) << url;
    ASSERT_EQ(res->status, 200) << url;
    EXPECT_EQ(res->get_header_value("Content-Type"), "image/png") << url;
    const std::string& png = res->body;
    // The signature takes 8 bytes and the IHDR chunk 25, so this must hold before the fixed
    // offsets below are read: width at 16, height at 20, then bit depth and colour type.
    ASSERT_GT(png.size(), 33u) << url;
    EXPECT_EQ(png.substr(0, 16), std::string("\x89PNG\r\n\x1A\n\0\0\0\rIHDR", 16)) << url;
    EXPECT_EQ(std::to_string(big_endian_u32(png, 16)), size) << url;
    EXPECT_EQ(std::to_string(big_endian_u32(png, 20)), size) << url;
    EXPECT_EQ(png[24], 8) << url;  // bits per channel
    EXPECT_EQ(png[25], 6) << url;  // RGBA: 4 channels
    // A PNG ends with an empty IEND chunk of 12 bytes, so a file that was cut short fails here.
    EXPECT_EQ(png.substr(png.size() - 12), std::string("\0\0\0\0IEND\xAE\x42\x60\x82", 12))
        << url;
  }
  // The exact count also fails when the icon list is missing, since the loop would then have
  // checked nothing.
  EXPECT_EQ(icons, 4);
}

// Every picture the setup page asks for is shipped beside the program and served: the
// logo is a 335 x 335 JPEG.
TEST(HttpServer, ThePicturesOfTheSetupPageAreShipped) {
  Config config = test_config();
  config.imagesDir = std::string(ORVEL_BINARY_DIR) + "/renderer/images";
  TestServer server(config, test_handlers());
  auto client = server.client();
  const std::string page(setup_page_text());
  int pictures = 0;
  for (size_t at = page.find("/renderer/images/"); at != std::string::npos;
       at = page.find("/renderer/images/", at + 1), ++pictures) {
    // The URL ends before the first quote, apostrophe, space or closing parenthesis, which suits
    // both an HTML attribute and a CSS url(). From src="/renderer/images/a.jpg" it takes
    // /renderer/images/a.jpg.
    const std::string url = page.substr(at, page.find_first_of("\"' )", at) - at);
    auto res = client.Get(url);
    ASSERT_TRUE(res) << url;
    EXPECT_EQ(res->status, 200) << url;
    if (url.ends_with(".jpg")) {
      EXPECT_EQ(res->get_header_value("Content-Type"), "image/jpeg") << url;
      platform::ImageInfo info;
      EXPECT_EQ(platform::image_read_info(res->body, &info), platform::kImageOk) << url;
      EXPECT_EQ(info.width, 335) << url;
      EXPECT_EQ(info.height, 335) << url;
    }
  }
  // Guards against a page without any match, for which the loop would pass without a single
  // request.
  EXPECT_GE(pictures, 1);
}

TEST(HttpServer, Images) {
  TestServer server(test_config(), test_handlers());
  auto client = server.client();
  const struct {
    const char* path;
    int status;
    std::string type;
  } cases[] = {
      {"/renderer/images/Orvel-icon-48.png", 200, "image/png"},
      {"/renderer/images/logo.svg", 200, "image/svg+xml"},
      {"/renderer/images/photo.jpeg", 200, "image/jpeg"},
      {"/renderer/images/missing.png", 404, ""},
      {"/renderer/images/logo.PNG", 404, ""},  // upper-case extension: no route
      {"/renderer/images/a..b.png", 404, ""},
      {"/renderer/images/sub/x.png", 404, ""},
      {"/renderer/images/../images/logo.svg", 404, ""},
  };
  for (const auto& c : cases) {
    auto res = client.Get(c.path);
    ASSERT_TRUE(res) << c.path;
    EXPECT_EQ(res->status, c.status) << c.path;
    if (c.status == 200) {
      EXPECT_EQ(res->get_header_value("Content-Type"), c.type) << c.path;
    } else {
      // Whatever text an error reply carries, it must not be the content of logo.svg, which the
      // path with the dots would reach if it were resolved.
      EXPECT_TRUE(res->body.empty() || res->body.find("<svg") == std::string::npos) << c.path;
    }
  }
  auto icon = client.Get("/renderer/images/Orvel-icon-48.png");
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->body, std::string("\x89PNG\r\n\x1A\n\0\0\0\rIHDR", 16));
}

TEST(HttpServer, MissingImageLogsOneWarning) {
  TestServer server(test_config(), test_handlers());
  auto client = server.client();
  testing::internal::CaptureStderr();
  auto res = client.Get("/renderer/images/gone.png");
  // The capture ends before the first ASSERT, because a failed ASSERT leaves the test and the next
  // CaptureStderr() would then find a capture still open.
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
  EXPECT_NE(log.find("[WARN] [http-server] image not found: " + images_dir() + "/gone.png"),
            std::string::npos);
}

TEST(HttpServer, ImageRanges) {
  TestServer server(test_config(), test_handlers());
  auto client = server.client();
  // logo.svg holds the 6 bytes <svg/>, at offsets 0 to 5. So -2 and 4- both give the last two
  // bytes, and 6-9 begins past the end. 2-40 begins inside but ends outside and is refused as
  // well, not shortened, and one bad range in a list refuses the whole list.
  const struct {
    const char* range;
    int status;
    std::string body;
  } cases[] = {{"bytes=0-1", 206, "<s"}, {"bytes=-2", 206, "/>"}, {"bytes=4-", 206, "/>"},
               {"bytes=6-9", 416, ""},   {"bytes=2-40", 416, ""}, {"bytes=0-0,9-9", 416, ""}};
  for (const auto& c : cases) {
    auto res = client.Get("/renderer/images/logo.svg", {{"Range", c.range}});
    ASSERT_TRUE(res) << c.range;
    EXPECT_EQ(res->status, c.status) << c.range;
    EXPECT_EQ(res->body, c.body) << c.range;
  }
}

TEST(HttpServer, LongPathsAreAnswered) {
  TestServer server(test_config(), test_handlers());
  auto client = server.client();
  for (const size_t length : {size_t{1000}, size_t{8000}, size_t{20000}}) {
    auto res = client.Get("/renderer/images/" + std::string(length, 'a') + ".png");
    ASSERT_TRUE(res) << length;
    // Which error comes back may differ with the length; what counts is that the client gets a
    // reply and not a dropped connection.
    EXPECT_GE(res->status, 400) << length;
  }
}

TEST(HttpServer, OpenHomeRoutesOnlyWhenOn) {
  for (const bool on : {false, true}) {
    Config config = test_config();
    config.openHome = on;
    TestServer server(config, test_handlers());
    auto client = server.client();
    for (const char* name : {"Product", "Playlist", "Info", "Time", "Volume"}) {
      const std::string path = std::string("/renderer/") + name;
      auto doc = client.Get(path + ".xml");
      ASSERT_TRUE(doc) << name;
      EXPECT_EQ(doc->status, on ? 200 : 404) << name;
      // The type before the # is made up on purpose: the service comes from the path and just the
      // action from the header.
      auto action = client.Post(path, {{"SOAPACTION", "\"urn:x#Pause\""}},
                                "<s:Envelope><s:Body><u:Pause/></s:Body></s:Envelope>",
                                "text/xml");
      ASSERT_TRUE(action) << name;
      EXPECT_EQ(action->status, on ? 200 : 404) << name;
      if (!on) continue;
      EXPECT_EQ(doc->body, std::string("<scpd>") + name + "</scpd>");
      EXPECT_NE(action->body.find(std::string("<Action>Pause</Action><Service>") + name +
                                  "</Service>"),
                std::string::npos);
      EXPECT_NE(action->body.find(std::string("xmlns:u=\"urn:av-openhome-org:service:") + name +
                                  ":1\""),
                std::string::npos);
    }
  }
}

TEST(HttpServer, HandlersRunAtTheLowestPriority) {
  TestServer server(test_config(), test_handlers());
  auto client = server.client();
  auto res = client.Get("/test/nice");
  ASSERT_TRUE(res);
  // 19 is the weakest scheduling priority on the nice scale of Linux.
  EXPECT_EQ(res->body, "19");
}

TEST(HttpServer, HundredRequestsPerConnection) {
  TestServer server(test_config(), test_handlers());
  auto client = server.client();
  // Without keep-alive the client would open a connection for each request, and the set of peers
  // would grow far past two.
  client.set_keep_alive(true);
  std::set<std::string> peers;
  for (int i = 1; i <= 101; ++i) {
    auto res = client.Get("/test/peer");
    ASSERT_TRUE(res) << i;
    peers.insert(res->body);
    // Requests 99 and 100 pin the limit from both sides: the connection stays open after the 99th
    // and is announced as closing with the 100th.
    if (i == 100) {
      EXPECT_EQ(res->get_header_value("Connection"), "close");
    } else if (i == 99) {
      EXPECT_NE(res->get_header_value("Connection"), "close");
    }
  }
  EXPECT_EQ(peers.size(), 2u);  // requests 1-100 on one connection, the 101st on a new one
}

TEST(HttpServer, BodiesOverOneHundredMebibytesAreRefused) {
  TestServer server(test_config(), test_handlers());
  auto client = server.client();
  // One byte over the limit, 104857601 in all. The refusal is a plain 413 of the HTTP layer and
  // not a SOAP fault.
  const std::string big((size_t{100} << 20) + 1, 'x');
  auto res = client.Post("/renderer/AVTransport", big, "text/xml");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 413);
}

// A port another server listens on is reported, whether that server asked for port
// sharing (the library's default options) or not (ours).
TEST(HttpServer, BusyPortIsReported) {
  for (const bool occupant_shares : {true, false}) {
    httplib::Server occupant;
    Config config = test_config();
    // Setting a callback replaces the library's default one, so this occupant asks for address
    // reuse alone.
    if (!occupant_shares) {
      occupant.set_socket_options([](int s) { platform::socket_set_reuse_address(s, true); });
    }
    // The system picks a free port, and a failure gives -1. The occupant holds the port until the
    // end of this round.
    const int port = occupant.bind_to_any_port("0.0.0.0");
    ASSERT_GT(port, 0);
    config.httpPort = static_cast<uint32_t>(port);
    testing::internal::CaptureStderr();
    // Detached, so that a server which did bind cannot hang the test.
    auto finished = std::make_shared<std::promise<void>>();
    // The future is taken before the thread starts. Unlike one from std::async, it does not wait
    // in its destructor, so the test can leave while the thread still runs.
    std::future<void> done = finished->get_future();
    // Config and promise are captured by value, since the thread may outlive this round of the
    // loop; its share of the promise keeps set_value() valid even then.
    std::thread([config, finished] {
      run_http_server(config, "127.0.0.1");
      finished->set_value();
    }).detach();
    const bool returned = done.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(returned) << "the second server bound a busy port";
    const std::string p = std::to_string(port);
    // The listening and setup page lines are expected although the port is never obtained, so they
    // must be logged whether or not the bind succeeds.
    EXPECT_NE(log.find("[INFO] [http-server] HTTP/SOAP server listening on 127.0.0.1:" + p),
              std::string::npos);
    EXPECT_NE(log.find("[INFO] [http-server] setup page: http://"), std::string::npos);
    EXPECT_NE(log.find("[ERROR] [http-server] failed to bind HTTP server to port " + p +
                       " (in use by another program? change httpPort in the ini file)"),
              std::string::npos);
  }
}

}  // namespace
