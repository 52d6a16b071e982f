// The whole renderer under hostile peers on its test LAN: a second host (10.77.0.3) holds
// 100 connections that trickle SOAP bodies, or sends eight bodies of 100 MiB to the
// settings route; all the while this host's descriptions, SOAP and setup requests are
// answered within 1 s, and the renderer's memory stays under 200 MB.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/testing/raw_http.h"
#include "platform/fs.h"
#include "platform/net.h"
#include "platform/process.h"
#include "platform/signals.h"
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
    log_ = dir_.file("Halvex/Halvex.log");
    dir_.put("Halvex/Halvex.ini", "logFile=" + log_ + "\nstreamBufMb=4\noutputBufMb=4\nhttpPort=" + std::to_string(port) +
                                      "\neventPort=" + std::to_string(port + 1) + "\npinCores=0\n");
    platform::SpawnOptions run;
    run.program = kHalvex;
    // Locks of its own: other whole-renderer tests may run at the same time.
    run.env = {"ProgramData=" + dir_.str(), "ORVEL_NO_REALTIME=1", "ORVEL_LOCK_DIR=" + dir_.file("locks")};
    if (platform::process_spawn(run, &p_) != platform::kProcessOk) return false;
    started_ = true;
    if (!fixtures::add_test_lan_address("10.77.0.3/24")) return false;
    for (int i = 0; i < 300; ++i) {
      if (fixtures::raw_exchange(kRenderer, port_, get("/renderer/description.xml", port_), 2000).status == 200) return true;
      platform::sleep_ms(100);
    }
    return false;
  }
  void TearDown() override {
    if (!started_) return;
    platform::console_send(p_.pid, platform::kConsoleCtrlC);
    if (platform::process_wait(p_, 20000) != platform::kProcessOk) platform::process_terminate_group(p_, 5000);
    platform::process_close(p_);
  }
  std::string log() const { return platform::read_file(log_).value_or(""); }
  std::string log_tail() const {
    const std::string text = log();
    return text.substr(text.size() > 3000 ? text.size() - 3000 : 0);
  }

  testsupport::TempDir dir_;
  platform::Process p_;
  bool started_ = false;
  int port_ = 0;
  std::string log_;
};

TEST_F(HalvexRunUnderLoad, SlowBodiesFromOneHost) {
  RUN_INSIDE_TEST_LAN();
  ASSERT_TRUE(start(18350)) << log();
  std::vector<std::unique_ptr<fixtures::RawConnection>> slow;
  for (int i = 0; i < 100; ++i) {
    slow.push_back(std::make_unique<fixtures::RawConnection>(kRenderer, port_, kOther));
    ASSERT_TRUE(slow.back()->send("POST /renderer/AVTransport HTTP/1.1\r\n" + host_line(port_) + "Content-Length: 100000\r\n\r\nx"));
  }
  const std::vector<std::string> probes = {get("/renderer/description.xml", port_), transport_info(port_),
                                           get("/renderer/api/status", port_)};
  const auto late = fixtures::late_probes(slow, "x", probes, kRenderer, port_, 25, 1000);
  EXPECT_TRUE(late.empty()) << late.size() << " late, first: " << late.front() << "\n" << log_tail();
}

TEST_F(HalvexRunUnderLoad, HugeSettingsBodiesAreRefusedUnread) {
  RUN_INSIDE_TEST_LAN();
  ASSERT_TRUE(start(18352)) << log();
  std::vector<std::string> heads;
  for (int i = 0; i < 8; ++i) {
    const std::string host = i % 2 ? host_line(port_) : "Host: rebind.example:" + std::to_string(port_) + "\r\n";
    heads.push_back("POST /renderer/api/settings HTTP/1.1\r\n" + host +
                    "X-Setup: 1\r\nContent-Type: text/plain\r\nContent-Length: 104857600\r\n\r\nfriendlyName=");
  }
  int64_t peak_kib = 0;
  const auto answers = fixtures::send_large_bodies(heads, 100, kRenderer, port_, kOther, p_.pid, &peak_kib);
  EXPECT_GT(peak_kib, 0);
  EXPECT_LT(peak_kib, 200 * 1024) << "KiB";
  for (const std::string& a : answers) {
    EXPECT_TRUE(a.empty() || a.rfind("HTTP/1.1 403", 0) == 0 || a.rfind("HTTP/1.1 413", 0) == 0) << a.substr(0, 80);
  }
  EXPECT_EQ(fixtures::raw_exchange(kRenderer, port_, get("/renderer/api/settings", port_), 5000).status, 200);
  EXPECT_EQ(log().find("Halvex.ini saved"), std::string::npos);
}

}  // namespace
