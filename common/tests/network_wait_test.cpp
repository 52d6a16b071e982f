// The start-up network wait over a scripted adapter list, with the log on a file and the
// long waits shortened by the test setting.
#include "common/network_wait.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"
#include "common/tests/fake_network.h"
#include "platform/fs.h"
#include "platform/stdio.h"
#include "platform/system.h"

namespace {

const std::string kNoInternetWarning =
    " - starting anyway (servers on the LAN still play; streaming services need internet)";

class NetworkWait : public ::testing::Test {
 protected:
  void SetUp() override {
    // Unique per process too: ctest runs the tests of this file side by side.
    path_ = ::testing::TempDir() + "network_wait_test_" +
            std::to_string(platform::system_random_u32()) + ".log";
    platform::delete_file(path_);
    ASSERT_TRUE(platform::reopen_stream_append(stderr, path_));
  }
  void TearDown() override {
    set_lowest_log_level(LOG_DEBUG);
    unsetenv("ORVEL_TEST_WAIT_SCALE");
    platform::reopen_stream_append(stderr, "/dev/tty");
    platform::delete_file(path_);
  }
  void scale_waits(const char* factor) { setenv("ORVEL_TEST_WAIT_SCALE", factor, 1); }

  // The log's lines without their time stamps: "[LEVEL] [category] text".
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    const std::string text = platform::read_file(path_).value_or("");
    size_t start = 0;
    while (start < text.size()) {
      const size_t end = text.find('\n', start);
      const std::string line = text.substr(start, end - start);
      out.push_back(line.substr(line.find("] ") + 2));
      if (end == std::string::npos) break;
      start = end + 1;
    }
    return out;
  }

  std::string path_;
};

NetworkState lan(const std::string& address, bool internet) {
  return {{loopback_adapter(), lan_adapter("eth0", address)}, internet};
}

TEST_F(NetworkWait, ReadyAtOnceLogsOneLineAndPrintsNothing) {
  FakeNetwork net(lan("192.168.1.20", true));
  ::testing::internal::CaptureStdout();
  wait_for_network("", 30);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(lines(), std::vector<std::string>{
                         "[INFO] [network] network ready: 192.168.1.20, internet access"});
  EXPECT_EQ(net.listings(), 1);
}

TEST_F(NetworkWait, LanWithoutInternetWarnsAfterTheBudget) {
  scale_waits("0.01");  // passes of 150 ms, the 30 s budget as 300 ms
  FakeNetwork net(lan("192.168.1.20", false));
  ::testing::internal::CaptureStdout();
  wait_for_network("", 30);
  const uint64_t ended = platform::monotonic_ms();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Waiting for the network (LAN address and internet access)...\n");
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "[INFO] [network] waiting for internet access (LAN address 192.168.1.20)",
                         "[WARN] [network] no internet access after 30 s on 192.168.1.20" +
                             kNoInternetWarning}));
  // The budget counts from the first pass that found the LAN (the fast path is listing 1);
  // the last pass reads the clock after its listing, so the wait ends, not that listing, at
  // the budget.
  const std::vector<uint64_t> times = net.listing_times();
  ASSERT_GE(times.size(), 3u);
  EXPECT_GE(ended - times[1], 300u);
}

// A program whose log level keeps INFO lines out (the media server at level 0) gets only
// the warning; the progress and ready lines need INFO.
TEST_F(NetworkWait, InfoLinesFollowTheLowestLevel) {
  scale_waits("0.001");
  const struct {
    int lowest;
    bool internet;
    std::vector<std::string> lines;
  } cases[] = {
      {LOG_INFO, true, {"[INFO] [network] network ready: 192.168.1.20, internet access"}},
      {LOG_WARN, true, {}},
      {LOG_WARN, false, {"[WARN] [network] no internet access after 30 s on 192.168.1.20" + kNoInternetWarning}},
      {LOG_ERROR, false, {}},
  };
  for (const auto& c : cases) {
    set_lowest_log_level(c.lowest);
    FakeNetwork net(lan("192.168.1.20", c.internet));
    ::testing::internal::CaptureStdout();
    wait_for_network("", 30);
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(lines(), c.lines) << c.lowest << " " << c.internet;
    ASSERT_TRUE(platform::truncate_stream(stderr));
  }
}

TEST_F(NetworkWait, LoopbackOnlyIsNoLanAndAChangeWakesTheWait) {
  // Full-length passes: only on_network_change can end this wait quickly.
  NetworkState loopback_only{{loopback_adapter()}, true};
  FakeNetwork net(loopback_only);
  ::testing::internal::CaptureStdout();
  std::thread waiter([] { wait_for_network("", 30); });
  net.wait_for_listings(2);  // the fast path and the first pass
  net.set(lan("10.0.0.7", true));
  on_network_change();
  waiter.join();
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "[INFO] [network] waiting for the network: no LAN address yet",
                         "[INFO] [network] network ready: 10.0.0.7, internet access"}));
  EXPECT_EQ(net.listings(), 3);
}

TEST_F(NetworkWait, WantedAddressThatIsNotUpIsReportedOnce) {
  scale_waits("0.001");
  FakeNetwork net(lan("192.168.1.20", true));
  ::testing::internal::CaptureStdout();
  std::thread waiter([] { wait_for_network("10.0.0.99", 30); });
  net.wait_for_listings(6);
  NetworkState both = lan("192.168.1.20", true);
  both.adapters.push_back(lan_adapter("eth1", "10.0.0.99", "10.0.0.1"));
  net.set(both);
  waiter.join();
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "[INFO] [network] waiting for the network: address 10.0.0.99 not up yet",
                         "[INFO] [network] network ready: 10.0.0.99, internet access"}));
}

TEST_F(NetworkWait, LosingTheLanStartsTheInternetCountAgain) {
  scale_waits("0.001");  // passes of 15 ms, the budget 30 ms
  FakeNetwork net;
  net.script([](int listing) {
    if (listing == 3 || listing == 4) return NetworkState{{loopback_adapter()}, false};
    return lan("192.168.1.20", false);
  });
  ::testing::internal::CaptureStdout();
  wait_for_network("", 30);
  const uint64_t ended = platform::monotonic_ms();
  ::testing::internal::GetCapturedStdout();
  const std::vector<uint64_t> times = net.listing_times();
  ASSERT_GE(times.size(), 6u);
  EXPECT_GE(ended - times[4], 30u) << "the count did not start again at listing 5";
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "[INFO] [network] waiting for internet access (LAN address 192.168.1.20)",
                         "[INFO] [network] waiting for the network: no LAN address yet",
                         "[INFO] [network] waiting for internet access (LAN address 192.168.1.20)",
                         "[WARN] [network] no internet access after 30 s on 192.168.1.20" +
                             kNoInternetWarning}));
}

TEST_F(NetworkWait, NothingIsLoggedWhileLoggingIsOff) {
  scale_waits("0.001");
  FakeNetwork net(lan("192.168.1.20", false));
  set_logging(false);
  ::testing::internal::CaptureStdout();
  wait_for_network("", 1);
  const std::string out = ::testing::internal::GetCapturedStdout();
  set_logging(true);
  EXPECT_EQ(out, "");
  EXPECT_TRUE(lines().empty());
}

}  // namespace
