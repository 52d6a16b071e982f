// The read side of AVTransport: the polled queries and the LastChange variables, from the
// player state, the cached metadata and a scripted engine status.
#include <gtest/gtest.h>

#include <optional>

#include "renderer/playback/avtransport.h"
#include "common/config/config.h"
#include "renderer/playback/didl.h"
#include "renderer/playback/player_events.h"
#include "renderer/playback/player_state.h"
#include "renderer/playback/tests/fake_engine_client.h"

namespace {

using fakeengine::FakeEngine;
using fakeengine::Script;
using playbacktest::DidlItem;
using playbacktest::LogCapture;
using playbacktest::make_didl;
using playbacktest::soap_body;

// Nothing is fetched from these addresses, as the engine is scripted. Their last seven characters
// differ ("a1.flac", "b2.flac"), and load() makes the titles from them.
const std::string kA = "http://10.0.0.5:9400/media/00000000000000a1.flac";
const std::string kB = "http://10.0.0.5:9400/media/00000000000000b2.flac";

// Puts the state in place the way a control point would, through SetAVTransportURI, while the
// engine's side is scripted with engine(). The answers under test then come from three sources
// that can be varied separately: the player state, the cached metadata and the engine status.
class AvTransportState : public ::testing::Test {
 protected:
  void SetUp() override { reset_player_state(player_state_holder()); }
  // The player state and the raised event bits are shared by the whole process, not owned by the
  // fixture. Loading raises bits, so they are taken here and do not reach a later test.
  void TearDown() override {
    reset_player_state(player_state_holder());
    playerevents::try_take_bits();
  }
  SoapArguments act(const std::string& action,
                    const std::vector<std::pair<std::string, std::string>>& args = {}) {
    return handle_avtransport_action(config_, action, soap_body(action, args));
  }
  // The duration goes into the metadata as text, so a test can pass "" or "0:00:00" to leave the
  // engine's figure as the one that counts. The "&" in the artist shows whether answers escape it.
  void load(const std::string& uri, const std::string& duration) {
    DidlItem d;
    d.title = "Track " + uri.substr(uri.size() - 7);
    d.artist = "Artist & Co";
    d.res = {{uri, "http-get:*:audio/flac:*", duration}};
    act("SetAVTransportURI", {{"CurrentURI", uri}, {"CurrentURIMetaData", make_didl(d)}});
  }
  // Sets what the next status reads report and leaves the rest of the script alone. Times are in
  // milliseconds, while the answers show whole seconds.
  void engine(uint32_t state, uint32_t position_ms, uint32_t duration_ms, uint32_t failed = 0) {
    fake_.edit([&](Script& s) {
      s.status.state = state;
      s.status.positionMs = position_ms;
      s.status.durationMs = duration_ms;
      s.status.failed = failed;
    });
  }
  // The expected metadata is written from the cached track, not copied from the DIDL that was
  // sent: the answers carry the renderer's own wording of it. A comparison with this alone would
  // miss a mistake in the writer, so some tests also look for a literal element.
  std::string own_didl(const std::string& uri) {
    return didl_lite_xml(find_track_metadata(player_state_holder(), uri));
  }

