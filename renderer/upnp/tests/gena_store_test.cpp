// The subscription file: its path, the lines written at a stop, what a start keeps of
// them, and a restart in between (SEQ goes on, a stored SID can be renewed).
#include <gtest/gtest.h>

#include "renderer/host/engine_client.h"
#include "renderer/host/run.h"
#include "platform/tests/test_support.h"
#include "renderer/upnp/tests/gena_test_support.h"

namespace {

using namespace genatest;

// Expiry times in the stored lines are read against this value: 1700000100 lies 100 s ahead and is
// kept, while 1700000000 equals now and already counts as expired.
constexpr int64_t kNow = 1'700'000'000;
int64_t fixed_now() { return kNow; }

// Gives each test a folder with a random name, so runs side by side do not share a file. The ini
// file itself is not created here; its path alone decides where the subscription file goes.
class GenaStore : public GenaTest {
 protected:
  void SetUp() override {
    GenaTest::SetUp();
    folder_ = ::testing::TempDir() + "gena_store_" + std::to_string(platform::system_random_u32());
    ASSERT_TRUE(platform::create_folders(folder_));
    config_.iniPath = folder_ + "/Halvex.ini";
    // Spelled out instead of asking subscriptions_file_path(), so a change of the name in the code
    // makes these tests fail rather than follow along.
    file_ = folder_ + "/Halvex.subscriptions";
  }
  void TearDown() override {
    platform::delete_file(file_);
    GenaTest::TearDown();
  }
  // A failed ASSERT in a helper ends the helper, not the test that called it; the failure is still
  // recorded.
  void write(const std::string& text) {
    ASSERT_TRUE(platform::write_file_replace(file_, text, platform::ReplaceMode::kReplaceOnly));
  }
  // The placeholder tells a missing file from an empty one, which matters where a save is expected
  // to leave an empty file behind.
  std::string file_text() { return platform::read_file(file_).value_or("<missing>"); }

