// Status object and event streams: member order and values, the first message, one message
// per change, the four-stream limit and a SOAP Play reaching an open stream.
#include <gtest/gtest.h>

#include <httplib.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/config/config.h"
#include "platform/fs.h"
#include "renderer/host/engine_host.h"
#include "renderer/host/tests/dac_watch_support.h"
#include "renderer/playback/player_events.h"
#include "renderer/playback/player_state.h"
#include "renderer/setup/status_stream.h"
#include "renderer/setup/tests/setup_test_support.h"

namespace {

using setuptest::SetupServer;
using setuptest::StreamReader;

class Status : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_player_state(player_state_holder());
    engine_host_reset();
    dactest::use_a_connected_dac();
  }
  void TearDown() override {
    engine_host_stop();
    engine_host_set_options(EngineHostOptions{});
    engine_host_reset();
    dactest::use_default_dac_hooks();
    reset_player_state(player_state_holder());
  }
  // A stand-in engine whose status answers "state,positionMs,durationMs,dac"; its events
  // go to the change-event dispatcher.
  bool start_engine(const std::string& status, const std::vector<std::string>& more = {}) {
    EngineHostOptions options;
    options.program = std::string(ORVEL_BINARY_DIR) + "/renderer/fake_engine";
    options.args = {"--engine", "--status=" + status};
    // Extra arguments go after the two fixed ones, so a test can add a failure or an event without
    // repeating the status.
    options.args.insert(options.args.end(), more.begin(), more.end());
    engine_host_set_options(options);
    Config config;
    // A fresh temporary path for each start keeps the test away from any real settings file and
    // from other tests.
    config.iniPath = setuptest::temp_path("Halvex.ini");
    return engine_host_init(config, playerevents::raise, nullptr);
  }
  static void play_track(const std::string& uri, const TrackMetadata& meta) {
    // Metadata is stored under the URI before the track becomes current, so the track is never
    // current while its metadata is still missing.
    store_track_metadata(player_state_holder(), uri, meta);
    update_player_state(player_state_holder(),
                        [&](PlayerState& s) { start_single_track(s, uri); });
  }
  // Returns the value as raw JSON text, so strings keep their quotes: for "state":"STOPPED" the
  // result includes both quotes, for "error":true it is plain true. An absent name gives
  // "(missing)", which equals no expected value. It suits the flat status object and does not
  // follow nested ones.
  static std::string member(const std::string& json, const std::string& name) {
    const std::string key = "\"" + name + "\":";
    const size_t at = json.find(key);
    if (at == std::string::npos) return "(missing)";
    const size_t from = at + key.size();
    size_t end = from;
    if (json[from] == '"') {
      // The scan starts after the opening quote and steps over a backslash together with the
      // character behind it, so an escaped quote does not end the value. The last increment takes
      // in the closing quote.
      end = from + 1;
      while (end < json.size() && json[end] != '"') end += json[end] == '\\' ? 2 : 1;
      ++end;
    } else {
      end = json.find_first_of(",}", from);
    }
    return json.substr(from, end - from);
  }
};

// The whole object is compared as one text, which fixes the member order as well as the values. A
// new member, a reordering or another version number therefore means changing this literal.
TEST_F(Status, MembersInOrderWithTheEngineDown) {
  Config config;
  config.friendlyName = "Living \"Room\"";
  TrackMetadata now;
  now.title = "Tit\x01le";
  now.artist = "Art/ist";
  now.album = "Alb\xc3\xbcm";
  now.albumArtURI = "http://10.0.0.5/art.jpg";
  // The duration comes from the metadata, so 337 is expected in the answer even though no engine
  // is running.
  now.hasDuration = true;
  now.durationSeconds = 337;
  play_track("http://10.0.0.5/a.flac", now);
  TrackMetadata next;
  next.title = "Next";
  next.artist = "Someone";
  store_track_metadata(player_state_holder(), "http://10.0.0.5/b.flac", next);
  update_player_state(player_state_holder(),
                      [](PlayerState& s) { set_next_track(s, "http://10.0.0.5/b.flac"); });
  // Without an engine the record is a stopped one (volume and mute as remembered).
  EXPECT_EQ(status_json(config),
            "{\"name\":\"Living \\\"Room\\\"\",\"version\":\"0.6.7\",\"device\":\"\","
            "\"state\":\"STOPPED\",\"error\":false,\"positionMs\":0,\"durationSec\":337,"
            "\"sampleRate\":0,\"bits\":0,\"sourceBits\":0,\"dop\":false,\"codec\":\"\","
            "\"volume\":100,\"mute\":false,\"uri\":\"http://10.0.0.5/a.flac\","
            "\"title\":\"Tit\\u0001le\",\"artist\":\"Art/ist\",\"album\":\"Alb\xc3\xbcm\","
            "\"cover\":\"http://10.0.0.5/art.jpg\",\"nextTitle\":\"Next\","
            "\"nextArtist\":\"Someone\",\"updating\":\"\",\"eqActive\":false,\"eqLimited\":0}");
}

