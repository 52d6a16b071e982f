// Gapless playback end to end through SOAP: the real Halvex in a test LAN of its own, a
// control point setting the current and the next track over HTTP, a loopback server (or the
// real media server) for the audio, and a virtual DAC that captures every byte it plays.
// Samples encode their frame index, so a lost, doubled or reordered frame at the boundary
// shows in the capture.
#include <httplib.h>

#include <gtest/gtest.h>

#include <cstring>
#include <cstdint>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/xml.h"
#include "common/testing/audio_fixtures.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/signals.h"
#include "platform/system.h"
#include "platform/tests/test_support.h"
#include "platform/tests/testlan.h"
#include "renderer/playback/tests/soap_support.h"

namespace {

using playback::at_dac;
using soap::didl_for;
using soap::kBoundMs;
using soap::Program;
using soap::soap_body;
using soap::soap_value;
using soap::wait_for_text;

const std::string kHalvex = std::string(ORVEL_BINARY_DIR) + "/renderer/Halvex";
constexpr const char* kDac = "Gapless DAC";
constexpr int kHttpPort = 18400;
// The renderer's port in this test process: each case has its own, since ctest may run
// them side by side in one test LAN.
int http_port = kHttpPort;

std::string avtransport(const std::string& action, const std::string& args = "") {
  return soap::avtransport(http_port, action, args);
}

std::string transport_state() { return soap_value(avtransport("GetTransportInfo"), "CurrentTransportState"); }

// Every non-silent frame of the 24-in-32 capture, in order.
std::vector<int32_t> audible_frames(const std::string& bytes) {
  std::vector<int32_t> s(bytes.size() / 4);
  if (!s.empty()) std::memcpy(s.data(), bytes.data(), s.size() * 4);
  return playback::audible_frames(s);
}

// A loopback server for the two tracks, stopped with the object.
struct MediaServer {
  httplib::Server server;
  std::thread thread;
  int port = 0;
  MediaServer(const fixtures::Bytes& a, const fixtures::Bytes& b) {
    server.Get("/a.wav", [a](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(a.begin(), a.end()), "audio/wav");
    });
    server.Get("/b.wav", [b](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(b.begin(), b.end()), "audio/wav");
    });
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
  }
  ~MediaServer() {
    server.stop();
    thread.join();
  }
  std::string url(const char* name) const {
    return "http://127.0.0.1:" + std::to_string(port) + "/" + name;
  }
};

// Two tracks cut from one run of frame-indexed samples: A's last frame and B's first
// are neighbours, so a gap, an overlap or a repeat at the boundary cannot hide.
struct TwoTracks {
  uint32_t a_frames = 44100, b_frames = 30011;
  fixtures::PcmLayout whole{.rate = 44100, .bits = 24, .frames = a_frames + b_frames};
  fixtures::Bytes a_wav, b_wav;
  TwoTracks() {
    const std::vector<int32_t> samples = fixtures::pcm_samples(whole);
    const std::vector<int32_t> a_samples(samples.begin(), samples.begin() + 2 * a_frames);
    const std::vector<int32_t> b_samples(samples.begin() + 2 * a_frames, samples.end());
    a_wav = fixtures::make_wav({.rate = 44100, .bits = 24, .frames = a_frames}, a_samples);
    b_wav = fixtures::make_wav({.rate = 44100, .bits = 24, .frames = b_frames}, b_samples);
  }
};

