// Browse and Search statistics with a clock of the test's own: bursts, the 100/101 line,
// the quiet time edge, byte counts by log level, several clients in address order, faults
// counted, and nothing kept below INFO.
#include "server/content/browse_stats.h"

#include <gtest/gtest.h>

#include "common/log.h"
#include "server/content/content_directory.h"
#include "server/content/tests/browse_fixture.h"
#include "server/host/server_log.h"

namespace {

// Both clocks come from one counter, so they move together and only when a test says so. The
// counter starts at 1000 s, which makes the first wall time 14:02:11 plus 16:40, that is 14:18:51.
// The date stays the same even when the hours wrap at 24.
class TestClock : public StatsClock {
 public:
  uint64_t steady_ns() override { return ns; }
  platform::LocalTime wall() override {
    const uint64_t s = 14 * 3600 + 2 * 60 + 11 + ns / 1'000'000'000u;
    return {2026, 12, 27, static_cast<int>(s / 3600 % 24), static_cast<int>(s / 60 % 60), static_cast<int>(s % 60), 0};
  }
  void advance_ms(uint64_t ms) { ns += ms * 1'000'000u; }
  uint64_t ns = 1'000'000'000'000u;
};

class BrowseStats : public ::testing::Test {
 protected:
  // The clock goes in first, because the flush reads it. The jump of an hour is far beyond the
  // quiet time of 30 s.
  void SetUp() override {
    set_stats_clock(&clock_);
    set_log_level(1, true);
    clock_.advance_ms(3'600'000);
    flush_client_stats();  // bursts of other tests end here
  }
  // Ends this test's bursts while its clock is still installed, then takes the clock out, since it
  // is a member and dies with the fixture.
  void TearDown() override {
    clock_.advance_ms(3'600'000);
    flush_client_stats();
    set_stats_clock(nullptr);
    set_log_level(1, true);
  }
  // Output of flush after `ms` of quiet.
  std::string quiet_for(uint64_t ms) {
    // The clock moves before the capture starts, and only the flush's own output is returned; an
    // empty string means that no burst was over yet.
    clock_.advance_ms(ms);
    testing::internal::CaptureStderr();
    flush_client_stats();
    return testing::internal::GetCapturedStderr();
  }
  TestClock clock_;
};

TEST_F(BrowseStats, BurstOfManyIsASyncAndTheQuietEdgeIsThirtySeconds) {
  // 100 requests are still called browsing, 101 a sync.
  for (const int n : {100, 101}) {
    const uint64_t start_ns = clock_.ns;
    for (int i = 0; i < n; ++i) {
      count_client_request("192.168.1.20", i % 10 == 0 ? kSearchRequest : kBrowseRequest);
      clock_.advance_ms(1000);
    }
    // The loop also advances after the last request. With n = 100 the clock stands at start + 100
    // s, while the last request came at start + 99 s.
    clock_.ns -= 1'000'000'000u;  // the last request came at start + n - 1 s
    EXPECT_EQ(quiet_for(29'900), "") << n;
    // 29.9 s and then 0.1 s make exactly 30 s of quiet, so the burst ends at the limit itself and
    // not only after it.
    const std::string line = quiet_for(100);
    const uint64_t s0 = 14 * 3600 + 2 * 60 + 11 + start_ns / 1'000'000'000u;
    const uint64_t s1 = s0 + static_cast<uint64_t>(n) - 1;
    const auto hms = [](uint64_t s) {
      char t[16];
      std::snprintf(t, sizeof t, "%02u:%02u:%02u", unsigned(s / 3600 % 24), unsigned(s / 60 % 60), unsigned(s % 60));
      return std::string(t);
    };
    // Every tenth request from i = 0 on is a search: 10 of 100 (109 / 10) and 11 of 101 (110 /
    // 10).
    const int searches = (n + 9) / 10;
    EXPECT_NE(line.find(std::string("[INFO] [cds] ") + (n > 100 ? "sync from " : "browsing from ") +
                        "192.168.1.20: " + std::to_string(n) + " requests (" + std::to_string(n - searches) +
                        " Browse, " + std::to_string(searches) + " Search) " + hms(s0) + " - " + hms(s1) + "\n"),
              std::string::npos)
        << line;
    EXPECT_EQ(quiet_for(60'000), "");  // written once
  }
}

TEST_F(BrowseStats, BytesAtDebugOnlyAndClientsInAddressOrder) {
  set_log_level(2, true);
  count_client_request("10.0.0.9", kBrowseRequest);
  // The two amounts add up to 1,234,567, which also shows the grouping of the digits.
  add_client_bytes("10.0.0.9", 1'234'000);
  add_client_bytes("10.0.0.9", 567);
  add_client_bytes("10.0.0.77", 5);  // no burst: not kept
  count_client_request("10.0.0.10", kSearchRequest);
  const std::string both = quiet_for(30'000);
  const size_t ten = both.find("browsing from 10.0.0.10: 1 requests (0 Browse, 1 Search, 0 bytes sent) ");
  const size_t nine = both.find("browsing from 10.0.0.9: 1 requests (1 Browse, 0 Search, 1,234,567 bytes sent) ");
  EXPECT_NE(ten, std::string::npos) << both;
  EXPECT_NE(nine, std::string::npos) << both;
  EXPECT_LT(ten, nine);  // byte order of the address texts
  EXPECT_EQ(both.find("10.0.0.77"), std::string::npos);
  // At INFO the same line is written without its byte part, although bytes were reported.
  set_log_level(1, true);
  count_client_request("10.0.0.9", kBrowseRequest);
  add_client_bytes("10.0.0.9", 99);
  EXPECT_NE(quiet_for(30'000).find("10.0.0.9: 1 requests (1 Browse, 0 Search) "), std::string::npos);
}

TEST_F(BrowseStats, AReturningClientGetsItsLastBurstFirst) {
  count_client_request("10.0.0.1", kBrowseRequest);
  // One second more than the quiet time, without a flush in between: the next request itself has
  // to write out the old burst.
  clock_.advance_ms(31'000);
  testing::internal::CaptureStderr();
  count_client_request("10.0.0.1", kBrowseRequest);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("browsing from 10.0.0.1: 1 requests"), std::string::npos) << log;
  // The second request opened a burst of its own, so it says 1 request and not 2.
  EXPECT_NE(quiet_for(30'000).find("browsing from 10.0.0.1: 1 requests"), std::string::npos);
}

TEST_F(BrowseStats, NothingBelowInfoAndFaultsAreCounted) {
  set_log_level(0, true);
  count_client_request("10.0.0.2", kBrowseRequest);
  // Back to INFO before the flush. The silence then proves that the request was not counted, not
  // merely that the line was held back.
  set_log_level(1, true);
  EXPECT_EQ(quiet_for(30'000), "");
  const library::Index empty;
  // The actions read the published library, so an empty one is put in place for the rest of the
  // test.
  contenttest::PublishedLibrary published(empty);
  // The unknown id raises a fault, yet the request appears as the one Browse in the line below.
  EXPECT_THROW(content_directory_action("Browse", {{"ObjectID", "nope"}, {"BrowseFlag", "BrowseMetadata"}},
                                        {"http://x", "10.0.0.3"}),
               SoapFault);
  content_directory_action("Search", {{"ContainerID", "0"}, {"SearchCriteria", "*"}}, {"http://x", "10.0.0.3"});
  EXPECT_NE(quiet_for(30'000).find("browsing from 10.0.0.3: 2 requests (1 Browse, 1 Search) "), std::string::npos);
}

}  // namespace