TEST_F(Status, AnEngineThatWentDownShowsStoppedWithTheError) {
  // The engine dies at the status request and cannot be started again.
  ASSERT_TRUE(start_engine("2,5000,9000,1", {"--script=ok,fail", "--die-on=10"}));
  std::string json = status_json(Config{});
  // The loss of the engine may be noticed a little after the first request, so the status is asked
  // again for up to 200 times 10 ms, about two seconds, until the error shows.
  for (int i = 0; i < 200 && member(json, "error") != "true"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    json = status_json(Config{});
  }
  EXPECT_EQ(member(json, "state"), "\"STOPPED\"");
  EXPECT_EQ(member(json, "error"), "true");
  EXPECT_EQ(member(json, "positionMs"), "0");
}

TEST_F(Status, CoverOnlyForWebAddresses) {
  struct Case {
    const char* art;
    const char* cover;
  };
  for (const Case& c : {Case{"http://h/a.jpg", "\"http://h/a.jpg\""},
                        Case{"https://h/a.jpg", "\"https://h/a.jpg\""},
                        Case{"HTTP://h/a.jpg", "\"\""}, Case{"/art/a.jpg", "\"\""},
                        Case{"file:///c/a.jpg", "\"\""}, Case{"", "\"\""}}) {
    // Each round stores under the same track URI, so the new metadata has to replace the entry of
    // the round before.
    TrackMetadata meta;
    meta.albumArtURI = c.art;
    play_track("http://h/t.flac", meta);
    EXPECT_EQ(member(status_json(Config{}), "cover"), c.cover) << c.art;
  }
}

TEST_F(Status, DurationFromTheMetadataOrElseTheEngine) {
  // The engine reports 1999 ms and the expected value is 1: the duration is cut down to whole
  // seconds, where rounding would give 2.
  ASSERT_TRUE(start_engine("0,0,1999,1"));
  struct Case {
    const char* name;
    bool with_metadata;
    bool has_duration;
    double seconds;
    const char* expected;
  };
  // A metadata duration of 0 counts as unknown and falls back to the engine just like a missing
  // one; only the 200 takes precedence over the engine's value.
  const Case cases[] = {
      {"no metadata", false, false, 0, "1"},
      {"metadata without duration", true, false, 0, "1"},
      {"metadata duration 0", true, true, 0, "1"},
      {"metadata duration 200", true, true, 200, "200"},
  };
  for (const Case& c : cases) {
    // The reset and a URI made from the case name keep metadata of an earlier case from being
    // found for this one.
    reset_player_state(player_state_holder());
    const std::string uri = std::string("http://h/") + c.name;
    if (c.with_metadata) {
      TrackMetadata meta;
      meta.hasDuration = c.has_duration;
      meta.durationSeconds = c.seconds;
      play_track(uri, meta);
    } else {
      update_player_state(player_state_holder(),
                          [&](PlayerState& s) { start_single_track(s, uri); });
    }
    const std::string json = status_json(Config{});
    EXPECT_EQ(member(json, "durationSec"), c.expected) << c.name;
    // With the error false, the fallback value is known to come from an engine that answered.
    EXPECT_EQ(member(json, "error"), "false") << c.name;
  }
}