  Config config_;
  LogCapture log_;  // keeps the metadata lines out of the test output
  FakeEngine fake_;
};

// With nothing loaded the number of tracks and the track are still 1, not 0. The two queries spell
// an unknown duration differently, "0:00:00" for the track and "00:00:00" for the media. The
// counters hold the largest signed 32-bit number.
TEST_F(AvTransportState, BeforeAnyAddress) {
  EXPECT_EQ(act("GetPositionInfo", {{"InstanceID", "0"}}),
            (SoapArguments{{"Track", "1"},
                           {"TrackDuration", "0:00:00"},
                           {"TrackMetaData", ""},
                           {"TrackURI", ""},
                           {"RelTime", "0:00:00"},
                           {"AbsTime", "0:00:00"},
                           {"RelCount", "2147483647"},
                           {"AbsCount", "2147483647"}}));
  EXPECT_EQ(act("GetMediaInfo", {{"InstanceID", "0"}}),
            (SoapArguments{{"NrTracks", "1"},
                           {"MediaDuration", "00:00:00"},
                           {"CurrentURI", ""},
                           {"CurrentURIMetaData", ""},
                           {"NextURI", ""},
                           {"NextURIMetaData", ""},
                           {"PlayMedium", "NETWORK"},
                           {"RecordMedium", "NOT_IMPLEMENTED"},
                           {"WriteStatus", "NOT_IMPLEMENTED"}}));
  EXPECT_EQ(act("GetTransportInfo"), (SoapArguments{{"CurrentTransportState", "STOPPED"},
                                                    {"CurrentTransportStatus", "OK"},
                                                    {"CurrentSpeed", "1"}}));
}

// State and status are independent: a nonzero failed gives ERROR_OCCURRED even while the state is
// PLAYING, and its size does not matter (1 and 7 read alike). A state number outside the known
// ones, here 9, falls back to STOPPED.
TEST_F(AvTransportState, TransportInfo) {
  const struct {
    uint32_t state, failed;
    const char* name;
    const char* status;
  } cases[] = {
      {0, 0, "STOPPED", "OK"},         {1, 0, "TRANSITIONING", "OK"},
      {2, 0, "PLAYING", "OK"},         {3, 0, "PAUSED_PLAYBACK", "OK"},
      {9, 0, "STOPPED", "OK"},         {0, 1, "STOPPED", "ERROR_OCCURRED"},  // engine down
      {2, 7, "PLAYING", "ERROR_OCCURRED"},
  };
  for (const auto& c : cases) {
    engine(c.state, 0, 0, c.failed);
    const SoapArguments out = act("GetTransportInfo");
    EXPECT_EQ(out.at("CurrentTransportState"), c.name) << c.state;
    EXPECT_EQ(out.at("CurrentTransportStatus"), c.status) << c.state;
    EXPECT_EQ(out.at("CurrentSpeed"), "1");
    EXPECT_STREQ(transport_state_name(c.state), c.name);
  }
}

// The metadata's duration when above 0, else the engine's; the position from the engine.
TEST_F(AvTransportState, DurationsAndPositions) {
  // Engine times are rounded to the nearest second: 65432 ms gives 0:01:05, 999 ms gives 0:00:01
  // and 1500 ms gives 0:00:02. Whether a duration exists is decided before rounding, so 400 ms
  // shows as "0:00:00" for the media, and not as the "00:00:00" of a missing one.
  const struct {
    const char* name;
    std::string res_duration;
    uint32_t engine_duration_ms, position_ms;
    const char* track_duration;
    const char* media_duration;
    const char* position;
  } cases[] = {
      {"metadata known, engine not yet", "0:03:05", 0, 0, "0:03:05", "0:03:05", "0:00:00"},
      {"metadata wins over the engine", "0:03:05", 200000, 65432, "0:03:05", "0:03:05", "0:01:05"},
      {"a zero duration counts as none", "0:00:00", 200000, 999, "0:03:20", "0:03:20", "0:00:01"},
      {"no duration anywhere", "", 0, 0, "0:00:00", "00:00:00", "0:00:00"},
      {"engine duration rounded", "", 1500, 3600000, "0:00:02", "0:00:02", "1:00:00"},
      {"under half a second is above 0", "", 400, 0, "0:00:00", "0:00:00", "0:00:00"},
  };
  for (const auto& c : cases) {
    // The rows load the same address with different durations, so each starts from a reset state.
    reset_player_state(player_state_holder());
    load(kA, c.res_duration);
    engine(2, c.position_ms, c.engine_duration_ms);
    const SoapArguments pos = act("GetPositionInfo");
    EXPECT_EQ(pos.at("TrackDuration"), c.track_duration) << c.name;
    EXPECT_EQ(pos.at("RelTime"), c.position) << c.name;
    EXPECT_EQ(pos.at("AbsTime"), c.position) << c.name;
    EXPECT_EQ(act("GetMediaInfo").at("MediaDuration"), c.media_duration) << c.name;
    const EventedVariables ev = avtransport_evented_state(config_);
    EXPECT_EQ(ev.at("CurrentTrackDuration"), c.track_duration) << c.name;
    // The evented media duration is compared with the track's spelling on purpose: with no
    // duration known it is "0:00:00" where GetMediaInfo answers "00:00:00".
    EXPECT_EQ(ev.at("CurrentMediaDuration"), c.track_duration) << c.name;
    EXPECT_EQ(ev.at("RelativeTimePosition"), c.position) << c.name;
  }
}

TEST_F(AvTransportState, TrackAddressesAndOurOwnMetadata) {
  load(kA, "0:05:37");
  engine(2, 1000, 337000);
  const SoapArguments pos = act("GetPositionInfo");
  EXPECT_EQ(pos.at("Track"), "1");
  EXPECT_EQ(pos.at("TrackURI"), kA);
  EXPECT_EQ(pos.at("TrackMetaData"), own_didl(kA));
  // Looks at the text itself, because own_didl would agree with the answer even if both left the
  // "&" unescaped.
  EXPECT_NE(pos.at("TrackMetaData").find("<upnp:artist>Artist &amp; Co</upnp:artist>"),
            std::string::npos);

  DidlItem next;
  next.title = "Next one";
  // The queued item has neither a type nor a duration; its address and title are enough for the
  // metadata to be kept and given back.
  next.res = {{kB, "", ""}};
  act("SetNextAVTransportURI", {{"NextURI", kB}, {"NextURIMetaData", make_didl(next)}});
  SoapArguments media = act("GetMediaInfo");
  EXPECT_EQ(media.at("NrTracks"), "2");
  EXPECT_EQ(media.at("CurrentURI"), kA);
  EXPECT_EQ(media.at("CurrentURIMetaData"), own_didl(kA));
  EXPECT_EQ(media.at("NextURI"), kB);
  EXPECT_EQ(media.at("NextURIMetaData"), own_didl(kB));
  EXPECT_NE(media.at("NextURIMetaData").find("<dc:title>Next one</dc:title>"), std::string::npos);

  // the engine moved on to the queued track by itself
  fake_.edit([](Script& s) { s.current_uri = kB; });
  // The address the engine now reports matches the queued one, so that one becomes current and the
  // queue is emptied. The track number goes from 1 to 2 and the number of tracks stays 2, so the
  // position within the pair remains consistent.
  note_now_playing();
  media = act("GetMediaInfo");
  EXPECT_EQ(media.at("NrTracks"), "2");
  EXPECT_EQ(media.at("CurrentURI"), kB);
  EXPECT_EQ(media.at("NextURI"), "");
  EXPECT_EQ(media.at("NextURIMetaData"), "");
  EXPECT_EQ(act("GetPositionInfo").at("Track"), "2");
}

TEST_F(AvTransportState, FixedAnswersReadNothing) {
  EXPECT_EQ(act("GetDeviceCapabilities"), (SoapArguments{{"PlayMedia", "NETWORK"},
                                                         {"RecMedia", "NOT_IMPLEMENTED"},
                                                         {"RecQualityModes", "NOT_IMPLEMENTED"}}));
  EXPECT_EQ(act("GetTransportSettings"),
            (SoapArguments{{"PlayMode", "NORMAL"}, {"RecQualityMode", "NOT_IMPLEMENTED"}}));
  for (uint32_t state : {0u, 2u, 3u}) {
    engine(state, 0, 0);
    EXPECT_EQ(act("GetCurrentTransportActions"),
              (SoapArguments{{"Actions", "Play,Stop,Pause,Seek,Next,Previous"}}));
  }
  // Counts over the whole test: none of these answers may cost an engine status read, and the list
  // of actions stays the same whether stopped, playing or paused.
  EXPECT_EQ(fake_.status_reads(), 0);
  EXPECT_TRUE(fake_.requests().empty());
}

TEST_F(AvTransportState, EventedVariables) {
  load(kA, "0:05:37");
  act("SetNextAVTransportURI", {{"NextURI", kB}});
  // 4 differs from the number of tracks, 2, so the two variables cannot be mixed up unnoticed; it
  // also shows that the stored number is reported without being held to the count.
  update_player_state(player_state_holder(), [](PlayerState& s) { s.CurrentTrack = 4; });
  engine(3, 61000, 0);
  EXPECT_EQ(avtransport_evented_state(config_),
            (EventedVariables{{"TransportState", "PAUSED_PLAYBACK"},
                              {"TransportStatus", "OK"},
                              {"AVTransportURI", kA},
                              {"CurrentTrackURI", kA},
                              {"CurrentTrackMetaData", own_didl(kA)},
                              {"CurrentTrackDuration", "0:05:37"},
                              {"CurrentMediaDuration", "0:05:37"},
                              {"RelativeTimePosition", "0:01:01"},
                              {"AbsoluteTimePosition", "0:01:01"},
                              {"NumberOfTracks", "2"},
                              {"CurrentTrack", "4"}}));
  reset_player_state(player_state_holder());
  engine(0, 0, 0, 1);
  const EventedVariables idle = avtransport_evented_state(config_);
  // An idle renderer still gives the full set of variables, with empty or zero values, rather than
  // leaving some out.
  EXPECT_EQ(idle.size(), 11u);
  EXPECT_EQ(idle.at("TransportState"), "STOPPED");
  EXPECT_EQ(idle.at("TransportStatus"), "ERROR_OCCURRED");
  EXPECT_EQ(idle.at("CurrentTrackMetaData"), "");
  EXPECT_EQ(idle.at("CurrentTrackDuration"), "0:00:00");
}

}  // namespace
