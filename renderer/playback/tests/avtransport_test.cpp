// AVTransport control actions against a scripted engine: loading a track with its
// metadata, the same-track and queued-track shortcuts, the gapless queue, the transport
// commands and their faults, the seek targets, and the wait for the audio to start. Then
// the whole road once over HTTP to the real engine client and a stand-in engine process.
#include "renderer/playback/avtransport.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>

#include "common/log.h"
#include "common/soap_fault.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/system.h"
#include "platform/tests/test_support.h"
#include "common/config/config.h"
#include "renderer/host/engine_client.h"
#include "renderer/host/engine_host.h"
#include "renderer/host/tests/dac_watch_support.h"
#include "renderer/playback/player_events.h"
#include "renderer/playback/player_state.h"
#include "renderer/playback/tests/fake_engine_client.h"
#include "renderer/upnp/soap.h"
#include "renderer/upnp/tests/upnp_test_support.h"
#include "common/tests/fake_network.h"

namespace {

using fakeengine::FakeEngine;
using fakeengine::Script;
using playbacktest::DidlItem;
using playbacktest::LogCapture;
using playbacktest::make_didl;
using playbacktest::soap_body;

// Most tests play kA and queue kB. They differ in the path and not just in a query, which matters
// where the same track is recognised by its address.
const std::string kA = "http://10.0.0.5:9400/media/00000000000000a1.flac";
const std::string kB = "http://10.0.0.5:9400/media/00000000000000b2.flac";

// The default duration, 0:05:37, is 337 seconds, which is the 337000 at the end of the expected
// engine requests. The audio/flac in them comes from the protocol info given here.
std::string didl_of(const std::string& uri, const std::string& title,
                    const std::string& duration = "0:05:37") {
  DidlItem d;
  d.title = title;
  d.res = {{uri, "http-get:*:audio/flac:*", duration}};
  return make_didl(d);
}

// The code and text of a SoapFault as a plain value, so that a test can hold it after the
// exception has gone and compare both parts.
struct Fault {
  int32_t code;
  std::string message;
};

// Actions go through the public dispatcher with a real SOAP body, and fake_ records what reaches
// the engine as one text per request, in order. Most tests compare that list and then the player
// state. config_ is passed along with each action, so a test may change a setting between two of
// them.
class AvTransport : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_player_state(player_state_holder());
    playerevents::try_take_bits();
    // The wait tests count full-length times such as 17000 ms, so a scale left in the environment
    // by the HTTP tests would spoil them.
    unsetenv("ORVEL_TEST_WAIT_SCALE");
  }
  void TearDown() override { reset_player_state(player_state_holder()); }

  SoapArguments act(const std::string& action,
                    const std::vector<std::pair<std::string, std::string>>& args = {}) {
    return handle_avtransport_action(config_, action, soap_body(action, args));
  }
  // The fault an action raises; nothing when it succeeds (its answer must then be empty).
  std::optional<Fault> fault_of(const std::string& action,
                                const std::vector<std::pair<std::string, std::string>>& args = {}) {
    // Only a SoapFault is turned into a value; another exception passes through and fails the
    // test.
    try {
      const SoapArguments out = act(action, args);
      EXPECT_TRUE(out.empty()) << action;
      return std::nullopt;
    } catch (const SoapFault& f) {
      return Fault{f.code, f.message};
    }
  }
  // The assertion ends this helper and not the calling test, which goes on and then fails on its
  // own expectations as well.
  void load(const std::string& uri, const std::string& title = "Song") {
    ASSERT_FALSE(fault_of("SetAVTransportURI",
                          {{"CurrentURI", uri}, {"CurrentURIMetaData", didl_of(uri, title)}}));
  }
  void set_state(uint32_t state) {
    fake_.edit([&](Script& s) { s.status.state = state; });
  }
  PlayerState state() { return copy_player_state(player_state_holder()); }

  Config config_;
  LogCapture log_;
  FakeEngine fake_;
};

TEST_F(AvTransport, SetAVTransportURIStartsTheTrackWithItsTypeAndDuration) {
  ASSERT_FALSE(fault_of("SetAVTransportURI",
                        {{"InstanceID", "0"}, {"CurrentURI", kA},
                         {"CurrentURIMetaData", didl_of(kA, "Blue in Green")}}));
  // A request reads as its name, then address, type and duration in milliseconds divided by "|".
  EXPECT_EQ(fake_.requests(), std::vector<std::string>{"play_now " + kA + "|audio/flac|337000"});
  const PlayerState s = state();
  EXPECT_EQ(s.AVTransportURI, kA);
  EXPECT_EQ(s.NextAVTransportURI, "");
  EXPECT_EQ(s.NumberOfTracks, 1u);
  EXPECT_EQ(s.CurrentTrack, 1u);
  ASSERT_TRUE(find_track_metadata(player_state_holder(), kA).has_value());
  EXPECT_EQ(find_track_metadata(player_state_holder(), kA)->title, "Blue in Green");
  // Compared as a whole, so a further bit raised by the action would fail here. Taking the bits
  // also clears them.
  EXPECT_EQ(playerevents::try_take_bits(), playerevents::kUrisChanged);
  EXPECT_TRUE(log_.contains("[INFO] [av-transport] SetAVTransportURI: " + kA +
                            " (title=Blue in Green, type=audio/flac)"));
}

TEST_F(AvTransport, SetAVTransportURIWithoutDurationSendsNone) {
  DidlItem d;
  // A duration of zero is sent like a missing one, as 0. Without metadata the type is empty too,
  // which leaves "||0" after the address.
  d.res = {{kA, "http-get:*:audio/flac:*", "0:00:00"}};
  ASSERT_FALSE(fault_of("SetAVTransportURI", {{"CurrentURI", kA}, {"CurrentURIMetaData", make_didl(d)}}));
  ASSERT_FALSE(fault_of("SetAVTransportURI", {{"CurrentURI", kB}}));
  EXPECT_EQ(fake_.requests(),
            (std::vector<std::string>{"play_now " + kA + "|audio/flac|0", "play_now " + kB + "||0"}));
}