TEST_F(Status, NextTrackWithoutMetadataIsEmpty) {
  TrackMetadata meta;
  meta.title = "Now";
  play_track("http://h/now.flac", meta);
  update_player_state(player_state_holder(),
                      [](PlayerState& s) { set_next_track(s, "http://h/next.flac"); });
  const std::string json = status_json(Config{});
  EXPECT_EQ(member(json, "title"), "\"Now\"");
  // The next URI has no stored metadata, so its texts must be empty and must not be borrowed from
  // the current track.
  EXPECT_EQ(member(json, "nextTitle"), "\"\"");
  EXPECT_EQ(member(json, "nextArtist"), "\"\"");
}

class Streams : public Status {
 protected:
  // Streams read the player state and the engine, so they are ended before the base class takes
  // those down. The base call must stay, since this override replaces it.
  void TearDown() override {
    end_status_streams();
    Status::TearDown();
  }
};

TEST_F(Streams, FirstMessageAtOnceThenOnlyAfterAWakeUp) {
  SetupServer server;
  // Declared after the server, the reader is destroyed first: its connection is closed and its
  // thread joined while the server still runs.
  StreamReader reader(server.port());
  ASSERT_TRUE(reader.wait_for_messages(1, 5000));
  const std::string first = reader.text();
  // The retry line tells an event-stream client to wait 3000 ms before it reconnects. It shares
  // one block with the first data line, so the two count as a single message.
  EXPECT_TRUE(first.starts_with("retry: 3000\ndata: {\"name\":")) << first;
  EXPECT_TRUE(first.ends_with("}\n\n"));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(reader.messages(), 1u);  // nothing changed: nothing more is sent

  update_player_state(player_state_holder(),
                      [](PlayerState& s) { start_single_track(s, "http://h/changed.flac"); });
  wake_status_streams();
  ASSERT_TRUE(reader.wait_for_messages(2, 5000));
  // The collected text only grows, so cutting off the length of the first copy leaves exactly what
  // came after it.
  const std::string second = reader.text().substr(first.size());
  EXPECT_TRUE(second.starts_with("data: {")) << second;  // no retry line after the first
  EXPECT_NE(second.find("\"uri\":\"http://h/changed.flac\""), std::string::npos);
}

// Messages are not held back to gather wake-ups: how many of the three a busy machine
// merges is its own affair, but never more than one message each, the last with the newest.
TEST_F(Streams, WakeUpsInQuickSuccessionGiveAtMostOneMessageEachTheLastWithTheNewest) {
  SetupServer server;
  StreamReader reader(server.port());
  ASSERT_TRUE(reader.wait_for_messages(1, 5000));
  for (int i = 1; i <= 3; ++i) {
    update_player_state(player_state_holder(), [i](PlayerState& s) {
      start_single_track(s, "http://h/" + std::to_string(i) + ".flac");
    });
    wake_status_streams();
  }
  ASSERT_TRUE(reader.wait_for_messages(2, 5000));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const size_t n = reader.messages();
  EXPECT_GE(n, 2u);
  // The upper bound is the first message plus one for each of the three wake-ups; the lower bound
  // of 2 is the case where all three were merged.
  EXPECT_LE(n, 4u);
  const std::string text = reader.text();
  const size_t last = text.rfind("data: ");
  EXPECT_NE(text.find("\"uri\":\"http://h/3.flac\"", last), std::string::npos) << text;
}

