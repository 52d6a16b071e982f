// The whole renderer with OpenHome on, in a test-LAN namespace: a playlist made over SOAP is
// in Playlist.xml once the quiet time is over, and comes back after the renderer was killed
// with SIGKILL and started again; three FLAC entries reach a virtual DAC as one unbroken
// stream. Needs root for the namespace; skips otherwise.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "common/testing/audio_fixtures.h"
#include "common/xml.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/system.h"
#include "platform/tests/testlan.h"

namespace {

const std::string kHalvex = std::string(ORVEL_BINARY_DIR) + "/renderer/Halvex";
const std::string kTestLan = std::string(ORVEL_SOURCE_DIR) + "/scripts/testlan.sh";

// Shell functions of the runs: up N waits for the Nth start in the log, soap ACTION ARGS
// posts one Playlist action.
const char* kShellHelpers = R"sh(
    up() {
      for _ in $(seq 300); do
        [ "$(grep -c 'all subsystem threads started' "$log")" -ge "$1" ] && return 0
        sleep 0.1
      done
      return 1
    }
    soap() {
      curl -s --max-time 10 -H 'Content-Type: text/xml' \
        -H "SOAPACTION: \"urn:av-openhome-org:service:Playlist:1#$1\"" \
        --data-binary "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body><u:$1 xmlns:u=\"urn:av-openhome-org:service:Playlist:1\">$2</u:$1></s:Body></s:Envelope>" \
        http://10.77.0.2:18310/renderer/Playlist
    }
)sh";

// Runs the script (with the helpers, $halvex and $log) in a namespace of its own.
int run_in_lan(const std::string& script, const std::string& log, const std::vector<std::string>& more) {
  platform::SpawnOptions run;
  run.program = "/bin/bash";
  run.args = {kTestLan, "/bin/bash", "-c", std::string("halvex=$1 log=$2\n") + kShellHelpers + script, "playlist", kHalvex, log};
  run.args.insert(run.args.end(), more.begin(), more.end());
  platform::Process p;
  if (platform::process_spawn(run, &p) != platform::kProcessOk) return -1;
  if (platform::process_wait(p, 180000) != platform::kProcessOk) platform::process_terminate_group(p, 5000);
  const int code = p.exit_code;
  platform::process_close(p);
  return code;
}

// A fresh ProgramData with Halvex.ini (OpenHome on, small buffers, extra lines at the end),
// named in the environment the runs inherit.
std::string data_folder(const std::string& extra) {
  char tmpl[] = "/tmp/halvex-playlist-XXXXXX";
  const std::string data = mkdtemp(tmpl) ? tmpl : "/tmp/halvex-playlist";
  platform::create_folders(data + "/Halvex");
  platform::write_file_replace(data + "/Halvex/Halvex.ini",
                               "logFile=" + data + "/Halvex/Halvex.log\nstreamBufMb=4\noutputBufMb=4\nhttpPort=18310\n"
                               "eventPort=18311\npinCores=0\nopenHome=1\n" + extra,
                               platform::ReplaceMode::kReplaceOnly);
  setenv("ProgramData", data.c_str(), 1);
  setenv("ORVEL_NO_REALTIME", "1", 1);
  return data;
}

TEST(PlaylistRun, APlaylistSurvivesAKilledRenderer) {
  if (!testlan::can_make_namespace()) GTEST_SKIP() << "no network namespace (needs root): skipped";
  const std::string data = data_folder("");
  const std::string log = data + "/Halvex/Halvex.log";
  const std::string answers = data + "/answers";
  const std::string script = R"sh(
    answers=$3
    "$halvex" & pid=$!
    up 1 || exit 3
    for id in 0 1 2; do
      soap Insert "<AfterId>$id</AfterId><Uri>http://10.77.0.9/t$id.flac?a=1&amp;b=2</Uri><Metadata></Metadata>" > /dev/null
    done
    soap SetRepeat "<Value>1</Value>" > /dev/null
    sleep 3.5
    kill -KILL "$pid"; wait "$pid" 2>/dev/null
    "$halvex" & pid=$!
    up 2 || exit 4
    { soap IdArray ""; soap Repeat ""; soap Read "<Id>3</Id>"; } >> "$answers"
    kill -INT "$pid"; wait "$pid" || true
  )sh";
  EXPECT_EQ(run_in_lan(script, log, {answers}), 0);
  const std::string text = platform::read_file(log).value_or("");
  const std::string got = platform::read_file(answers).value_or("");
  EXPECT_NE(got.find("<Array>AAAAAQAAAAIAAAAD</Array>"), std::string::npos) << got << text;
  EXPECT_NE(got.find("<Token>1</Token>"), std::string::npos) << got;  // the token starts afresh
  EXPECT_NE(got.find("<Value>true</Value>"), std::string::npos) << got;
  EXPECT_NE(got.find("<Uri>http://10.77.0.9/t2.flac?a=1&amp;b=2</Uri>"), std::string::npos) << got;
  EXPECT_NE(text.find("[INFO] [openhome] playlist loaded: 3 track(s) from " + data + "/Halvex/Playlist.xml"),
            std::string::npos)
      << text;
  std::filesystem::remove_all(data);
}