TEST_F(AvTransport, SetAVTransportURIRefusalsChangeNothing) {
  // With OpenHome on, an accepted address first sends release_playlist. That makes the final
  // comparison stricter: a refusal has to come before the playlist is told anything, not merely
  // before play_now.
  config_.openHome = true;
  load(kA);
  const std::vector<std::string> before = fake_.requests();
  playerevents::try_take_bits();
  const struct {
    const char* name;
    std::vector<std::pair<std::string, std::string>> args;
    std::string refusal;
    int32_t code;
    std::string message;
  } cases[] = {
      {"no CurrentURI", {{"CurrentURIMetaData", didl_of(kB, "x")}}, "", 402, "Missing CurrentURI"},
      {"empty CurrentURI", {{"CurrentURI", ""}}, "", 402, "Missing CurrentURI"},
      {"output device still default", {{"CurrentURI", kB}}, "Need to setup DAC", 701,
       "Need to setup DAC"},
      {"DAC unplugged", {{"CurrentURI", kB}}, "DAC not connected", 701, "DAC not connected"},
  };
  for (const auto& c : cases) {
    // Set for each row, as the first two need it empty: their 402 has to come from the argument
    // and not from the DAC check.
    fake_.edit([&](Script& s) { s.refusal = c.refusal; });
    const auto f = fault_of("SetAVTransportURI", c.args);
    ASSERT_TRUE(f.has_value()) << c.name;
    EXPECT_EQ(f->code, c.code) << c.name;
    EXPECT_EQ(f->message, c.message) << c.name;
    EXPECT_EQ(state().AVTransportURI, kA) << c.name;
    // The metadata of a refused address must not be cached either, although it came with the same
    // request.
    EXPECT_FALSE(find_track_metadata(player_state_holder(), kB).has_value()) << c.name;
  }
  EXPECT_EQ(fake_.requests(), before);  // not even the playlist was asked to let go
  EXPECT_EQ(playerevents::try_take_bits(), 0u);
}

// A "file:" address plays only for a control point on this PC and only when it names a
// regular file; every other address is taken from anyone.
TEST_F(AvTransport, FileAddressesOnlyFromThisPcAndOnlyForRegularFiles) {
  FakeNetwork network({.adapters = {loopback_adapter(), lan_adapter("eth0", "192.168.1.20")}});
  testsupport::TempDir dir;
  const std::string track = "file://" + dir.put("a.flac", "fLaC");
  const std::string fifo = dir.file("fifo.flac");
  // Opening a FIFO for reading blocks until something writes to it, so this one stands for a path
  // that exists and would still hang a reader.
  ASSERT_EQ(std::system(("mkfifo '" + fifo + "'").c_str()), 0);
  const std::string lan_only = "file: addresses are taken only from control points on this PC";
  // The caller is judged before the file: from another machine a missing file gets the same
  // refusal as an existing one, so the answer does not tell which files exist. The scheme is
  // recognised in capitals too, and the caller's address also in its IPv4-mapped form. From this
  // PC a missing file is let through, unlike a folder or a FIFO.
  const struct {
    const char* remote;  // nullptr: no request (the renderer's own call)
    const char* local;
    std::string uri;
    const char* refusal;  // nullptr: played
  } cases[] = {
      {"127.0.0.1", "127.0.0.1", track, nullptr},
      {"192.168.1.20", "192.168.1.20", track, nullptr},  // the PC through its LAN address
      {"::ffff:127.0.0.1", "::ffff:127.0.0.1", track, nullptr},
      {nullptr, nullptr, track, nullptr},
      {"192.168.1.50", "192.168.1.20", track, lan_only.c_str()},
      {"192.168.1.50", "192.168.1.20", "FILE:///etc/passwd", lan_only.c_str()},
      {"192.168.1.50", "192.168.1.20", "file://localhost" + dir.file("none.flac"), lan_only.c_str()},
      {"192.168.1.50", "192.168.1.20", kA, nullptr},
      {"127.0.0.1", "127.0.0.1", "file://" + fifo, "not a regular file"},
      {"127.0.0.1", "127.0.0.1", "file://" + dir.str(), "not a regular file"},
      {"127.0.0.1", "127.0.0.1", "file://" + dir.file("none.flac"), nullptr},  // the engine reports it
  };
  for (const char* action : {"SetAVTransportURI", "SetNextAVTransportURI"}) {
    const std::string arg = std::string(action) == "SetAVTransportURI" ? "CurrentURI" : "NextURI";
    for (const auto& c : cases) {
      reset_player_state(player_state_holder());
      const size_t before = fake_.requests().size();
      // Lives for one row, so the caller of one row is gone before the next. Left empty, it stands
      // for a call made outside a request, which is accepted.
      std::optional<SoapCallerScope> caller;
      if (c.remote) caller.emplace(c.remote, c.local);
      const auto f = fault_of(action, {{arg, c.uri}});
      const std::string what = std::string(action) + " " + c.uri + " from " + (c.remote ? c.remote : "-");
      if (!c.refusal) {
        EXPECT_FALSE(f.has_value()) << what << ": " << f->message;
        // OpenHome is off here, so an accepted address means exactly one more request, play_now or
        // set_next.
        EXPECT_EQ(fake_.requests().size(), before + 1) << what;
        continue;
      }
      ASSERT_TRUE(f.has_value()) << what;
      EXPECT_EQ(f->code, 716) << what;
      EXPECT_EQ(f->message, c.refusal) << what;
      EXPECT_EQ(fake_.requests().size(), before) << what;
      EXPECT_EQ(state().AVTransportURI, "") << what;
      EXPECT_TRUE(log_.contains(std::string("[WARN] [av-transport] ") + action + ": refused " + c.uri +
                                " from " + c.remote + " - " + c.refusal))
          << what;
    }
  }
}

// The order matters for both actions. The playlist gives up the transport before a foreign track
// starts, and it is halted before the stop, because otherwise its driver could take the stopped
// engine as the end of an entry and start the next one.
TEST_F(AvTransport, WithOpenHomeTheSetURIAndStopFirstTellThePlaylist) {
  config_.openHome = true;
  load(kA);
  ASSERT_FALSE(fault_of("Stop"));
  EXPECT_EQ(fake_.requests(),
            (std::vector<std::string>{"release_playlist", "play_now " + kA + "|audio/flac|337000",
                                      "halt_playlist", "stop"}));
}