TEST_F(Streams, AFifthStreamEndsTheOldestAtOnce) {
  SetupServer server;
  // A StreamReader cannot be moved, as it holds a mutex and its thread keeps a pointer to it, so
  // the vector stores pointers.
  std::vector<std::unique_ptr<StreamReader>> readers;
  for (int i = 0; i < 4; ++i) {
    readers.push_back(std::make_unique<StreamReader>(server.port()));
    // Waiting for each first message before opening the next stream fixes the order, so readers[0]
    // is certain to be the oldest.
    ASSERT_TRUE(readers.back()->wait_for_messages(1, 5000));
  }
  EXPECT_EQ(open_status_stream_count(), 4u);
  readers.push_back(std::make_unique<StreamReader>(server.port()));
  ASSERT_TRUE(readers.back()->wait_for_messages(1, 5000));
  // No wake-up has been sent yet, so the end must come from the fifth stream opening and not from
  // a later write.
  EXPECT_TRUE(readers[0]->wait_for_end(2000));
  EXPECT_EQ(readers[0]->messages(), 1u);
  EXPECT_EQ(open_status_stream_count(), 4u);

  wake_status_streams();
  for (size_t i = 1; i < readers.size(); ++i) {
    EXPECT_TRUE(readers[i]->wait_for_messages(2, 5000)) << i;
    EXPECT_FALSE(readers[i]->ended()) << i;
  }
  EXPECT_EQ(readers[0]->messages(), 1u);
}

TEST_F(Streams, AClosedBrowserFreesItsPlaceAtTheNextWakeUp) {
  SetupServer server;
  {
    // The block's end destroys the reader, which closes the connection the way a closed browser
    // would.
    StreamReader gone(server.port());
    ASSERT_TRUE(gone.wait_for_messages(1, 5000));
  }
  EXPECT_EQ(open_status_stream_count(), 1u);  // noticed only when a write fails
  wake_status_streams();
  // The write that fails happens on a server thread after the wake-up call has returned, so the
  // count is polled for up to about two seconds.
  for (int i = 0; i < 200 && open_status_stream_count() != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(open_status_stream_count(), 0u);
}

// A minimal SOAP request as a control point sends it.
httplib::Result soap(httplib::Client& client, const std::string& action,
                     const std::string& args) {
  // The action name has to agree in the opening tag, the closing tag and the SOAPACTION header.
  // The arguments are inserted as they are, so callers pass finished XML elements.
  const std::string body =
      "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:" + action +
      " xmlns:u=\"urn:schemas-upnp-org:service:AVTransport:1\"><InstanceID>0</InstanceID>" +
      args + "</u:" + action + "></s:Body></s:Envelope>";
  return client.Post("/renderer/AVTransport",
                     {{"SOAPACTION", "\"urn:schemas-upnp-org:service:AVTransport:1#" + action +
                                         "\""}},
                     body, "text/xml; charset=\"utf-8\"");
}

TEST_F(Streams, ASoapPlayGivesExactlyOneMoreMessage) {
  // The dispatcher is started once for the process and not stopped here, so the static flag keeps
  // a repeated run of this test from starting it again.
  static bool dispatcher_started = false;
  if (!dispatcher_started) {
    playerevents::start(Config{});
    dispatcher_started = true;
  }
  // The engine reports the transport change (0x1) before it answers Play (request 3).
  ASSERT_TRUE(start_engine("2,0,337000,1", {"--event-on=3:1"}));
  SetupServer server;
  httplib::Client client = server.client();
  const auto set = soap(client, "SetAVTransportURI",
                        "<CurrentURI>http://127.0.0.1:9/a.flac</CurrentURI>"
                        "<CurrentURIMetaData></CurrentURIMetaData>");
  ASSERT_TRUE(set);
  ASSERT_EQ(set->status, 200) << set->body;

  StreamReader reader(server.port());
  ASSERT_TRUE(reader.wait_for_messages(1, 5000));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the URI change's pass
  // Counted and not assumed to be 1, because setting the URI may already have added a message to
  // the first one.
  const size_t before = reader.messages();

  const auto play = soap(client, "Play", "<Speed>1</Speed>");
  ASSERT_TRUE(play);
  ASSERT_EQ(play->status, 200) << play->body;
  ASSERT_TRUE(reader.wait_for_messages(before + 1, 2000));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // The wait above shows that a message arrives; the pause after it gives a second one time to
  // appear. The engine's event and the Play action together must lead to a single message.
  EXPECT_EQ(reader.messages(), before + 1);
  const std::string text = reader.text();
  // The search starts at the last data line, so a PLAYING in an earlier message cannot satisfy it.
  EXPECT_NE(text.find("\"state\":\"PLAYING\"", text.rfind("data: ")), std::string::npos);
}

}  // namespace
