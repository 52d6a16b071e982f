// The whole renderer under hostile peers on its test LAN: a second host (10.77.0.3) holds
// 100 connections that trickle SOAP bodies, or sends eight bodies of 100 MiB to the
// settings route; all the while this host's descriptions, SOAP and setup requests are
// answered within 1 s, and the renderer's memory stays under 200 MB.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/testing/program_run.h"
#include "common/testing/raw_http.h"
#include "platform/fs.h"
#include "platform/net.h"
#include "platform/system.h"
#include "platform/tests/test_support.h"
#include "platform/tests/testlan.h"

namespace {

const std::string kHalvex = std::string(ORVEL_BINARY_DIR) + "/renderer/Halvex";
constexpr uint32_t kRenderer = 0x0a4d0002;  // 10.77.0.2
constexpr uint32_t kOther = 0x0a4d0003;     // 10.77.0.3

std::string host_line(int port) { return "Host: 10.77.0.2:" + std::to_string(port) + "\r\n"; }

std::string get(const std::string& path, int port) {
  return "GET " + path + " HTTP/1.1\r\n" + host_line(port) + "Connection: close\r\n\r\n";
}

std::string transport_info(int port) {
  const std::string body =
      "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>"
      "<u:GetTransportInfo xmlns:u=\"urn:schemas-upnp-org:service:AVTransport:1\"><InstanceID>0</InstanceID>"
      "</u:GetTransportInfo></s:Body></s:Envelope>";
  return "POST /renderer/AVTransport HTTP/1.1\r\n" + host_line(port) +
         "SOAPACTION: \"urn:schemas-upnp-org:service:AVTransport:1#GetTransportInfo\"\r\n"
         "Content-Type: text/xml; charset=\"utf-8\"\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

class HalvexRunUnderLoad : public ::testing::Test {
 protected:
  // Starts the renderer on port and port + 1 (each test its own: tests may share a test
  // LAN); false when it did not come up.
  bool start(int port) {
    port_ = port;
    const std::string log = dir_.file("Halvex/Halvex.log");
    dir_.put("Halvex/Halvex.ini", "logFile=" + log + "\nstreamBufMb=4\noutputBufMb=4\nhttpPort=" + std::to_string(port) +
                                      "\neventPort=" + std::to_string(port + 1) + "\npinCores=0\n");
    if (!run_.start(kHalvex, {"ProgramData=" + dir_.str(), "ORVEL_NO_REALTIME=1"}, log)) return false;
    if (!fixtures::add_test_lan_address("10.77.0.3/24")) return false;
    for (int i = 0; i < 300; ++i) {
      if (fixtures::raw_exchange(kRenderer, port_, get("/renderer/description.xml", port_), 2000).status == 200) return true;
      platform::sleep_ms(100);
    }
    return false;
  }
  testsupport::TempDir dir_;
  fixtures::ProgramRun run_;
  int port_ = 0;
};

TEST_F(HalvexRunUnderLoad, SlowBodiesFromOneHost) {
  RUN_INSIDE_TEST_LAN();
  ASSERT_TRUE(start(18350)) << run_.log();
  std::vector<std::unique_ptr<fixtures::RawConnection>> slow;
  for (int i = 0; i < 100; ++i) {
    slow.push_back(std::make_unique<fixtures::RawConnection>(kRenderer, port_, kOther));
    ASSERT_TRUE(slow.back()->send("POST /renderer/AVTransport HTTP/1.1\r\n" + host_line(port_) + "Content-Length: 100000\r\n\r\nx"));
  }
  const std::vector<std::string> probes = {get("/renderer/description.xml", port_), transport_info(port_),
                                           get("/renderer/api/status", port_)};
  const auto late = fixtures::late_probes(slow, "x", probes, kRenderer, port_, 25, 1000);
  EXPECT_TRUE(late.empty()) << late.size() << " late, first: " << late.front() << "\n" << run_.log_tail();
}

TEST_F(HalvexRunUnderLoad, HugeSettingsBodiesAreRefusedUnread) {
  RUN_INSIDE_TEST_LAN();
  ASSERT_TRUE(start(18352)) << run_.log();
  const fixtures::HugeBodies sent = fixtures::send_huge_setup_bodies("/renderer/api/settings", kRenderer, port_, kOther, run_.pid());
  EXPECT_GT(sent.peak_kib, 0);
  EXPECT_LT(sent.peak_kib, 200 * 1024) << "KiB";
  EXPECT_TRUE(sent.not_refused.empty()) << sent.not_refused.front().substr(0, 80);
  EXPECT_EQ(fixtures::raw_exchange(kRenderer, port_, get("/renderer/api/settings", port_), 5000).status, 200);
}

}  // namespace