// A control point sending the loaded track again while it plays: back to its start in the
// buffered data, no second read; otherwise the track starts anew.
TEST_F(AvTransport, TheLoadedTrackSentAgain) {
  const std::string a_q1 = kA + "?token=1", a_q2 = kA + "?token=2";
  // Position 0 with the control bit 31 set, so the request reads "seek 2147483648". It differs
  // from a plain seek to 0, which would be "seek 0".
  const std::string seek_start = "seek " + std::to_string(0x80000000u);
  // Going back in the buffer takes three things together: the engine is playing or paused, the
  // address is the same (or differs just in its query and has the same title), and the engine
  // answers the seek with 0. With an equal address the title may differ. When the engine answers
  // -4, the seek has been tried and play_now follows it.
  const struct {
    const char* name;
    std::string loaded, loaded_title;
    std::string sent, sent_title;
    uint32_t engine_state;
    int32_t seek_answer;
    std::vector<std::string> requests;
    bool reused;
  } cases[] = {
      {"same address while playing", kA, "A", kA, "A", 2, 0, {seek_start}, true},
      {"same address while paused", kA, "A", kA, "other title", 3, 0, {seek_start}, true},
      {"new query, same title", a_q1, "A", a_q2, "A", 2, 0, {seek_start}, true},
      {"new query, other title", a_q1, "A", a_q2, "B", 2, 0,
       {"play_now " + a_q2 + "|audio/flac|337000"}, false},
      {"other path, same title", kA, "A", kB, "A", 2, 0,
       {"play_now " + kB + "|audio/flac|337000"}, false},
      {"same address while stopped", kA, "A", kA, "A", 0, 0,
       {"play_now " + kA + "|audio/flac|337000"}, false},
      {"same address while buffering", kA, "A", kA, "A", 1, 0,
       {"play_now " + kA + "|audio/flac|337000"}, false},
      {"the engine cannot go back", kA, "A", kA, "A", 2, -4,
       {seek_start, "play_now " + kA + "|audio/flac|337000"}, false},
  };
  for (const auto& c : cases) {
    reset_player_state(player_state_holder());
    FakeEngine fake;
    load(c.loaded, c.loaded_title);
    ASSERT_FALSE(fault_of("SetNextAVTransportURI", {{"NextURI", kB + "?next"}}));
    // 5 and the queued "?next" address are markers. A reused track keeps them along with its two
    // tracks, while a fresh start puts the track number and the count back to 1 and empties the
    // queue.
    update_player_state(player_state_holder(), [](PlayerState& s) { s.CurrentTrack = 5; });
    fake.edit([&](Script& s) {
      s.status.state = c.engine_state;
      s.seek = c.seek_answer;
    });
    // The requests made while setting the row up are passed over, so the comparison covers the one
    // action under test.
    const size_t skip = fake.requests().size();
    playerevents::try_take_bits();
    ASSERT_FALSE(fault_of("SetAVTransportURI", {{"CurrentURI", c.sent},
                                                {"CurrentURIMetaData", didl_of(c.sent, c.sent_title)}}))
        << c.name;
    const std::vector<std::string> all = fake.requests();
    EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(skip), all.end()), c.requests)
        << c.name;
    const PlayerState s = state();
    EXPECT_EQ(s.AVTransportURI, c.sent) << c.name;
    EXPECT_EQ(s.CurrentTrack, c.reused ? 5u : 1u) << c.name;
    EXPECT_EQ(s.NumberOfTracks, c.reused ? 2u : 1u) << c.name;
    EXPECT_EQ(s.NextAVTransportURI, c.reused ? kB + "?next" : "") << c.name;
    // The title is updated even where the track is reused: in the paused row the cache ends up
    // with "other title".
    EXPECT_EQ(find_track_metadata(player_state_holder(), c.sent)->title, c.sent_title) << c.name;
    EXPECT_EQ(playerevents::try_take_bits(), playerevents::kUrisChanged) << c.name;
  }
}

// When the address sent is the one already queued, the engine can skip to it within its buffer.
// That takes a playing or paused engine and an answer of 1 to the skip; otherwise the track is
// started anew with play_now.
TEST_F(AvTransport, TheQueuedTrackSentAsCurrent) {
  const struct {
    const char* name;
    uint32_t engine_state;
    int32_t skip_answer;
    bool skipped;
  } cases[] = {
      {"playing: skip inside the buffer", 2, 1, true},
      {"paused: skip inside the buffer", 3, 1, true},
      {"playing, but the engine cannot skip", 2, 0, false},
      {"stopped: start anew", 0, 1, false},
  };
  for (const auto& c : cases) {
    reset_player_state(player_state_holder());
    FakeEngine fake;
    // A capture of its own for each row, so that the line of an earlier skip cannot satisfy a
    // later row.
    LogCapture log;
    load(kA, "A");
    ASSERT_FALSE(fault_of("SetNextAVTransportURI",
                          {{"NextURI", kB}, {"NextURIMetaData", didl_of(kB, "B", "0:03:05")}}));
    fake.edit([&](Script& s) {
      s.status.state = c.engine_state;
      s.skip = c.skip_answer;
    });
    ASSERT_FALSE(fault_of("SetAVTransportURI",
                          {{"CurrentURI", kB}, {"CurrentURIMetaData", didl_of(kB, "B", "0:03:05")}}));
    const std::vector<std::string> r = fake.requests();
    const PlayerState s = state();
    const bool no_second_read = log.contains(
        "SetAVTransportURI: " + kB + " (title=B) - the queued track, already loaded: no second read");
    EXPECT_EQ(no_second_read, c.skipped) << c.name;
    if (c.skipped) {
      EXPECT_EQ(r.back(), "skip") << c.name;
      // the engine's own track-change event brings the state forward later
      EXPECT_EQ(s.AVTransportURI, kA) << c.name;
      EXPECT_EQ(s.NextAVTransportURI, kB) << c.name;
    } else {
      // 0:03:05 is 185 seconds, hence 185000.
      EXPECT_EQ(r.back(), "play_now " + kB + "|audio/flac|185000") << c.name;
      EXPECT_EQ(s.AVTransportURI, kB) << c.name;
      EXPECT_EQ(s.NextAVTransportURI, "") << c.name;
      EXPECT_EQ(s.NumberOfTracks, 1u) << c.name;
    }
  }
}

