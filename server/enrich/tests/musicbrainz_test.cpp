// The job queue (order, state, a worker that cannot start), the MusicBrainz gate against
// the fake service on a hand-advanced clock (spacing, 503 back-off, open streams), and
// the small text helpers of the queries.
#include "server/content/stream_count.h"
#include "server/enrich/musicbrainz.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <optional>

#include "platform/tests/test_support.h"
#include "server/enrich/tests/enrich_fixtures.h"
#include "server/enrich/tests/fake_musicbrainz.h"

namespace enrich {
namespace {

using enrich_testing::wait_until_idle;

// Exercises the job queue, the request gate and the helpers that build lookup addresses and order
// media. The gate tests talk to a local server on a clock that moves only when the gate sleeps or
// the test advances it, so minutes pass at once and waits can be checked to the millisecond.
// Queue, gate and the count of open streams are shared by the whole process, so each test has to
// leave them at rest: the queue idle, the gate reset, every started stream ended.
TEST(BackgroundJobs, RunInQueueingOrderOneAtATime) {
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  std::vector<int> order;
  std::promise<void> started;
  ASSERT_TRUE(enqueue_background_job([&] {
    // The first job reports that it runs and then blocks until released, so the next three have to
    // pile up behind it.
    started.set_value();
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return release; });
    order.push_back(0);
  }));
  // Without this wait the first job might not have been taken off the queue yet, and the count
  // below could be 4 instead of 3.
  started.get_future().wait();
  for (int i = 1; i <= 3; ++i) {
    // The number is captured by value, since the loop variable is gone when the job runs; the rest
    // is captured by reference, so the queue must be idle before the test returns.
    ASSERT_TRUE(enqueue_background_job([&, i] {
      std::lock_guard<std::mutex> lock(m);
      order.push_back(i);
    }));
  }
  size_t waiting = 0;
  bool running = false;
  background_queue_state(&waiting, &running);
  EXPECT_TRUE(running);
  EXPECT_EQ(waiting, 3u);  // the job being run is no longer waiting
  {
    std::lock_guard<std::mutex> lock(m);
    release = true;
  }
  cv.notify_all();
  wait_until_idle();
  background_queue_state(&waiting, &running);
  EXPECT_FALSE(running);
  EXPECT_EQ(waiting, 0u);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
}

TEST(BackgroundJobs, AWorkerThatCannotStartLeavesTheQueueReadyForTheNextJob) {
  fail_next_worker_start_for_tests();
  bool ran_failed = false;
  EXPECT_FALSE(enqueue_background_job([&] { ran_failed = true; }));
  // Both start with the opposite of the expected value, so the checks pass only if the call really
  // writes them.
  size_t waiting = 1;
  bool running = true;
  background_queue_state(&waiting, &running);
  EXPECT_FALSE(running);
  EXPECT_EQ(waiting, 0u);
  std::promise<void> done;
  EXPECT_TRUE(enqueue_background_job([&] { done.set_value(); }));
  EXPECT_EQ(done.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  wait_until_idle();
  // Checked after the queue has gone idle, so that a refused job left in the queue would have been
  // run by the second job's worker and be noticed.
  EXPECT_FALSE(ran_failed);
}

class Gate : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_musicbrainz_gate_for_tests();
    set_gate_clock_for_tests(clock_.gate());
    // The trailing slash has to be dropped by the setter: url() appends paths that begin with a
    // slash, and the fake service answers 404 to "//ws/2/ok".
    ASSERT_TRUE(set_musicbrainz_base(fake_.base_url() + "/"));
    fake_.answer("/ws/2/ok", 200, mbtest::metadata(""));
    fake_.answer("/ws/2/error", 500, "<error/>");
    fake_.answer("/ws/2/busy", 503, "<error/>");
  }
  void TearDown() override { reset_musicbrainz_gate_for_tests(); }
  std::string url(const std::string& path) const { return musicbrainz_base() + path; }

  mbtest::FakeClock clock_;
  // Declared after the clock because its handler reads the clock; it is thus destroyed first,
  // which stops the server thread while the clock still exists.
  mbtest::FakeMusicBrainz fake_{[this] { return clock_.now(); }};
};

