// Engine requests against the fake engine: the no-answer values, the bounded answer wait,
// answers that arrive late, the remembered volume and mute, the track slots, and the
// status and address caches with the position advanced on a hand-driven clock.
#include "renderer/host/engine_client.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/stdio.h"
#include "platform/system.h"
#include "platform/tests/test_support.h"
#include "common/config/config.h"
#include "renderer/host/local_file.h"

namespace {

// Never set back between tests, so a test moves time by adding to it instead of storing a value.
// It is atomic because the host reads it through fake_clock, possibly from its own threads.
std::atomic<uint64_t> fake_now{5000000};
uint64_t fake_clock() { return fake_now.load(); }

// Polls every 5 ms for about 20 s (4000 rounds). The last check after the loop still counts a
// condition that came true during the final sleep.
template <typename Pred>
bool eventually(Pred pred) {
  for (int i = 0; i < 4000; ++i) {
    if (pred()) return true;
    platform::sleep_ms(5);
  }
  return pred();
}

// SetUp prepares the folder, the log and the options but launches nothing; a test that needs an
// engine calls start(). Tests without that call therefore see just the state remembered on the
// renderer's side. Table tests call SetUp() again for each case to get empty request records and a
// reset host.
class EngineClient : public ::testing::Test {
 protected:
  void SetUp() override {
    // Numbers the folders across all tests and repeated SetUp() calls in this process, so
    // requests() and count_of() never pick up lines from an earlier case.
    static int counter = 0;
    dir_ = testsupport::fresh_temp_path("engine_client_" +
                                        std::to_string(platform::current_process_id()) + "_" +
                                        std::to_string(counter++));
    ASSERT_TRUE(platform::create_folders(dir_));
    // The log goes to stderr, so sending stderr to a file is what lets log() read it back.
    ASSERT_TRUE(platform::reopen_stream_append(stderr, dir_ + "/log"));
    set_logging(true);
    engine_host_reset();
    setenv("ORVEL_TEST_WAIT_SCALE", "0.2", 1);  // 1 s answer wait (room for a loaded machine), short back-off
    options_.program = std::string(ORVEL_BINARY_DIR) + "/renderer/fake_engine";
    options_.clockMs = fake_clock;
  }
  void TearDown() override {
    // Stopped before the folder is removed, since the fake engine keeps its request and count
    // files there.
    engine_host_stop();
    engine_host_set_options(EngineHostOptions{});
    unsetenv("ORVEL_TEST_WAIT_SCALE");
    // Lets go of the log file before its folder is deleted; Windows refuses to delete a file that
    // is held open.
    platform::reopen_stream_append(stderr, "NUL");
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  // The script holds one entry per launch and the last entry repeats, so "ok,die" gives one
  // healthy engine and then engines that die while starting. Returns whether the host came up with
  // a ready engine.
  bool start(std::vector<std::string> extra = {}, const std::string& script = "ok") {
    // Assigned afresh rather than appended to, so the extra options of an earlier case in the same
    // test do not carry over.
    options_.args = {"--engine", "--log-file=" + dir_ + "/requests",
                     "--count-file=" + dir_ + "/count", "--script=" + script};
    for (std::string& e : extra) options_.args.push_back(std::move(e));
    engine_host_set_options(options_);
    Config config;
    config.iniPath = dir_ + "/Halvex.ini";
    return engine_host_init(config, nullptr, nullptr);
  }
  // The requests the fake saw, as "op detail", over all launches.
  std::vector<std::string> requests() const {
    std::vector<std::string> out;
    const std::string text = platform::read_file(dir_ + "/requests").value_or("");
    size_t start = 0;
    // Takes complete lines only; a last line without its newline, still being written, is left
    // out.
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
      const std::string line = text.substr(start, nl - start);
      // Drops the launch prefix up to the first space: "L0 8 42" becomes "8 42".
      out.push_back(line.substr(line.find(' ') + 1));
    }
    return out;
  }
  // The space after the number is part of the match, so "1" does not count "10 " or "14 ".
  // Requests without a detail still carry that space.
  size_t count_of(const std::string& op) const {
    size_t n = 0;
    for (const std::string& r : requests()) n += r.rfind(op + " ", 0) == 0;
    return n;
  }
  std::string log() const { return platform::read_file(dir_ + "/log").value_or(""); }