  std::string folder_, file_;
  Config config_;
};

// Both kinds of separator keep their folder. An empty iniPath still yields the full name, so the
// name cannot come from swapping the extension alone.
TEST(GenaStorePath, NextToTheIniFile) {
  const struct {
    const char* ini;
    const char* file;
  } cases[] = {
      {"/data/Halvex/Halvex.ini", "/data/Halvex/Halvex.subscriptions"},
      {"C:\\ProgramData\\Halvex\\Halvex.ini", "C:\\ProgramData\\Halvex\\Halvex.subscriptions"},
      {"Halvex.ini", "Halvex.subscriptions"},
      {"", "Halvex.subscriptions"},
  };
  for (const auto& c : cases) {
    Config config;
    config.iniPath = c.ini;
    EXPECT_EQ(subscriptions_file_path(config), c.file) << c.ini;
  }
}

// Pins the line format: SID, callback, service, eventing flag as 1 or 0, expiry, SEQ and user
// agent, split by tabs and ended by CRLF. Files already on disk are read in this layout, so a new
// field or order breaks a restart.
TEST(GenaStoreText, LinesOfUnexpiredSubscriptions) {
  SubscriptionTable table;
  Subscription a;
  a.callback_url = "http://10.0.0.5:5000/a";
  a.service = "AVTransport";
  a.standard_eventing = true;
  a.expiry = kNow + 1;
  // The largest uint32_t; printed through a signed 32-bit type it would come out as -1.
  a.seq = 4294967295u;
  // Tab, CR and LF each become one blank, so "\r\n" leaves two before the x. Otherwise an agent
  // text could add a column or a line to the file.
  a.user_agent = "Kazoo\t1.0\r\nx";
  a.pending = {"queued bodies are not kept"};
  table["uuid:a"] = a;
  Subscription b = a;
  b.standard_eventing = false;
  // Empty fields still get their tabs, so the later columns keep their positions.
  b.service = "";
  b.user_agent = "";
  b.seq = 0;
  table["uuid:b"] = b;
  Subscription expired = a;
  expired.expiry = kNow;  // not after now
  table["uuid:c"] = expired;
  EXPECT_EQ(subscription_file_text(table, kNow),
            "uuid:a\thttp://10.0.0.5:5000/a\tAVTransport\t1\t1700000001\t4294967295\t"
            "Kazoo 1.0  x\r\n"
            "uuid:b\thttp://10.0.0.5:5000/a\t\t0\t1700000001\t0\t\r\n");
  EXPECT_EQ(subscription_file_text({}, kNow), "");
}

// A save killed half-way leaves Halvex.subscriptions.tmp.<pid>.<n>; the load at start
// removes those of processes that no longer run.
TEST_F(GenaStore, LoadRemovesTheLeftoversOfKilledSaves) {
  const std::string dead = file_ + ".tmp." + std::to_string(testsupport::ended_pid()) + ".2";
  const std::string live = file_ + ".tmp.1.0";  // init runs
  ASSERT_TRUE(platform::write_new_file(dead, "x"));
  ASSERT_TRUE(platform::write_new_file(live, "x"));
  // There is no subscription file in this test, so the clean-up may not depend on finding one.
  load_subscriptions(config_);
  EXPECT_FALSE(platform::path_exists(dead));
  EXPECT_TRUE(platform::path_exists(live));
  // TearDown deletes just the subscription file, so the leftover that survives is removed here.
  platform::delete_file(live);
}

TEST_F(GenaStore, LoadKeepsTheUsableLines) {
  // Must come before the load, which compares the stored expiry times with this clock.
  set_gena_clock_for_tests(fixed_now);
  // Dropped are uuid:old (expiry equal to now), uuid:short (five fields), the line without a SID
  // and the one without a callback. The rest shows what is tolerated: a bare LF, blanks and a plus
  // before a number and text after it, and a tab in the agent, which as last field takes the rest
  // of the line. A flag other than 1, such as "true" or nothing, reads as false.
  write("uuid:1\thttp://10.0.0.5:5000/a\tAVTransport\t1\t1700000100\t7\t\r\n"
        "uuid:2\thttp://10.0.0.5:5000/b\tRenderingControl\t0\t +1700000100x\t8\tMCon\tnect\n"
        "uuid:3\thttp://10.0.0.5:6000/c\tConnectionManager\ttrue\t1700000100\t9\tLater\r\n"
        "uuid:old\thttp://10.0.0.5:5000/d\tAVTransport\t1\t1700000000\t1\tExpired\r\n"
        "uuid:short\thttp://10.0.0.5:5000/e\tAVTransport\t1\t1700000100\r\n"
        "\thttp://10.0.0.5:5000/f\tAVTransport\t1\t1700000100\t1\tNo SID\r\n"
        "uuid:nocb\t\tAVTransport\t1\t1700000100\t1\tNo callback\r\n"
        "uuid:4\thttps://10.0.0.9/x\tPlaylist\t\t1700000100\t4294967295\t\r\n"
        "uuid:1\thttp://10.0.0.5:5000/a\tAVTransport\t1\t1700000200\t70\tAgain\r\n"
        "\r\n");
  LogCapture log;
  load_subscriptions(config_);
  // Five lines are usable, but uuid:1 comes twice and fills one entry.
  EXPECT_EQ(subscription_count(), 4u);
  const struct {
    const char* sid;
    const char* service;
    bool standard;
    int64_t expiry;
    uint32_t seq;
    const char* agent;
  } want[] = {
      {"uuid:1", "AVTransport", true, 1700000200, 70, "Again"},  // the later line wins
      {"uuid:2", "RenderingControl", false, 1700000100, 8, "MCon\tnect"},
      {"uuid:3", "ConnectionManager", false, 1700000100, 9, "Later"},
      {"uuid:4", "Playlist", false, 1700000100, 4294967295u, ""},
  };
  for (const auto& w : want) {
    const std::optional<Subscription> sub = find_subscription(w.sid);
    ASSERT_TRUE(sub) << w.sid;
    EXPECT_EQ(sub->service, w.service) << w.sid;
    EXPECT_EQ(sub->standard_eventing, w.standard) << w.sid;
    EXPECT_EQ(sub->expiry, w.expiry) << w.sid;
    EXPECT_EQ(sub->seq, w.seq) << w.sid;
    EXPECT_EQ(sub->user_agent, w.agent) << w.sid;
    // Delivery state is not in the file, so a restored entry starts with none of it.
    EXPECT_EQ(sub->failures, 0u);
    EXPECT_FALSE(sub->sending);
    EXPECT_TRUE(sub->pending.empty());
    EXPECT_TRUE(sub->last_body.empty());
  }
  // A repeated SID counts each time; the first host's first user agent is empty, so the
  // next one names it. A URL that is not plain HTTP has the empty host.
  EXPECT_EQ(log.count("[INFO] [gena] 5 subscription(s) kept from before the restart:  \"\" (1), "
                      "10.0.0.5 \"MCon\tnect\" (4)\n"),
            1u)
      << log.text();
}

TEST_F(GenaStore, MissingFileRestoresNothingQuietly) {
  LogCapture log;
  load_subscriptions(config_);
  EXPECT_EQ(subscription_count(), 0u);
  EXPECT_EQ(log.text(), "");
}

TEST_F(GenaStore, SaveWritesTheLiveOnesAndTruncatesWhenNoneAreLeft) {
  load_subscriptions(config_);  // remembers the path
  {
    // std::mutex is not recursive, so the block ends before the calls below that may lock it
    // themselves.
    std::lock_guard<std::mutex> lock(subscription_mutex());
    Subscription& sub = subscription_table()["uuid:live"];
    sub.callback_url = "http://127.0.0.1:9/cb";
    sub.service = "RenderingControl";
    sub.standard_eventing = true;
    sub.expiry = gena_now() + 100;
    sub.seq = 12;
    sub.user_agent = "UA";
    Subscription& old = subscription_table()["uuid:old"];
    old = sub;
    old.expiry = gena_now() - 1;
  }
  save_subscriptions();
  EXPECT_EQ(file_text(), "uuid:live\thttp://127.0.0.1:9/cb\tRenderingControl\t1\t" +
                             std::to_string(find_subscription("uuid:live")->expiry) +
                             "\t12\tUA\r\n");
  // Past the expiry of +100 s, so both entries are expired. It is static because the lambda has no
  // captures and could not read a local.
  static int64_t later = gena_now() + 1000;
  set_gena_clock_for_tests([] { return later; });
  save_subscriptions();
  // The old lines are gone but the file still exists; a deleted one would read as "<missing>".
  EXPECT_EQ(file_text(), "");
}

TEST_F(GenaStore, RestartContinuesSeqAndAcceptsRenewal) {
  FakeControlPoint cp;
  load_subscriptions(config_);
  // The first listener lives just inside this lambda. The events below are delivered without it,
  // as they go out to the callback URL.
  const std::string sid = [&] {
    GenaServer gena;
    return sid_of(exchange(kHostA, gena.port(), subscribe_text("RenderingControl", cp.url("/rc"),
                                                               "USER-AGENT: Linn Kazoo\r\n")));
  }();
  ASSERT_FALSE(sid.empty());
  ASSERT_EQ(cp.wait_for(1).size(), 1u);
  // The initial event had SEQ 0, these two take 1 and 2, so the file must hold 3.
  for (int v = 1; v <= 2; ++v) {
    engine_set_volume(v);
    notify_subscribers(Config(), 1);
  }
  ASSERT_EQ(cp.wait_for(3).size(), 3u);
  // No delivery may be under way at the save, or the stored SEQ could be out of step with what was
  // sent.
  EXPECT_EQ(wait_notify_idle(20000), 0u);
  save_subscriptions();

  // With the table emptied, whatever the load brings back comes from the file.
  clear_subscriptions();  // the process ends; a new one starts
  LogCapture log;
  load_subscriptions(config_);
  EXPECT_EQ(log.count("[INFO] [gena] 1 subscription(s) kept from before the restart: "
                      "127.0.0.1 \"Linn Kazoo\" (1)\n"),
            1u);
  GenaServer gena;
  engine_set_volume(3);
  notify_subscribers(Config(), 1);
  const std::vector<Received> got = cp.wait_for(4);
  ASSERT_EQ(got.size(), 4u);  // restored subscriptions get no initial event
  EXPECT_EQ(header(got[3], "sid"), sid);
  EXPECT_EQ(header(got[3], "seq"), "3");
  EXPECT_EQ(exchange(kHostA, gena.port(),
                     "SUBSCRIBE /renderer/RenderingControl HTTP/1.1\r\nSID: " + sid + "\r\n\r\n"),
            "HTTP/1.1 200 OK\r\nSID: " + sid +
                "\r\nTIMEOUT: Second-1800\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
}

// The service stop's order: a last notification to every subscriber, then the save.
TEST_F(GenaStore, StopSequenceNotifiesThenSaves) {
  FakeControlPoint cp;
  load_subscriptions(config_);
  GenaHeaders h = {{"callback", "<" + cp.url("/rc") + ">"}};
  // Without a listener the peer is passed by hand; it has to match the callback's host. If the
  // request were refused, at() would throw and fail the test.
  const std::string sid =
      handle_subscribe(Config(), "RenderingControl", h, "127.0.0.1").headers.at("SID");
  ASSERT_EQ(cp.wait_for(1).size(), 1u);
  EXPECT_EQ(wait_notify_idle(20000), 0u);
  EXPECT_EQ(final_gena_notify(3000), 0u);
  // No wait is needed: final_gena_notify() has returned 0 and the last event has already arrived.
  const std::vector<Received> got = cp.received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(header(got[1], "seq"), "1");
  save_subscriptions();
  // The extra character is the tab, so the whole first field is compared.
  EXPECT_EQ(file_text().substr(0, sid.size() + 1), sid + "\t");
  // SEQ 0 and 1 have been sent, so 2 is stored. The request named no user agent, which leaves
  // nothing between the last tab and the line end.
  EXPECT_NE(file_text().find("\t2\t\r\n"), std::string::npos) << file_text();  // the next SEQ
}

}  // namespace