TEST_F(Gate, RequestStartsAreTwoSecondsApartAlsoAfterAnError) {
  EXPECT_EQ(musicbrainz_get(url("/ws/2/error")).status, 500);  // passed on unchanged
  clock_.advance_ms(500);                                      // time spent elsewhere counts
  const WebReply ok = musicbrainz_get(url("/ws/2/ok"));
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(musicbrainz_get(url("/ws/2/ok")).status, 200);
  const std::vector<mbtest::Seen> seen = fake_.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_GE(seen[1].atNs - seen[0].atNs, 2'000'000'000);
  EXPECT_GE(seen[2].atNs - seen[1].atNs, 2'000'000'000);
  // The first request waits for nothing. The second comes 500 ms later and sleeps the remaining
  // 1500; the third follows at once and sleeps the full 2000, since answering takes no time on
  // this clock.
  EXPECT_EQ(clock_.sleptMs.load(), 1500 + 2000);
  EXPECT_EQ(seen[0].accept, "application/xml");
  EXPECT_EQ(seen[0].userAgent, server_user_agent());
}

TEST_F(Gate, A503StopsEveryRequestForTenMinutes) {
  const WebReply busy = musicbrainz_get(url("/ws/2/busy"));
  // Unlike the 500 above, a 503 is not passed on: the caller gets status 0 and a text.
  EXPECT_EQ(busy.status, 0);
  EXPECT_EQ(busy.error, "MusicBrainz asked to slow down (503) - no requests for 10 minutes");
  const int64_t slept = clock_.sleptMs.load();
  // Ten minutes are 600,000 ms, so this stops 1 ms short of the end; the single millisecond added
  // further down opens the gate again.
  clock_.advance_ms(599'999);
  const WebReply held = musicbrainz_get(url("/ws/2/ok"));
  EXPECT_EQ(held.status, 0);
  EXPECT_EQ(held.error, "MusicBrainz asked to slow down (503) - try again in a few minutes");
  EXPECT_EQ(clock_.sleptMs.load(), slept);  // nothing waited for
  // The held request was refused by the gate itself and never reached the service.
  EXPECT_EQ(fake_.requests().size(), 1u);
  clock_.advance_ms(1);
  EXPECT_EQ(musicbrainz_get(url("/ws/2/ok")).status, 200);
  EXPECT_EQ(fake_.requests().size(), 2u);
}

TEST_F(Gate, NoRequestWhileAStreamIsOpen) {
  ::note_stream_end();  // at 0 it stays 0 ...
  ::note_stream_start();  // ... so this makes it 1
  ::note_stream_start();
  // On a thread of its own, because the call does not return while a stream is open.
  auto got = std::async(std::launch::async, [this] { return musicbrainz_get(url("/ws/2/ok")); });
  // These 200 ms are real time, not the hand-advanced clock.
  EXPECT_EQ(got.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  ::note_stream_end();
  // The count went from 2 to 1, and one open stream is still enough to hold the request.
  EXPECT_EQ(got.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  EXPECT_TRUE(fake_.requests().empty());
  ::note_stream_end();
  ASSERT_EQ(got.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(got.get().status, 200);
  EXPECT_EQ(fake_.requests().size(), 1u);
}

// The address comes from the environment only (the ini file has no key for it).
TEST(MusicBrainzBase, TheEnvironmentPointsTheLookupsAtATestService) {
  const struct { std::optional<std::string> site; bool ok; const char* base; } cases[] = {
      {std::nullopt, true, "https://musicbrainz.org"},
      {"", true, "https://musicbrainz.org"},
      {"http://127.0.0.1:18089/", true, "http://127.0.0.1:18089"},
      {"ftp://127.0.0.1", false, "https://musicbrainz.org"},
  };
  for (const auto& c : cases) {
    // Without a reset for each case the address taken by the third one would still be set in the
    // fourth, where the refused ftp address must leave the default in place.
    reset_musicbrainz_gate_for_tests();
    testsupport::EnvScope env("ORVEL_MUSICBRAINZ_SITE", c.site);
    EXPECT_EQ(use_musicbrainz_site_from_environment(), c.ok) << c.site.value_or("unset");
    EXPECT_EQ(musicbrainz_base(), c.base) << c.site.value_or("unset");
  }
  reset_musicbrainz_gate_for_tests();
}

TEST(MusicBrainzBase, OnlyHttpAddressesAreTaken) {
  reset_musicbrainz_gate_for_tests();
  EXPECT_EQ(musicbrainz_base(), "https://musicbrainz.org");
  EXPECT_FALSE(set_musicbrainz_base("ftp://musicbrainz.org"));
  EXPECT_FALSE(set_musicbrainz_base("musicbrainz.org"));
  EXPECT_EQ(musicbrainz_base(), "https://musicbrainz.org");
  // The plus signs of the TOC go into the query as they are, whereas the search text below is
  // percent-encoded: ":" becomes %3A, the quote %22 and "/" %2F.
  EXPECT_EQ(toc_lookup_url("1+1+300+150"),
            "https://musicbrainz.org/ws/2/discid/-?toc=1+1+300+150&cdstubs=no&inc=recordings+artist-credits+labels+"
            "release-groups");
  EXPECT_EQ(release_search_url("release:\"A/B\""),
            "https://musicbrainz.org/ws/2/release/?query=release%3A%22A%2FB%22&limit=10");
  EXPECT_EQ(release_fetch_url("89ad4ac3-39f7-470e-963a-56509c546377"),
            "https://musicbrainz.org/ws/2/release/89ad4ac3-39f7-470e-963a-56509c546377?inc=recordings+artist-credits+"
            "labels+release-groups+recording-level-rels+work-rels+work-level-rels+artist-rels");
}

TEST(Mbid, Form) {
  // Hex digits of either case pass. Refused are a last group one digit short or long, an "x" in
  // place of a hyphen, a "g", and path or query characters; the last id has the right length of 36
  // and fails only for its slash.
  const struct { const char* id; bool ok; } cases[] = {
      {"89ad4ac3-39f7-470e-963a-56509c546377", true}, {"89AD4AC3-39F7-470E-963A-56509C546377", true},
      {"", false}, {"89ad4ac3-39f7-470e-963a-56509c54637", false}, {"89ad4ac3-39f7-470e-963a-56509c5463777", false},
      {"89ad4ac3x39f7-470e-963a-56509c546377", false}, {"89ad4ac3-39f7-470e-963a-56509c54637g", false},
      {"../../x?inc=a&b-470e-963a-56509c54637", false}, {"89ad4ac3-39f7-470e-963a-56509c5463/7", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_mbid(c.id), c.ok) << c.id;
    // A malformed id gives an empty address, so its text never becomes part of a request path.
    EXPECT_EQ(release_fetch_url(c.id).empty(), !c.ok) << c.id;
  }
}

TEST(QuoteSearchTerm, Table) {
  EXPECT_EQ(quote_search_term(""), "\"\"");
  // The backslash is doubled; left single, it would escape the closing quote and the term would
  // not end.
  EXPECT_EQ(quote_search_term("a\\"), "\"a\\\\\"");
  EXPECT_EQ(quote_search_term("say \"hi\""), "\"say \\\"hi\\\"\"");
  // Inside the quotes AND is a plain word and no operator, and UTF-8 bytes are kept as they are.
  EXPECT_EQ(quote_search_term("Caf\xC3\xA9 AND x"), "\"Caf\xC3\xA9 AND x\"");
}

TEST(PositionLess, NumbersNotText) {
  const std::unique_ptr<XmlNode> root =
      parse_xml("<l><m><position>10</position></m><m><position> 9</position></m><m/><m><position>1</position></m>"
                "<m><position>-2x</position></m></l>");
  const std::vector<const XmlNode*> m = root->children("m");
  // As text "10" would sort before "9"; the space in front of the 9 is skipped when the number is
  // read.
  EXPECT_TRUE(position_less(*m[1], *m[0]));   // 9 before 10
  EXPECT_FALSE(position_less(*m[0], *m[1]));
  EXPECT_TRUE(position_less(*m[2], *m[3]));   // none (0) before 1
  // "-2x" counts as -2: reading stops at the first character that is not part of the number.
  EXPECT_TRUE(position_less(*m[4], *m[2]));   // -2 before 0
  // An element is not less than itself, which sorting with this comparison requires.
  EXPECT_FALSE(position_less(*m[2], *m[2]));
}

}  // namespace
}  // namespace enrich
