// The whole media server under hostile peers on its test LAN: a second host (10.77.0.3)
// holds 100 connections that trickle request bodies, or 100 track streams it never reads,
// or sends eight bodies of 100 MiB to the settings route; all the while this host's
// descriptions, SOAP and setup requests are answered within 1 s, and the server's memory
// stays under 200 MB.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/testing/audio_fixtures.h"
#include "common/testing/program_run.h"
#include "common/testing/raw_http.h"
#include "platform/fs.h"
#include "platform/net.h"
#include "platform/system.h"
#include "platform/tests/test_support.h"
#include "platform/tests/testlan.h"

namespace {

const std::string kBiblorn = std::string(ORVEL_BINARY_DIR) + "/server/Biblorn";
constexpr uint32_t kServer = 0x0a4d0002;  // 10.77.0.2
constexpr uint32_t kOther = 0x0a4d0003;   // 10.77.0.3

std::string host_line(int port) { return "Host: 10.77.0.2:" + std::to_string(port) + "\r\n"; }

std::string soap_browse(const std::string& object, int port) {
  const std::string body =
      "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>"
      "<u:Browse xmlns:u=\"urn:schemas-upnp-org:service:ContentDirectory:1\"><ObjectID>" + object +
      "</ObjectID><BrowseFlag>BrowseDirectChildren</BrowseFlag><Filter>*</Filter><StartingIndex>0</StartingIndex>"
      "<RequestedCount>0</RequestedCount><SortCriteria></SortCriteria></u:Browse></s:Body></s:Envelope>";
  return "POST /ctl/ContentDirectory HTTP/1.1\r\n" + host_line(port) + "Content-Type: text/xml; charset=\"utf-8\"\r\n"
         "SOAPACTION: \"urn:schemas-upnp-org:service:ContentDirectory:1#Browse\"\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

std::string get(const std::string& path, int port) {
  return "GET " + path + " HTTP/1.1\r\n" + host_line(port) + "Connection: close\r\n\r\n";
}

class BiblornRunUnderLoad : public ::testing::Test {
 protected:
  // Starts the server on a library of one long track, on port and port + 1 (each test its
  // own: tests may share a test LAN); false when it did not come up.
  bool start(int port) {
    port_ = port;
    const std::string music = dir_.file("Music");
    platform::create_folders(music);
    fixtures::PcmLayout layout;
    layout.frames = 44100 * 180;  // 31 MB: more than any socket buffers hold
    const fixtures::Bytes wav = fixtures::make_wav(layout);
    if (!platform::write_file_replace(music + "/long.wav", std::string(wav.begin(), wav.end()),
                                      platform::ReplaceMode::kReplaceOnly)) {
      return false;
    }
    const std::string log = dir_.file("Biblorn/Biblorn.log");
    dir_.put("Biblorn/Biblorn.ini", "httpPort=" + std::to_string(port) + "\neventPort=" + std::to_string(port + 1) +
                                        "\nlogFile=" + log + "\nlogLevel=1\npinCores=0\nfolder=" + music + "\n");
    if (!run_.start(kBiblorn, {"ProgramData=" + dir_.str()}, log)) return false;
    if (!fixtures::add_test_lan_address("10.77.0.3/24")) return false;
    // The track's address, once the scan has found it.
    for (int i = 0; i < 300; ++i) {
      const fixtures::RawAnswer a = fixtures::raw_exchange(kServer, port_, soap_browse("F", port_), 5000);
      const size_t at = a.body.find("/media/");
      if (at != std::string::npos) {
        media_ = a.body.substr(at, a.body.find_first_of("<&\"", at) - at);
        return true;
      }
      platform::sleep_ms(100);
    }
    return false;
  }
  // What this host asks while the other one holds its connections.
  std::vector<std::string> probes() const {
    return {get("/description.xml", port_), soap_browse("0", port_), get("/api/status", port_)};
  }

  testsupport::TempDir dir_;
  fixtures::ProgramRun run_;
  int port_ = 0;
  std::string media_;
};

// Bodies that trickle in (a byte a second) from one host never starve the others.
TEST_F(BiblornRunUnderLoad, SlowBodiesFromOneHost) {
  RUN_INSIDE_TEST_LAN();
  ASSERT_TRUE(start(18340)) << run_.log();
  std::vector<std::unique_ptr<fixtures::RawConnection>> slow;
  for (int i = 0; i < 100; ++i) {
    slow.push_back(std::make_unique<fixtures::RawConnection>(kServer, port_, kOther));
    ASSERT_TRUE(slow.back()->send("POST /ctl/ContentDirectory HTTP/1.1\r\n" + host_line(port_) +
                                  "Content-Length: 100000\r\n\r\nx"));
  }
  const auto late = fixtures::late_probes(slow, "x", probes(), kServer, port_, 25, 1000);
  EXPECT_TRUE(late.empty()) << late.size() << " late, first: " << late.front() << "\n" << run_.log_tail();
}

// Track streams one host never reads wait on their own workers: everything else is
// answered, and another host's stream flows.
TEST_F(BiblornRunUnderLoad, UnreadStreamsFromOneHost) {
  RUN_INSIDE_TEST_LAN();
  ASSERT_TRUE(start(18342)) << run_.log();
  std::vector<std::unique_ptr<fixtures::RawConnection>> unread;
  for (int i = 0; i < 100; ++i) {
    unread.push_back(std::make_unique<fixtures::RawConnection>(kServer, port_, kOther));
    ASSERT_TRUE(unread.back()->send("GET " + media_ + " HTTP/1.1\r\n" + host_line(port_) + "\r\n"));
  }
  platform::sleep_ms(1000);  // the first streams fill their sockets
  const auto late = fixtures::late_probes(unread, "", probes(), kServer, port_, 15, 1000);
  EXPECT_TRUE(late.empty()) << late.size() << " late, first: " << late.front() << "\n" << run_.log_tail();
  fixtures::RawConnection reader(kServer, port_);
  ASSERT_TRUE(reader.send("GET " + media_ + " HTTP/1.1\r\n" + host_line(port_) + "Range: bytes=0-99999\r\n\r\n"));
  const std::string got = reader.read_answer(2000);
  EXPECT_EQ(got.rfind("HTTP/1.1 206", 0), 0u) << got.substr(0, 200);
  EXPECT_GE(got.size(), 100000u);
}

// Eight bodies of 100 MiB sent at once to the settings route are refused from their heads
// (too large, or a foreign Host): the server never holds them.
TEST_F(BiblornRunUnderLoad, HugeSettingsBodiesAreRefusedUnread) {
  RUN_INSIDE_TEST_LAN();
  ASSERT_TRUE(start(18344)) << run_.log();
  const fixtures::HugeBodies sent = fixtures::send_huge_setup_bodies("/api/settings", kServer, port_, kOther, run_.pid());
  EXPECT_GT(sent.peak_kib, 0);
  EXPECT_LT(sent.peak_kib, 200 * 1024) << "KiB";
  EXPECT_TRUE(sent.not_refused.empty()) << sent.not_refused.front().substr(0, 80);
  const fixtures::RawAnswer after = fixtures::raw_exchange(kServer, port_, get("/api/settings", port_), 5000);
  EXPECT_EQ(after.status, 200);
}

}  // namespace