  std::string dir_;
  EngineHostOptions options_;
};

TEST(EngineTrackPayload, SendsTheLocalAddressWhenThereIsOne) {
  struct Case {
    EngineTrack track;
    std::string address;
  } cases[] = {
      {{"http://h/a.flac", "audio/flac", 1234, ""}, "http://h/a.flac"},
      {{"http://h/media/0123456789abcdef.flac", "audio/flac", 1234, "file:///m/a.flac"},
       "file:///m/a.flac"},
      {{"", "", 0, ""}, ""},
  };
  // Encodes and decodes without any engine. A filled local address replaces the track's own
  // address in the payload, while type and length pass through unchanged.
  for (const Case& c : cases) {
    const TrackRequest t = decode_track_request(engine_track_payload(c.track));
    EXPECT_EQ(t.address, c.address);
    EXPECT_EQ(t.contentType, c.track.contentType);
    EXPECT_EQ(t.durationMs, c.track.durationMs);
  }
}

TEST_F(EngineClient, WithoutAnEngineEveryRequestGivesItsNoAnswerValueAtOnce) {
  struct Case {
    const char* name;
    std::function<int32_t()> call;
    int32_t expected;
  } cases[] = {
      {"play", engine_play, -1},
      {"pause", engine_pause, -1},
      {"stop", engine_stop, 0},
      {"advance", engine_advance_to_next, 0},
      {"seek", [] { return engine_seek(1000); }, -2},
      {"skip", engine_skip_to_next, 0},
      {"eq", [] { return engine_set_eq(true); }, -2},
      {"status",
       [] {
         EngineStatus s;
         return engine_query_status(&s) ? 1 : 0;
       },
       0},
      {"dac", [] { return engine_dac_present() ? 1 : 0; }, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(c.call(), c.expected) << c.name;
  // The renderer's side still takes the changes, for the replay into the next engine.
  engine_set_volume(55);
  // Any value other than 0 means muted: 3 is remembered as 1 and read back so below.
  engine_set_mute(3);
  engine_play_now("http://h/a.flac", "audio/flac", 10);
  engine_set_next("http://h/b.flac", "", 0);
  EngineStatus s;
  engine_status(&s);
  // An engine that was never started reads as state 0 without the failed mark;
  // DownRecordAfterAnUnexpectedEnd shows the other case.
  EXPECT_EQ(s.state, 0u);
  EXPECT_EQ(s.failed, 0u);
  EXPECT_EQ(s.volume, 55u);
  EXPECT_EQ(s.mute, 1u);
  EXPECT_EQ(s.nextQueued, 1u);
  char uri[64];
  engine_current_uri(uri, sizeof uri);
  EXPECT_STREQ(uri, "http://h/a.flac");
}

// The limit of 0 to 100 applies to the remembered value, while the request carries the caller's
// number as an unsigned 32-bit value: -5 is sent as 4294967296 - 5 = 4294967291.
TEST_F(EngineClient, VolumeIsRememberedWithinRangeAndSentAsGiven) {
  struct Case {
    int volume;
    uint32_t remembered;
    std::string sent;
  } cases[] = {{150, 100, "8 150"}, {-5, 0, "8 4294967291"}, {42, 42, "8 42"}};
  ASSERT_TRUE(start());
  for (const Case& c : cases) {
    engine_set_volume(c.volume);
    EXPECT_EQ(requests().back(), c.sent);
  }
  // With the engine gone, engine_status reports the remembered volume instead of the engine's own
  // status, which is what the second loop checks.
  engine_host_stop();
  for (const Case& c : cases) {
    engine_set_volume(c.volume);
    EngineStatus s;
    engine_status(&s);
    EXPECT_EQ(s.volume, c.remembered) << c.volume;
  }
}

TEST_F(EngineClient, AdvanceMovesTheSlotsOnlyWhenTheEngineAdvanced) {
  struct Case {
    int32_t answer;
    bool moved;
  } cases[] = {{1, true}, {0, false}, {-1, false}};
  for (const Case& c : cases) {
    SetUp();
    // Sets the fake's result for request 6, the advance. The caller gets 1, 0 or -1 back
    // unchanged, but the slots shift for 1 alone.
    ASSERT_TRUE(start({"--answer=6:" + std::to_string(c.answer)}));
    engine_play_now("http://h/a.flac", "", 0);
    engine_set_next("http://h/b.flac", "", 0);
    EXPECT_EQ(engine_advance_to_next(), c.answer);
    EngineTrack current, next;
    engine_track_slots(&current, &next);
    EXPECT_EQ(current.uri, c.moved ? "http://h/b.flac" : "http://h/a.flac") << c.answer;
    EXPECT_EQ(next.uri, c.moved ? "" : "http://h/b.flac") << c.answer;
    engine_host_stop();
  }
}

TEST_F(EngineClient, PlayNowEmptiesTheNextSlot) {
  // Filled first, so that the empty slot below can only be the work of engine_play_now. No engine
  // runs here; the slots are kept by the client.
  engine_set_next("http://h/b.flac", "", 0);
  engine_play_now("http://h/a.flac", "audio/flac", 0);
  EngineTrack current, next;
  engine_track_slots(&current, &next);
  EXPECT_EQ(current.uri, "http://h/a.flac");
  EXPECT_TRUE(next.uri.empty());
}

TEST_F(EngineClient, AnswersCarryTheEnginesResults) {
  ASSERT_TRUE(start({"--answer=3:-1", "--answer=7:-3", "--answer=14:1", "--answer=15:1"}));
  EXPECT_EQ(engine_play(), -1);
  // The high bit must reach the engine together with the position: 0x40000000 | 5000 is sent as
  // the single number 1073746824.
  EXPECT_EQ(engine_seek(0x40000000u | 5000), -3);
  EXPECT_EQ(requests().back(), "7 " + std::to_string(0x40000000u | 5000));
  EXPECT_EQ(engine_skip_to_next(), 1);
  EXPECT_EQ(engine_set_eq(true), 1);
  EXPECT_EQ(requests().back(), "15 1");
  EXPECT_EQ(engine_simple_request(13, 99), -1);  // unknown requests are refused
}

TEST_F(EngineClient, StatusIsCachedAndThePositionFollowsTheClockWhilePlaying) {
  struct Case {
    std::string status;  // state, position, duration, DAC
    uint32_t later_position;
  } cases[] = {
      {"2,10000,12000,1", 12000},  // never past the end
      {"2,10000,0,1", 15000},      // unknown length: no limit
      {"3,10000,12000,1", 10000},  // paused: the position stands
  };
  for (const Case& c : cases) {
    SetUp();
    ASSERT_TRUE(start({"--status=" + c.status}));
    EngineStatus s;
    engine_status(&s);
    EXPECT_EQ(s.positionMs, 10000u);
    // Ages the cached status by 5 s without a real wait. While playing, 10000 + 5000 = 15000 is
    // cut to the duration of 12000, unless the duration is 0.
    fake_now += 5000;
    engine_status(&s);
    EXPECT_EQ(s.positionMs, c.later_position) << c.status;
    EXPECT_EQ(count_of("10"), 1u);  // the second poll came from the cache
    engine_stop();                  // any answered request may change the state
    engine_status(&s);
    EXPECT_EQ(count_of("10"), 2u);
    engine_host_stop();
  }
}

TEST_F(EngineClient, DownRecordAfterAnUnexpectedEnd) {
  // The first engine dies on request 14 and every later one dies during its start.
  ASSERT_TRUE(start({"--die-on=14"}, "ok,die"));
  engine_set_volume(35);
  engine_set_mute(1);
  engine_set_next("http://h/b.flac", "", 0);
  // This is request 14, which kills the first engine; its replacements then die during their
  // start, so no healthy engine returns.
  engine_skip_to_next();
  // The end is noticed in the background, so the status may be read only after the report says the
  // engine is down.
  ASSERT_TRUE(eventually([] { return !engine_start_report().running; }));
  EngineStatus s;
  engine_status(&s);
  EXPECT_EQ(s.state, 0u);
  EXPECT_EQ(s.failed, 1u);
  EXPECT_EQ(s.volume, 35u);
  EXPECT_EQ(s.mute, 1u);
  EXPECT_EQ(s.nextQueued, 1u);
}

TEST_F(EngineClient, DacPresentReadsTheStatus) {
  struct Case {
    std::string status;
    bool present;
  } cases[] = {{"0,0,0,1", true}, {"0,0,0,0", false}, {"0,0,0,256", false}};
  for (const Case& c : cases) {
    SetUp();
    ASSERT_TRUE(start({"--status=" + c.status}));
    EXPECT_EQ(engine_dac_present(), c.present) << c.status;
    engine_host_stop();
  }
}

TEST_F(EngineClient, CurrentAddressIsCutToTheBufferAndCached) {
  ASSERT_TRUE(start());
  engine_play_now("http://host/track.flac", "", 0);
  struct Case {
    size_t capacity;
    // The capacity includes the terminating zero: 5 leaves room for "http", and 1 for an empty
    // string.
    std::string text;
  } cases[] = {{1, ""}, {5, "http"}, {64, "http://host/track.flac"}};
  for (const Case& c : cases) {
    char buf[64];
    // Filled with a non-zero character so that a missing terminator would show up in the
    // comparison.
    std::memset(buf, 'x', sizeof buf);
    engine_current_uri(buf, c.capacity);
    EXPECT_EQ(std::string(buf), c.text) << c.capacity;
  }
  // Three reads caused one address request; the cache holds the full address and the cut is made
  // per call.
  EXPECT_EQ(count_of("11"), 1u);
  char untouched = 'x';
  // With capacity 0 not even a terminator may be written.
  engine_current_uri(&untouched, 0);
  EXPECT_EQ(untouched, 'x');
}

TEST_F(EngineClient, MediaServerTrackOfThisPcGoesToTheEngineAsItsFile) {
  local_file_clear_caches();
  const std::string file = dir_ + "/track.flac";
  ASSERT_TRUE(platform::write_file_replace(file, "x", platform::ReplaceMode::kReplaceOnly));
  httplib::Server media_server;  // the media server's path route, on loopback
  media_server.Get(R"(/media/[0-9a-f]{16}/path)",
                   [&](const httplib::Request&, httplib::Response& res) {
                     // The line end is there on purpose: the address expected in the request below
                     // has none, so the lookup has to strip it.
                     res.set_content("file://" + file + "\r\n", "text/plain");
                   });
  // Bound before the thread starts, because the port is needed to build the track address.
  const int port = media_server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread serving([&] { media_server.listen_after_bind(); });
  ASSERT_TRUE(start());
  const std::string address =
      "http://127.0.0.1:" + std::to_string(port) + "/media/0123456789abcdef.flac";
  engine_play_now(address, "audio/flac", 0);
  // The file lookup is finished once engine_play_now returns, so the server can stop before the
  // results are checked.
  media_server.stop();
  serving.join();
  EXPECT_EQ(requests().back(), "1 file://" + file + "|audio/flac|0");
  EngineTrack current;
  engine_track_slots(&current, nullptr);
  // The slot keeps both addresses, the one the caller gave and the file sent to the engine. That
  // lets engine_current_uri turn the engine's answer back into the caller's address.
  EXPECT_EQ(current.uri, address);
  EXPECT_EQ(current.engineUri, "file://" + file);
  char reported[512];
  engine_current_uri(reported, sizeof reported);  // the engine answers with the file
  EXPECT_EQ(std::string(reported), address);
}

TEST_F(EngineClient, NoAnswerWithinTheWaitIsLoggedAndGivesTheFallback) {
  // The fake stays silent on request 4, the pause, so the call runs through the whole shortened
  // answer wait before it falls back to -1.
  ASSERT_TRUE(start({"--mute-op=4"}));
  EXPECT_EQ(engine_pause(), -1);
  EXPECT_NE(log().find("[WARN] [engine] the audio engine did not answer request 4\n"),
            std::string::npos);
}

TEST_F(EngineClient, AnAnswerThatArrivesAfterItsRequestGaveUpIsNotTakenForTheNext) {
  // The fake answers pause only once the next request has come, i.e. after the host gave up.
  ASSERT_TRUE(start({"--late-op=4", "--answer=4:77", "--answer=3:5", "--answer=5:9"}));
  EXPECT_EQ(engine_pause(), -1);
  EXPECT_EQ(engine_play(), 5);  // passes over the late 77
  // A third request shows that answers and requests are still in step after the late one was
  // dropped; an offset by one would return 5 here.
  EXPECT_EQ(engine_stop(), 9);
}

}  // namespace