// Starts Halvex in dir on the capturing DAC, sends a_url then b_url as the next track,
// plays, and checks that the transport stays PLAYING across the boundary and that the
// capture is exactly both tracks' frames; then ends the renderer with Ctrl+C.
void play_gapless(const testsupport::TempDir& dir, const TwoTracks& tracks, const std::string& a_url,
                  const std::string& b_url) {
  const std::string capture = dir.file("capture.raw");
  const std::string log = dir.file("Halvex/Halvex.log");
  dir.put("Halvex/Halvex.ini",
          "logFile=" + log + "\nstreamBufMb=4\noutputBufMb=4\noutputDevice=" + kDac +
              "\nhttpPort=" + std::to_string(http_port) + "\neventPort=" +
              std::to_string(http_port + 1) + "\nidleTimeoutSec=0\npinCores=0\n\n[DAC " + kDac +
              "]\nbackendPriority=wasapi\nbitDepthMode=0\n");
  const std::string devices = dir.put(
      "audio-devices.ini", "[device " + std::string(kDac) +
                               "]\npresent=1\ninstanceId=USB\\VID_20B1&PID_0009\\1\nformFactor=1\n"
                               "rates=44100\nformats=24/32\nspeed=20\ndefaultPeriodMs=10\n"
                               "minPeriodMs=1\ncapture=" + capture + "\n");
  const uint32_t a_frames = tracks.a_frames, b_frames = tracks.b_frames;

  platform::SpawnOptions run;
  run.program = kHalvex;
  run.env = {"ProgramData=" + dir.str(), "ORVEL_AUDIO_DEVICES=" + devices, "ORVEL_NO_REALTIME=1"};
  Program halvex;
  ASSERT_EQ(platform::process_spawn(run, &halvex.process), platform::kProcessOk);
  ASSERT_TRUE(wait_for_text(log, "all subsystem threads started"));
  ASSERT_TRUE(wait_for_text(log, "HTTP/SOAP server listening"));

  avtransport("SetAVTransportURI", "<CurrentURI>" + a_url + "</CurrentURI><CurrentURIMetaData>" +
                                       xml_escape(didl_for(a_url, "A")) + "</CurrentURIMetaData>");
  avtransport("SetNextAVTransportURI", "<NextURI>" + b_url + "</NextURI><NextURIMetaData>" +
                                           xml_escape(didl_for(b_url, "B")) + "</NextURIMetaData>");
  avtransport("Play", "<Speed>1</Speed>");

  // Across the boundary — until the capture holds A and half of B — every transport
  // state seen is PLAYING. (At the very end the engine may report STOPPED while its last
  // periods are still on their way into the capture.)
  const auto audible_count = [&] {
    return audible_frames(platform::read_file(capture).value_or("")).size() / 2;
  };
  std::set<std::string> states;
  std::string trace;
  const uint64_t end = platform::monotonic_ms() + kBoundMs;
  while (platform::monotonic_ms() < end && audible_count() < a_frames + b_frames / 2) {
    const std::string st = transport_state();
    const size_t at = audible_count();  // a state read as the track ran out does not count
    if (at >= a_frames + b_frames / 2) break;
    if (!states.count(st)) trace += st + "@" + std::to_string(at) + " ";
    states.insert(st);
    platform::sleep_ms(10);
  }
  EXPECT_EQ(states, std::set<std::string>{"PLAYING"}) << trace;
  while (platform::monotonic_ms() < end && audible_count() < tracks.whole.frames) platform::sleep_ms(10);

  const std::vector<int32_t> want = at_dac(fixtures::expected_frames(tracks.whole));
  const std::vector<int32_t> got = audible_frames(platform::read_file(capture).value_or(""));
  ASSERT_EQ(got.size(), want.size()) << platform::read_file(log).value_or("(no log)");
  EXPECT_TRUE(got == want) << "the capture is not A followed by B";

  ASSERT_EQ(platform::console_send(halvex.process.pid, platform::kConsoleCtrlC), 0);
  EXPECT_EQ(platform::process_wait(halvex.process, 15000), platform::kProcessOk);
  EXPECT_EQ(halvex.process.exit_code, 0);
}

TEST(SoapGapless, NextTrackFollowsWithoutAGapAndTheTransportStaysPlaying) {
  RUN_INSIDE_TEST_LAN();
  testsupport::TempDir dir;
  const TwoTracks tracks;
  MediaServer media(tracks.a_wav, tracks.b_wav);
  play_gapless(dir, tracks, media.url("a.wav"), media.url("b.wav"));
}

