// The media server's SSDP inside a test LAN of its own per test: its alive burst, the
// answers to raw M-SEARCH datagrams, and the double byebye at stop.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "common/testing/ssdp_control_point.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/stdio.h"
#include "platform/system.h"
#include "platform/tests/testlan.h"
#include "server/content/server_ssdp.h"
#include "server/host/server_config.h"
#include "server/host/server_log.h"

namespace {

using ssdptest::TestSocket;

constexpr const char* kUdn = "uuid:0b5e1c2d-3f4a-4b6c-8d7e-9f0a1b2c3d4e";
constexpr const char* kMs = "urn:schemas-upnp-org:device:MediaServer:1";
constexpr const char* kCd = "urn:schemas-upnp-org:service:ContentDirectory:1";
constexpr const char* kCm = "urn:schemas-upnp-org:service:ConnectionManager:1";

ServerConfig lan_config() {
  ServerConfig c;
  c.udn = kUdn;
  c.httpPort = 9400;
  return c;
}

std::string header(const std::string& datagram, const char* name) {
  return ssdp_header_value(datagram, name);
}

// The answers to one search, in the order they came, until none comes for 300 ms.
std::vector<std::string> answers(TestSocket& cp, const std::string& st_line) {
  cp.search(st_line);
  std::vector<std::string> got;
  for (;;) {
    const std::string d = cp.receive(300);
    if (d.empty()) return got;
    if (d.rfind("HTTP/1.1 200 OK\r\n", 0) == 0) got.push_back(d);
  }
}

TEST(ServerSsdpLan, AliveSearchTableAndByebyeOnce) {
  RUN_INSIDE_TEST_LAN();
  // This process runs this one test: its log goes to a file read at the end.
  const std::string log = std::string(ORVEL_BINARY_DIR) + "/server-ssdp-" +
                          std::to_string(platform::current_process_id()) + ".log";
  platform::delete_file(log);
  platform::reopen_stream_append(stderr, log);
  set_log_level(1, true);
  TestSocket listener(kSsdpPort, true);
  std::thread t(run_server_ssdp, lan_config(), std::string(ssdptest::kLan));
  const std::string location = "http://10.77.0.2:9400/description.xml";
  const std::vector<std::string> advertised = {"upnp:rootdevice", kUdn, kMs};
  for (const std::string& nt : advertised) {
    const std::string alive = listener.receive_notify();
    ASSERT_FALSE(alive.empty());
    EXPECT_EQ(header(alive, "NT"), nt);
    EXPECT_EQ(header(alive, "NTS"), "ssdp:alive");
    EXPECT_EQ(header(alive, "LOCATION"), location);
    EXPECT_EQ(header(alive, "CACHE-CONTROL"), "max-age=86400");
    EXPECT_NE(header(alive, "SERVER").find(" UPnP/1.0 Biblorn/0.4.4"), std::string::npos);
  }

  TestSocket cp(0, false);
  const struct {
    std::string st_line;
    std::vector<std::string> targets;
  } cases[] = {
      {"ST: ssdp:all\r\n", advertised},  // the service types are not among them
      {std::string("ST: ") + kCd + "\r\n", {kCd}},
      {std::string("ST: ") + kCm + "\r\n", {kCm}},
      {std::string("ST: ") + kUdn + "\r\n", {kUdn}},
      {std::string("ST: ") + kMs + "\r\n", {kMs}},
      {"st:upnp:rootdevice\r\n", {"upnp:rootdevice"}},  // any case of the name, no blank
      {"ST: UPNP:ROOTDEVICE\r\n", {}},                    // the value's case counts
      {"ST: upnp:rootdevice \r\n", {}},                   // trailing blank
      {"ST: urn:schemas-upnp-org:device:MediaServer:2\r\n", {}},
      {"ST: SSDP:ALL\r\n", {}},
      {"", {}},  // no ST line
  };
  for (const auto& c : cases) {
    const std::vector<std::string> got = answers(cp, c.st_line);
    ASSERT_EQ(got.size(), c.targets.size()) << c.st_line;
    for (size_t i = 0; i < got.size(); ++i) {
      const std::string& target = c.targets[i];
      EXPECT_EQ(header(got[i], "ST"), target) << c.st_line;
      EXPECT_EQ(header(got[i], "USN"), target == kUdn ? target : std::string(kUdn) + "::" + target);
      EXPECT_EQ(header(got[i], "LOCATION"), location);
      EXPECT_NE(got[i].find("\r\nEXT:\r\n"), std::string::npos);
      EXPECT_EQ(header(got[i], "DATE"), "");
    }
  }
  // A method in lower case is no search.
  const std::string lower = "m-search * HTTP/1.1\r\nST: ssdp:all\r\n\r\n";
  platform::socket_send_to(cp.s, lower.data(), lower.size(), {kSsdpGroup, kSsdpPort});
  EXPECT_EQ(cp.receive(300), "");

  // Two byebye bursts 100 ms apart, a pause, and never again.
  const uint64_t start = platform::monotonic_ms();
  server_ssdp_byebye();
  EXPECT_GE(platform::monotonic_ms() - start, 340u);
  server_ssdp_byebye();
  for (int burst = 0; burst < 2; ++burst) {
    for (const std::string& nt : advertised) {
      const std::string bye = listener.receive_notify();
      EXPECT_EQ(header(bye, "NT"), nt);
      EXPECT_EQ(header(bye, "NTS"), "ssdp:byebye");
      EXPECT_EQ(header(bye, "LOCATION"), "");
      EXPECT_EQ(header(bye, "CACHE-CONTROL"), "max-age=86400");
    }
  }
  cp.search("ST: wake\r\n");  // the thread leaves at its next wake-up without another byebye
  t.join();
  EXPECT_EQ(listener.receive_notify(300), "");
  const std::string text = platform::read_file(log).value_or("");
  EXPECT_NE(text.find("[INFO] [ssdp] said goodbye on the network: 6 of 6 messages sent\n"),
            std::string::npos) << text;
  EXPECT_EQ(text.find("said goodbye", text.find("said goodbye") + 1), std::string::npos);
  EXPECT_NE(text.find("[INFO] [ssdp] SSDP responder listening on 239.255.255.250:1900, "
                      "advertising http://10.77.0.2:9400/description.xml\n"),
            std::string::npos);
  platform::delete_file(log);
}

TEST(ServerSsdpLan, ByebyeBeforeTheThreadStartsSendsNothing) {
  RUN_INSIDE_TEST_LAN();
  TestSocket listener(kSsdpPort, true);
  const uint64_t start = platform::monotonic_ms();
  server_ssdp_byebye();
  EXPECT_LT(platform::monotonic_ms() - start, 100u);
  EXPECT_EQ(listener.receive_notify(300), "");
}

}  // namespace