// Queuing raises the count to 2 and clearing brings it back to 1, both with the same event bit. An
// empty NextURI and a missing one both clear the queue, which the engine is told as a set_next
// with an empty address.
TEST_F(AvTransport, SetNextQueuesAndClears) {
  load(kA);
  playerevents::try_take_bits();
  ASSERT_FALSE(fault_of("SetNextAVTransportURI",
                        {{"NextURI", kB}, {"NextURIMetaData", didl_of(kB, "B", "0:03:05")}}));
  EXPECT_EQ(fake_.requests().back(), "set_next " + kB + "|audio/flac|185000");
  EXPECT_EQ(state().NextAVTransportURI, kB);
  EXPECT_EQ(state().NumberOfTracks, 2u);
  EXPECT_EQ(find_track_metadata(player_state_holder(), kB)->title, "B");
  EXPECT_EQ(playerevents::try_take_bits(), playerevents::kUrisChanged);
  EXPECT_TRUE(log_.contains("SetNextAVTransportURI (gapless queue): " + kB +
                            " (title=B, type=audio/flac)"));

  for (const auto& args : {std::vector<std::pair<std::string, std::string>>{{"NextURI", ""}},
                           std::vector<std::pair<std::string, std::string>>{}}) {
    ASSERT_FALSE(fault_of("SetNextAVTransportURI", args));
    EXPECT_EQ(fake_.requests().back(), "set_next ||0");
    EXPECT_EQ(state().NextAVTransportURI, "");
    EXPECT_EQ(state().NumberOfTracks, 1u);
    // The second round finds the queue empty already and still raises the event.
    EXPECT_EQ(playerevents::try_take_bits(), playerevents::kUrisChanged);
  }
  EXPECT_TRUE(log_.contains("[INFO] [av-transport] SetNextAVTransportURI: cleared"));
  // no DAC check for the queue
  fake_.edit([](Script& s) { s.refusal = "DAC not connected"; });
  EXPECT_FALSE(fault_of("SetNextAVTransportURI", {{"NextURI", kB}}));
}

TEST_F(AvTransport, TransportCommandsAndTheirEngineAnswers) {
  // The request lists show how far each action gets. A DAC refusal stops Play before the engine is
  // asked. Stop succeeds even on -7, and Previous ignores the answers to its stop and play, but
  // sends neither when stopped. Next tries the skip in the buffer first and then advance; an
  // answer of 1 means done, and when neither gives it the fault is 701.
  const struct {
    const char* name;
    const char* action;
    std::function<void(Script&)> script;
    std::vector<std::string> requests;
    int32_t fault;  // 0: success
    std::string message;
  } cases[] = {
      {"play", "Play", [](Script& s) { s.status.state = 2; }, {"play"}, 0, ""},
      {"play refused by the engine", "Play", [](Script& s) { s.play = -1; }, {"play"}, 701,
       "Transition not available"},
      {"play without a DAC", "Play", [](Script& s) { s.refusal = "Need to setup DAC"; }, {}, 701,
       "Need to setup DAC"},
      {"pause", "Pause", [](Script&) {}, {"pause"}, 0, ""},
      {"pause refused", "Pause", [](Script& s) { s.pause = -1; }, {"pause"}, 701,
       "Transition not available"},
      {"stop, whatever the answer", "Stop", [](Script& s) { s.stop = -7; }, {"stop"}, 0, ""},
      {"previous while stopped", "Previous", [](Script&) {}, {}, 0, ""},
      {"previous while playing", "Previous",
       [](Script& s) {
         s.status.state = 2;
         s.play = -1;
         s.stop = -1;
       },
       {"stop", "play"}, 0, ""},
      {"previous while paused", "Previous", [](Script& s) { s.status.state = 3; },
       {"stop", "play"}, 0, ""},
      {"next with nothing queued", "Next", [](Script&) {}, {"skip", "advance"}, 701,
       "Transition not available"},
      {"next inside the buffer", "Next", [](Script& s) { s.skip = 1; }, {"skip"}, 0, ""},
      {"next through the engine", "Next",
       [](Script& s) {
         s.advance = 1;
         // The queue is scripted directly, so that no set_next shows up among the recorded
         // requests.
         s.queued_uri = kB;
       },
       {"skip", "advance", "current_uri"}, 0, ""},
  };
  for (const auto& c : cases) {
    // A fresh engine for each row, so neither a scripted answer nor a recorded request carries
    // over.
    FakeEngine fake;
    fake.edit(c.script);
    const auto f = fault_of(c.action);
    EXPECT_EQ(fake.requests(), c.requests) << c.name;
    if (c.fault == 0) {
      EXPECT_FALSE(f.has_value()) << c.name;
    } else {
      ASSERT_TRUE(f.has_value()) << c.name;
      EXPECT_EQ(f->code, c.fault) << c.name;
      EXPECT_EQ(f->message, c.message) << c.name;
    }
  }
}

// The two ways of Next differ in when the state moves. After an advance the action itself asks the
// engine for its address and brings the state forward before it returns. After a skip in the
// buffer it leaves that to the engine's later track-change event.
TEST_F(AvTransport, NextThroughTheEngineBringsTheStateForward) {
  load(kA);
  ASSERT_FALSE(fault_of("SetNextAVTransportURI", {{"NextURI", kB}}));
  playerevents::try_take_bits();
  fake_.edit([](Script& s) { s.advance = 1; });
  ASSERT_FALSE(fault_of("Next"));
  const PlayerState s = state();
  EXPECT_EQ(s.AVTransportURI, kB);
  EXPECT_EQ(s.NextAVTransportURI, "");
  EXPECT_EQ(s.CurrentTrack, 2u);
  EXPECT_EQ(s.NumberOfTracks, 2u);
  // The control bit alone is expected here, where the actions that set an address raise
  // kUrisChanged.
  EXPECT_EQ(playerevents::try_take_bits(), playerevents::kControlChanged);
  EXPECT_TRUE(log_.contains("[INFO] [av-transport] now playing " + kB));

  fake_.edit([](Script& s) { s.skip = 1; });
  ASSERT_FALSE(fault_of("Next"));
  EXPECT_TRUE(log_.contains("Next: the queued track, already loaded - no second read"));
  // The skip raises nothing by itself, since the track has not been reported as changed yet.
  EXPECT_EQ(playerevents::try_take_bits(), 0u);
}