// The DAC is off when the renderer starts and was never probed: Play is refused; switched
// on, it is probed as it arrives and the track plays, with the idle close on (as by
// default), so that no open could have learnt what the DAC takes.
TEST(SoapGapless, ADacSwitchedOnAfterTheStartIsProbedAndPlays) {
  RUN_INSIDE_TEST_LAN();
  constexpr int kPort = kHttpPort + 40;  // its own: the other cases may run beside it
  testsupport::TempDir dir;
  const TwoTracks tracks;
  MediaServer media(tracks.a_wav, tracks.b_wav);
  const std::string capture = dir.file("capture.raw");
  const std::string log = dir.file("Halvex/Halvex.log");
  dir.put("Halvex/Halvex.ini",
          "logFile=" + log + "\nstreamBufMb=4\noutputBufMb=4\noutputDevice=" + kDac + "\nhttpPort=" +
              std::to_string(kPort) + "\neventPort=" + std::to_string(kPort + 1) +
              "\nidleTimeoutSec=3\npinCores=0\n\n[DAC " + kDac + "]\nbackendPriority=wasapi\nbitDepthMode=0\n");
  const auto devices = [&](bool present) {
    return dir.put("audio-devices.ini", "[device " + std::string(kDac) + "]\npresent=" + (present ? "1" : "0") +
                                            "\ninstanceId=USB\\VID_20B1&PID_0009\\1\nformFactor=1\nrates=44100\n"
                                            "formats=24/32\nspeed=20\ndefaultPeriodMs=10\nminPeriodMs=1\ncapture=" +
                                            capture + "\n");
  };
  platform::SpawnOptions run;
  run.program = kHalvex;
  run.env = {"ProgramData=" + dir.str(), "ORVEL_AUDIO_DEVICES=" + devices(false), "ORVEL_NO_REALTIME=1"};
  Program halvex;
  ASSERT_EQ(platform::process_spawn(run, &halvex.process), platform::kProcessOk);
  ASSERT_TRUE(wait_for_text(log, "HTTP/SOAP server listening"));
  const std::string uri = media.url("a.wav");
  const std::string set_uri = "<CurrentURI>" + uri + "</CurrentURI><CurrentURIMetaData>" +
                              xml_escape(didl_for(uri, "A")) + "</CurrentURIMetaData>";
  const auto post = [&](const std::string& action, const std::string& args) {
    httplib::Client client("127.0.0.1", kPort);
    client.set_read_timeout(30, 0);
    auto res = client.Post("/renderer/AVTransport",
                           {{"SOAPACTION", "\"urn:schemas-upnp-org:service:AVTransport:1#" + action + "\""}},
                           soap_body(action, args), "text/xml; charset=\"utf-8\"");
    return res ? res->status : 0;
  };
  EXPECT_EQ(post("SetAVTransportURI", set_uri), 500);  // refused: no DAC

  devices(true);
  const uint64_t end = platform::monotonic_ms() + kBoundMs;
  int status = 0;
  while ((status = post("SetAVTransportURI", set_uri)) != 200 && platform::monotonic_ms() < end) platform::sleep_ms(50);
  ASSERT_EQ(status, 200) << platform::read_file(log).value_or("");
  ASSERT_EQ(post("Play", "<Speed>1</Speed>"), 200) << platform::read_file(log).value_or("");
  while (platform::monotonic_ms() < end &&
         audible_frames(platform::read_file(capture).value_or("")).size() / 2 < tracks.a_frames)
    platform::sleep_ms(10);
  const std::vector<int32_t> whole = at_dac(fixtures::expected_frames(tracks.whole));
  EXPECT_TRUE(audible_frames(platform::read_file(capture).value_or("")) ==
              std::vector<int32_t>(whole.begin(), whole.begin() + 2 * tracks.a_frames))
      << platform::read_file(log).value_or("");
  EXPECT_NE(platform::read_file(dir.file("Halvex/Halvex.probe")).value_or("").find(std::string(kDac) + "\tw\t44100"),
            std::string::npos);
  ASSERT_EQ(platform::console_send(halvex.process.pid, platform::kConsoleCtrlC), 0);
  EXPECT_EQ(platform::process_wait(halvex.process, 15000), platform::kProcessOk);
}

// The media server's res addresses of an album's tracks, in the album's order: Browse "A",
// then the first album's children, over SOAP as a control point does.
std::vector<std::string> album_track_urls(const std::string& base) {
  const auto browse = [&](const std::string& id) {
    httplib::Client client("10.77.0.2", 9400);
    client.set_read_timeout(30, 0);
    const std::string body =
        "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>"
        "<u:Browse xmlns:u=\"urn:schemas-upnp-org:service:ContentDirectory:1\"><ObjectID>" + id +
        "</ObjectID><BrowseFlag>BrowseDirectChildren</BrowseFlag><Filter>*</Filter><StartingIndex>0"
        "</StartingIndex><RequestedCount>0</RequestedCount><SortCriteria></SortCriteria></u:Browse>"
        "</s:Body></s:Envelope>";
    auto res = client.Post("/ctl/ContentDirectory",
                           {{"SOAPACTION", "\"urn:schemas-upnp-org:service:ContentDirectory:1#Browse\""}}, body,
                           "text/xml; charset=\"utf-8\"");
    return res && res->status == 200 ? xml_unescape(res->body) : std::string();
  };
  const std::string albums = browse("A");
  const size_t at = albums.find("<container id=\"A:");
  if (at == std::string::npos) return {};
  const std::string album = albums.substr(at + 15, 18);
  const std::string tracks = browse(album);
  std::vector<std::string> urls;
  for (size_t p = tracks.find(base); p != std::string::npos; p = tracks.find(base, p + 1)) {
    const size_t close = tracks.find('<', p);
    if (tracks.compare(p, base.size() + 7, base + "/media/") == 0) urls.push_back(tracks.substr(p, close - p));
  }
  return urls;
}