TEST(PlaylistRun, ThreeFlacEntriesReachTheDacAsOneStream) {
  if (!testlan::can_make_namespace()) GTEST_SKIP() << "no network namespace (needs root): skipped";
  const std::string data = data_folder(
      "outputDevice=Bench DAC\nidleTimeoutSec=0\n[DAC Bench DAC]\nbackendPriority=wasapi\nlatencyMs=200\nbitDepthMode=0\n");
  const std::string log = data + "/Halvex/Halvex.log";
  const std::string capture = data + "/capture.raw";
  // A virtual DAC 20 times faster than real time that keeps every byte it plays.
  ASSERT_TRUE(platform::write_file_replace(
      data + "/audio-devices.ini",
      "[device Bench DAC]\npresent=1\ninstanceId=USB\\VID_20B1&PID_0008\\1\nformFactor=10\nrates=44100\n"
      "formats=24/32\nspeed=20\ndefaultPeriodMs=10\nminPeriodMs=1\ncapture=" + capture + "\n",
      platform::ReplaceMode::kReplaceOnly));
  setenv("ORVEL_AUDIO_DEVICES", (data + "/audio-devices.ini").c_str(), 1);

  // Three tracks whose samples count on across them: one unbroken pattern when joined.
  std::vector<int32_t> want;
  std::string inserts;
  const uint32_t lengths[] = {30011, 20000, 25013};
  uint32_t offset = 0;
  for (int i = 0; i < 3; ++i) {
    std::vector<int32_t> samples(size_t{lengths[i]} * 2);
    for (uint32_t f = 0; f < lengths[i]; ++f)
      for (uint32_t c = 0; c < 2; ++c) samples[2 * f + c] = fixtures::pattern_sample(f + offset, c, 16);
    offset += lengths[i];
    const fixtures::Bytes flac = fixtures::make_flac({.bits = 16, .frames = lengths[i]}, samples);
    ASSERT_FALSE(flac.empty());
    const std::string path = data + "/t" + std::to_string(i) + ".flac";
    ASSERT_TRUE(platform::write_file_replace(path, std::string(flac.begin(), flac.end()), platform::ReplaceMode::kReplaceOnly));
    for (int32_t v : fixtures::frames_of(samples, 2, 16)) want.push_back(static_cast<int32_t>(static_cast<uint32_t>(v) & 0xFFFFFF00u));
    const std::string didl = "<DIDL-Lite><item><dc:title>T" + std::to_string(i) +
                             "</dc:title><res protocolInfo=\"http-get:*:audio/flac:*\">file://" + path + "</res></item></DIDL-Lite>";
    inserts += "soap Insert '<AfterId>" + std::to_string(i) + "</AfterId><Uri>file://" + path + "</Uri><Metadata>" +
               xml_escape(didl) + "</Metadata>' > /dev/null\n";
  }
  const std::string script = R"sh(
    "$halvex" & pid=$!
    up 1 || exit 3
)sh" + inserts + R"sh(
    soap Play "" > /dev/null
    for _ in $(seq 600); do grep -q 'end of playlist' "$log" && break; sleep 0.1; done
    kill -INT "$pid"; wait "$pid" || true
  )sh";
  EXPECT_EQ(run_in_lan(script, log, {}), 0);
  const std::string text = platform::read_file(log).value_or("");
  // The engine moved on by itself each time: nothing was started anew between entries.
  EXPECT_NE(text.find("now on playlist track 2 (2 of 3)"), std::string::npos) << text;
  EXPECT_NE(text.find("now on playlist track 3 (3 of 3)"), std::string::npos) << text;
  EXPECT_NE(text.find("end of playlist"), std::string::npos) << text;
  EXPECT_EQ(text.find("track ended with nothing queued"), std::string::npos) << text;
  // Every frame once, in order: the capture's sound is the three tracks joined.
  const std::string bytes = platform::read_file(capture).value_or("");
  std::vector<int32_t> got;
  for (size_t i = 0; i + 8 <= bytes.size(); i += 8) {
    int32_t frame[2];
    std::memcpy(frame, bytes.data() + i, 8);
    if (frame[0] != 0 || frame[1] != 0) got.insert(got.end(), frame, frame + 2);
  }
  EXPECT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want);
  std::filesystem::remove_all(data);
}

}  // namespace