// An empty address from the engine must not wipe the loaded track. Reporting the same track twice
// must count it once: the track number ends at 2, not 3.
TEST_F(AvTransport, NoteNowPlaying) {
  load(kA);
  ASSERT_FALSE(fault_of("SetNextAVTransportURI", {{"NextURI", kB}}));
  fake_.edit([](Script& s) { s.current_uri = ""; });
  note_now_playing();  // the engine plays nothing: no change
  EXPECT_EQ(state().AVTransportURI, kA);
  fake_.edit([](Script& s) { s.current_uri = kB; });
  note_now_playing();
  note_now_playing();  // a second report of the same track changes nothing
  EXPECT_EQ(state().AVTransportURI, kB);
  EXPECT_EQ(state().NextAVTransportURI, "");
  EXPECT_EQ(state().CurrentTrack, 2u);
}

TEST_F(AvTransport, SeekTargets) {
  // 711 answers a target that cannot be read or is out of range, 710 a unit that is not supported.
  const uint32_t kIllegal = 711, kMode = 710;
  // TRACK_NR reads leading digits as a number, so "1st" passes, and 1 is the one track that can be
  // sought; it means position 0. In times, minutes and seconds must stay below 60, and fractions
  // are rounded to the millisecond: .9999 after 1 s gives 2000, .0005 gives 1. A fraction "1/4" is
  // 250 ms, while "3/2" is not below one and is read as .3. The highest position, 298:15:41.823,
  // is 1073741823 ms, all 30 bits set.
  const struct {
    std::optional<std::string> unit;  // nothing: the argument is left out
    std::optional<std::string> target;
    uint32_t fault;                   // 0: seeks to position
    uint32_t position;
  } cases[] = {
      {"TRACK_NR", "1", 0, 0},
      {"TRACK_NR", "  +1", 0, 0},
      {"TRACK_NR", "1st", 0, 0},
      {"TRACK_NR", "2", kIllegal, 0},
      {"TRACK_NR", "0", kIllegal, 0},
      {"TRACK_NR", "-1", kIllegal, 0},
      {"TRACK_NR", "", kIllegal, 0},
      {"TRACK_NR", "99999999999999999999", kIllegal, 0},
      {"REL_TIME", "0:01:30.5", 0, 90500},
      {"REL_TIME", "0:01:30.1/4", 0, 90250},
      {"REL_TIME", "0:01:30.3/2", 0, 90300},  // n >= d: the digits before the slash
      {"REL_TIME", "0:01:30.25", 0, 90250},
      {"REL_TIME", "0:00:01.9999", 0, 2000},
      {"REL_TIME", "0:00:00.0005", 0, 1},
      {"REL_TIME", "0:00:05.", 0, 5000},
      {"REL_TIME", "0:00:05.5e3", 0, 5500},  // no exponent: only digits are a fraction
      {"REL_TIME", "0:00:05 trailing", 0, 5000},
      {"REL_TIME", "00:00:05", 0, 5000},
      {"REL_TIME", "1:00:00", 0, 3600000},
      {"REL_TIME", "0:60:00", kIllegal, 0},
      {"REL_TIME", "0:00:60", kIllegal, 0},
      {"REL_TIME", "0:00", kIllegal, 0},
      {"REL_TIME", "90", kIllegal, 0},
      {"REL_TIME", "a:00:00", kIllegal, 0},
      {"REL_TIME", "-0:00:01", kIllegal, 0},
      {"REL_TIME", " 0:00:01", kIllegal, 0},
      {"REL_TIME", "", kIllegal, 0},
      {"REL_TIME", std::nullopt, kIllegal, 0},
      {"ABS_TIME", "0:00:10", 0, 10000},
      {std::nullopt, "0:00:02", 0, 2000},  // REL_TIME when missing
      // the engine's position word holds 30 bits; bits 30 and 31 are its control bits
      {"REL_TIME", "298:15:41.823", 0, 0x3FFFFFFF},
      {"REL_TIME", "298:15:41.824", kIllegal, 0},
      {"REL_TIME", "298:16:00", kIllegal, 0},
      {"REL_TIME", "596:31:23.647", kIllegal, 0},   // needs 31 bits
      {"REL_TIME", "1193046:28:15", kIllegal, 0},   // past 32 bits
      {"REL_TIME", "99999999999999999999999:00:00", kIllegal, 0},
      {"X_DLNA_REL_BYTE", "1000", kMode, 0},
      {"rel_time", "0:00:01", kMode, 0},
      {"", "0:00:01", kMode, 0},
  };
  for (const auto& c : cases) {
    FakeEngine fake;
    std::vector<std::pair<std::string, std::string>> args = {{"InstanceID", "0"}};
    // A value of nothing leaves the argument out of the body, which is a different case from
    // sending it empty: a missing unit means REL_TIME, an empty one is refused.
    if (c.unit) args.emplace_back("Unit", *c.unit);
    if (c.target) args.emplace_back("Target", *c.target);
    const std::string name = c.unit.value_or("(none)") + " " + c.target.value_or("(none)");
    const auto f = fault_of("Seek", args);
    if (c.fault == 0) {
      EXPECT_FALSE(f.has_value()) << name;
      EXPECT_EQ(fake.requests(), std::vector<std::string>{"seek " + std::to_string(c.position)})
          << name;
    } else {
      ASSERT_TRUE(f.has_value()) << name;
      EXPECT_EQ(f->code, static_cast<int32_t>(c.fault)) << name;
      EXPECT_EQ(f->message, c.fault == kIllegal ? "Illegal seek target" : "Seek mode not supported")
          << name;
      // A time that is too long must be stopped before the engine, because its upper bits would be
      // taken for control bits and not for a position.
      EXPECT_TRUE(fake.requests().empty()) << name;  // never passed on
    }
  }
}