// The same two tracks in a folder of the real media server, found by browsing it, in the
// same test LAN. The renderer asks the server for the files' paths (it is on the same PC)
// and plays them from disk; with addresses whose decoration it does not take for the
// server's own (the extension is decoration to the server) it streams them over HTTP.
TEST(SoapGapless, TracksOfTheMediaServerPlayGaplessFromDiskAndOverHttp) {
  RUN_INSIDE_TEST_LAN();
  http_port = kHttpPort + 50;
  const std::string biblorn = std::string(ORVEL_BINARY_DIR) + "/server/Biblorn";
  testsupport::TempDir dir;
  const TwoTracks tracks;
  dir.put("music/Album/01 A.wav", std::string(tracks.a_wav.begin(), tracks.a_wav.end()));
  dir.put("music/Album/02 B.wav", std::string(tracks.b_wav.begin(), tracks.b_wav.end()));
  const std::string server_log = dir.file("Biblorn/Biblorn.log");
  dir.put("Biblorn/Biblorn.ini",
          "folder=" + dir.file("music") + "\nlogFile=" + server_log + "\nlogLevel=2\npinCores=0\n");
  platform::SpawnOptions run;
  run.program = biblorn;
  run.env = {"ProgramData=" + dir.str()};
  Program server;
  ASSERT_EQ(platform::process_spawn(run, &server.process), platform::kProcessOk);
  ASSERT_TRUE(wait_for_text(server_log, "scan finished: 2 tracks"));
  ASSERT_TRUE(wait_for_text(server_log, "HTTP server listening on port 9400"));
  std::vector<std::string> urls;
  for (int i = 0; i < 50 && urls.size() != 2; ++i) {  // the port is bound just after the line
    urls = album_track_urls("http://10.77.0.2:9400");
    if (urls.size() != 2) platform::sleep_ms(100);
  }
  ASSERT_EQ(urls.size(), 2u) << platform::read_file(server_log).value_or("");
  {
    testsupport::TempDir renderer;
    play_gapless(renderer, tracks, urls[0], urls[1]);
  }
  std::string log = platform::read_file(server_log).value_or("");
  EXPECT_NE(log.find("[INFO] [http] local path of 01 A.wav given to 10.77.0.2\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[INFO] [http] local path of 02 B.wav given to 10.77.0.2\n"), std::string::npos) << log;
  {
    testsupport::TempDir renderer;
    play_gapless(renderer, tracks, urls[0] + "_", urls[1] + "_");
  }
  ASSERT_TRUE(wait_for_text(server_log, "GET 02 B.wav"));
  log = platform::read_file(server_log).value_or("");
  for (const uint32_t frames : {tracks.a_frames, tracks.b_frames}) {
    const std::string name = frames == tracks.a_frames ? "01 A.wav" : "02 B.wav";
    const std::string bytes = std::to_string(44 + frames * 6);
    std::string grouped;
    for (size_t i = 0; i < bytes.size(); ++i) {
      if (i != 0 && (bytes.size() - i) % 3 == 0) grouped += ',';
      grouped += bytes[i];
    }
    EXPECT_NE(log.find("[DEBUG] [http] GET " + name), std::string::npos) << log;
    EXPECT_NE(log.find(" of " + grouped + " bytes in "), std::string::npos) << name << "\n" << log;
  }
  ASSERT_EQ(platform::console_send(server.process.pid, platform::kConsoleCtrlC), 0);
  EXPECT_EQ(platform::process_wait(server.process, 15000), platform::kProcessOk);
}

}  // namespace