// The engine's negative answers become UPnP faults: -2 is 701, -3 is 711, and -1 and -4 are both
// 710. An answer outside the known set, here 5, is also treated as 710 and not as success.
TEST_F(AvTransport, SeekAnswersOfTheEngine) {
  const struct {
    int32_t answer;
    int32_t fault;
    const char* message;
  } cases[] = {
      {0, 0, ""},
      {-1, 710, "Seek mode not supported"},
      {-2, 701, "Transition not available"},
      {-3, 711, "Illegal seek target"},
      {-4, 710, "Seek mode not supported"},
      {5, 710, "Seek mode not supported"},
  };
  for (const auto& c : cases) {
    FakeEngine fake;
    fake.edit([&](Script& s) { s.seek = c.answer; });
    const auto f = fault_of("Seek", {{"Unit", "REL_TIME"}, {"Target", "0:00:03"}});
    if (c.fault == 0) {
      EXPECT_FALSE(f.has_value()) << c.answer;
    } else {
      ASSERT_TRUE(f.has_value()) << c.answer;
      EXPECT_EQ(f->code, c.fault) << c.answer;
      EXPECT_EQ(f->message, c.message) << c.answer;
    }
  }
  EXPECT_TRUE(log_.contains("[INFO] [av-transport] Seek REL_TIME 0:00:03"));
}

TEST_F(AvTransport, ClientTextsCannotForgeLogLines) {
  // The text after the seconds is ignored when the time is read, so this seek succeeds and its
  // whole target is logged. The line break has to appear as "?", which keeps the message on one
  // line.
  ASSERT_FALSE(fault_of("Seek", {{"Unit", "REL_TIME"},
                                 {"Target", "0:00:03\n[2024-01-01 00:00:00.000] [ERROR] [x] forged"}}));
  EXPECT_FALSE(log_.contains("\n[2024-01-01"));
  EXPECT_TRUE(log_.contains("Seek REL_TIME 0:00:03?[2024-01-01"));
}

TEST_F(AvTransport, ActionNames) {
  // SetPlayMode is accepted with an empty answer whatever it is given, even a body that is not
  // XML.
  EXPECT_TRUE(act("SetPlayMode", {{"NewPlayMode", "SHUFFLE"}, {"Junk", "<&>"}}).empty());
  EXPECT_TRUE(handle_avtransport_action(config_, "SetPlayMode", "not xml at all").empty());
  // Names are compared exactly, so other letter case, a trailing blank or an added "#" makes an
  // unknown action.
  for (const char* name : {"play", "PLAY", "Foo", "", "SetAVTransportURI ", "GetPositionInfo#"}) {
    const auto f = fault_of(name);
    ASSERT_TRUE(f.has_value()) << name;
    EXPECT_EQ(f->code, 401) << name;
    EXPECT_EQ(f->message, "Invalid Action") << name;
  }
  EXPECT_TRUE(fake_.requests().empty());
}

// Play and Seek answer once the audio runs: every 20 ms a status read, on a hand clock.
TEST_F(AvTransport, WaitForAudioStart) {
  // The time is the number of buffering reads times 20 ms: four give 80 ms, which goes unlogged,
  // and five give 100 ms, which is logged. In both stuck rows the wait ends 2 s after the
  // configured buffer wait, at 17 s for 15 and at 3 s for 1. Play still succeeds then, with a
  // warning.
  const struct {
    const char* name;
    uint32_t buffer_max_wait_sec;
    int transitioning_reads;  // then PLAYING; -1: never leaves TRANSITIONING
    uint64_t elapsed_ms;
    std::string line;  // expected log line; empty: none
  } cases[] = {
      {"already playing", 15, 0, 0, ""},
      {"80 ms is quick enough to say nothing", 15, 4, 80, ""},
      {"100 ms is logged", 15, 5, 100, "[INFO] [av-transport] Play answered once the audio started (100 ms)"},
      {"stuck buffering", 15, -1, 17000,
       "[WARN] [av-transport] Play answered before the audio started (still buffering after 17 s)"},
      {"stuck with a short buffer wait", 1, -1, 3000,
       "[WARN] [av-transport] Play answered before the audio started (still buffering after 3 s)"},
  };
  for (const auto& c : cases) {
    FakeEngine fake;
    LogCapture log;
    config_.bufferMaxWaitSec = c.buffer_max_wait_sec;
    fake.edit([&](Script& s) {
      // The queued states are read first and this one from then on. For the stuck rows it is 1
      // with nothing queued, so the engine stays in buffering.
      s.status.state = c.transitioning_reads < 0 ? 1 : 2;
      for (int i = 0; i < c.transitioning_reads; ++i) s.states.push_back(1);
    });
    const uint64_t start = fake.now_ms();
    ASSERT_FALSE(fault_of("Play")) << c.name;
    EXPECT_EQ(fake.now_ms() - start, c.elapsed_ms) << c.name;
    if (c.transitioning_reads >= 0) {
      // One read more than the buffering ones: the last finds the engine playing and ends the
      // wait. A first read that already says so costs no wait at all.
      EXPECT_EQ(fake.status_reads(), c.transitioning_reads + 1) << c.name;
    }
    const std::string text = log.text();
    if (c.line.empty()) {
      EXPECT_EQ(text.find("answered"), std::string::npos) << c.name << "\n" << text;
    } else {
      EXPECT_NE(text.find(c.line), std::string::npos) << c.name << "\n" << text;
    }
  }
  // Seek waits the same way, under its own name.
  FakeEngine fake;
  LogCapture log;
  config_.bufferMaxWaitSec = 15;
  // Seven buffering reads at 20 ms each make the 140 ms of the expected line.
  fake.edit([](Script& s) { s.states = {1, 1, 1, 1, 1, 1, 1}; s.status.state = 2; });
  ASSERT_FALSE(fault_of("Seek", {{"Target", "0:00:10"}}));
  EXPECT_TRUE(log.contains("Seek answered once the audio started (140 ms)"));
}

// With the engine's events at hand, the wait sleeps on them instead of polling: each
// status read follows an event (here three, before the audio started).
TEST_F(AvTransport, WaitForAudioStartWakesOnEngineEvents) {
  FakeEngine fake;
  // Static, so that the lambdas below can use them without capturing anything. They outlive one
  // run of the test and are therefore set again before use.
  static std::atomic<uint32_t> generation;
  static std::atomic<int> waits;
  generation = 7;
  waits = 0;
  // Starts from the functions in place and replaces just the two for events, so the status reads
  // and the clock still belong to the fake engine.
  AvTransportEngine e = avtransport_engine();
  e.state_generation = [] { return generation.load(); };
  e.wait_state_change = [](uint32_t seen, uint32_t) {
    // The generation has to be taken before the status. Were it taken after, an event arriving
    // between the two would count as already seen, and the wait would sleep through the change it
    // should report.
    EXPECT_EQ(seen, generation.load());  // read before the status it follows
    ++waits;
    ++generation;  // the event
    return true;
  };
  avtransport_set_engine(e);
  fake.edit([](Script& s) { s.states = {1, 1, 1}; s.status.state = 2; });
  const uint64_t start = fake.now_ms();
  ASSERT_FALSE(fault_of("Play"));
  EXPECT_EQ(waits.load(), 3);
  // The read at the start and one after each of the three events; the fourth finds the engine
  // playing.
  EXPECT_EQ(fake.status_reads(), 4);
  // The hand clock moves when the polling sleeps, so an unchanged time shows that the events alone
  // drove the wait.
  EXPECT_EQ(fake.now_ms(), start);  // no poll slept
}

// ---- over HTTP, through the real engine client, to a stand-in engine process ----

class AvTransportOverHttp : public ::testing::Test {
 protected:
  void SetUp() override {
    static int counter = 0;
    // Process id and counter together keep the folders apart, both between test programs running
    // at once and between the tests of one run.
    dir_ = testsupport::fresh_temp_path("avt_http_" +
                                        std::to_string(platform::current_process_id()) + "_" +
                                        std::to_string(counter++));
    ASSERT_TRUE(platform::create_folders(dir_));
    reset_player_state(player_state_holder());
    engine_host_reset();
    dactest::use_a_connected_dac();
    // Shortens the real waits to a twentieth: the limit of 17 s takes about 850 ms.
    setenv("ORVEL_TEST_WAIT_SCALE", "0.05", 1);
    // The track the address names, served on loopback (the stand-in engine does not read
    // it; the real one would).
    media_.Get("/media/00000000000000a1.flac", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string("fLaC") + std::string(60, '\0'), "audio/flac");
    });
    // Bound before the thread starts, so the port is known for the address below and connections
    // can already queue up.
    media_port_ = media_.bind_to_any_port("127.0.0.1");
    media_thread_ = std::thread([this] { media_.listen_after_bind(); });
    uri_ = "http://127.0.0.1:" + std::to_string(media_port_) + "/media/00000000000000a1.flac";
  }
  void TearDown() override {
    // The engine process goes first, while its folder and options still exist. The media server
    // must be stopped before its thread is joined, because the thread sits in listen_after_bind
    // until then and the join would not return.
    engine_host_stop();
    engine_host_set_options(EngineHostOptions{});
    dactest::use_default_dac_hooks();
    unsetenv("ORVEL_TEST_WAIT_SCALE");
    media_.stop();
    media_thread_.join();
    reset_player_state(player_state_holder());
    std::error_code ignored;
    // With an error code the removal does not throw, so leftover files cannot fail a test that has
    // passed.
    std::filesystem::remove_all(dir_, ignored);
  }
  bool start_engine(const std::string& status) {
    EngineHostOptions options;
    options.program = std::string(ORVEL_BINARY_DIR) + "/renderer/fake_engine";
    options.args = {"--engine", "--log-file=" + dir_ + "/requests", "--status=" + status};
    engine_host_set_options(options);
    Config config;
    config.iniPath = dir_ + "/Halvex.ini";
    return engine_host_init(config, nullptr, nullptr);
  }
  // The engine's transport requests as "op detail" (1 to 7 and 14).
  std::vector<std::string> engine_requests() const {
    std::vector<std::string> out;
    const std::string text = platform::read_file(dir_ + "/requests").value_or("");
    size_t start = 0;
    // Each line has a first field, which is cut off up to its blank, and then the operation with
    // its detail. A last line without its line break is left out, as the other process may still
    // be writing it. A missing file gives an empty list.
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
      const std::string line = text.substr(start, nl - start);
      const std::string request = line.substr(line.find(' ') + 1);
      const int op = std::atoi(request.c_str());
      if ((op >= 1 && op <= 7) || op == 14) out.push_back(request);
    }
    return out;
  }
  // The result converts to false when no answer came at all, so tests assert it before looking at
  // the status.
  httplib::Result post(upnptest::TestServer& server, const std::string& action,
                       const std::vector<std::pair<std::string, std::string>>& args) {
    httplib::Headers headers = {
        {"SOAPACTION", "\"urn:schemas-upnp-org:service:AVTransport:1#" + action + "\""}};
    return server.client().Post("/renderer/AVTransport", headers, soap_body(action, args),
                                "text/xml; charset=\"utf-8\"");
  }
  static RendererHandlers handlers() {
    RendererHandlers h;
    h.avtransport = handle_avtransport_action;
    return h;
  }

  std::string dir_;
  httplib::Server media_;
  int media_port_ = -1;
  std::thread media_thread_;
  std::string uri_;
  LogCapture log_;
};

TEST_F(AvTransportOverHttp, SetURIThenPlayReachTheEngine) {
  ASSERT_TRUE(start_engine("2,0,337000,1"));
  upnptest::TestServer server(Config{}, handlers());
  DidlItem d;
  d.title = "A FLAC track";
  d.res = {{uri_, "http-get:*:audio/flac:*", "0:05:37"}};
  auto set = post(server, "SetAVTransportURI",
                  {{"InstanceID", "0"}, {"CurrentURI", uri_}, {"CurrentURIMetaData", make_didl(d)}});
  ASSERT_TRUE(set);
  EXPECT_EQ(set->status, 200) << set->body;
  auto play = post(server, "Play", {{"InstanceID", "0"}, {"Speed", "1"}});
  ASSERT_TRUE(play);
  EXPECT_EQ(play->status, 200) << play->body;
  EXPECT_NE(play->body.find("<u:PlayResponse"), std::string::npos);
  // Operation 1 starts an address and 3 is play. The play has no detail, so its text ends in the
  // blank after the number.
  EXPECT_EQ(engine_requests(),
            (std::vector<std::string>{"1 " + uri_ + "|audio/flac|337000", "3 "}));

  auto info = post(server, "GetPositionInfo", {{"InstanceID", "0"}});
  ASSERT_TRUE(info);
  EXPECT_NE(info->body.find("<TrackDuration>0:05:37</TrackDuration>"), std::string::npos);
  EXPECT_NE(info->body.find("<TrackURI>" + xml_escape(uri_) + "</TrackURI>"), std::string::npos);
  // The metadata is XML carried as text inside the SOAP answer, so its tags appear escaped.
  EXPECT_NE(info->body.find("&lt;dc:title&gt;A FLAC track&lt;/dc:title&gt;"), std::string::npos);
}

// A control point gets its answer to Play even from an engine that stays in buffering. The answer
// is a success, late by the limit.
TEST_F(AvTransportOverHttp, PlayWhileTheEngineStaysBufferingAnswersAfterTheLimit) {
  ASSERT_TRUE(start_engine("1,0,0,1"));
  upnptest::TestServer server(Config{}, handlers());
  ASSERT_TRUE(post(server, "SetAVTransportURI", {{"CurrentURI", uri_}}));
  const uint64_t start = platform::monotonic_ms();
  auto play = post(server, "Play", {});
  const uint64_t took = platform::monotonic_ms() - start;
  ASSERT_TRUE(play);
  EXPECT_EQ(play->status, 200);
  // 17000 ms times 0.05 is 850 ms, less 20 ms of tolerance. The log line still names the unscaled
  // 17 s.
  EXPECT_GE(took, 17000 * 0.05 - 20);  // the limit, shortened by the test wait scale
  EXPECT_TRUE(log_.contains(
      "[WARN] [av-transport] Play answered before the audio started (still buffering after 17 s)"));
}

// A control point's "&#10;" and a raw ESC reach the log writer unchanged; what it writes is
// one line per message, the control characters shown as "?".
TEST_F(AvTransportOverHttp, ControlCharactersOfAUriNeverForgeLogLines) {
  ASSERT_TRUE(start_engine("0,0,0,1"));
  upnptest::TestServer server(Config{}, handlers());
  const std::string forged = "[2026-01-01 00:00:00.000] [ERROR] [x] forged";
  // Placeholders hold the two spots while soap_body builds the XML, and are exchanged afterwards.
  // The character reference thus arrives as a reference that the parser turns into a line break;
  // given to soap_body, its "&" could be escaped and stay plain text.
  std::string body = soap_body("SetAVTransportURI",
                               {{"InstanceID", "0"}, {"CurrentURI", uri_ + "@LF@" + forged + "@ESC@[31m"}});
  body.replace(body.find("@LF@"), 4, "&#10;");
  body.replace(body.find("@ESC@"), 5, "\x1b");
  httplib::Headers headers = {
      {"SOAPACTION", "\"urn:schemas-upnp-org:service:AVTransport:1#SetAVTransportURI\""}};
  auto res = server.client().Post("/renderer/AVTransport", headers, body,
                                  "text/xml; charset=\"utf-8\"");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200) << res->body;

  // The same address as the log should show it: the line break and the ESC each as one "?", with
  // the rest unchanged.
  const std::string shown = uri_ + "?" + forged + "?[31m";
  const std::string text = log_.text();
  EXPECT_NE(text.find("[INFO] [av-transport] SetAVTransportURI: " + shown + " (title="),
            std::string::npos) << text;
  EXPECT_NE(text.find("metadata for " + shown), std::string::npos) << text;
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
  EXPECT_EQ(text.find('\r'), std::string::npos);
  size_t seen = 0;  // the forged text only ever inside a line, never at a line start
  for (size_t at = text.find(forged); at != std::string::npos; at = text.find(forged, at + 1)) {
    ++seen;
    // The character before each occurrence has to be the replaced line break, which proves that
    // the text did not begin a line of its own.
    EXPECT_EQ(text[at - 1], '?') << text;
  }
  // The address is logged by the action and again with its metadata, so fewer than two occurrences
  // would mean that the loop had checked too little.
  EXPECT_GE(seen, 2u);
}

// start_engine is not called, so requests find no engine. Actions that need its consent fail with
// 701. Queuing passes because it has no DAC check, Stop because it ignores the engine's answer,
// and Previous because an engine that is down reads as stopped.
TEST_F(AvTransportOverHttp, WithoutAnEngineTheCommandsAndTheUriFailAndTheQueueIsSet) {
  upnptest::TestServer server(Config{}, handlers());
  const struct {
    const char* action;
    std::vector<std::pair<std::string, std::string>> args;
    int status;
  } cases[] = {
      // the DAC is connected but no engine says it has it open: "Need to setup DAC"
      {"SetAVTransportURI", {{"CurrentURI", "http://127.0.0.1:1/x.flac"}}, 500},
      {"SetNextAVTransportURI", {{"NextURI", "http://127.0.0.1:1/y.flac"}}, 200},
      {"Play", {}, 500},  // "Need to setup DAC" as well
      {"Pause", {}, 500},
      {"Seek", {{"Unit", "REL_TIME"}, {"Target", "0:00:01"}}, 500},
      {"Next", {}, 500},
      {"Stop", {}, 200},
      {"Previous", {}, 200},
      {"GetTransportInfo", {}, 200},
  };
  for (const auto& c : cases) {
    auto res = post(server, c.action, c.args);
    ASSERT_TRUE(res) << c.action;
    EXPECT_EQ(res->status, c.status) << c.action << "\n" << res->body;
    // The HTTP status is the same for every SOAP fault, so the error code in the body is checked
    // as well.
    if (c.status == 500) {
      EXPECT_NE(res->body.find("<errorCode>701</errorCode>"), std::string::npos) << c.action;
    }
  }
}

}  // namespace
