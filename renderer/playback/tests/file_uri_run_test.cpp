// The whole renderer in a test LAN: "file:" addresses from a control point on another
// host (10.77.0.3, in a namespace of its own behind lan1) are refused by AVTransport and
// by the OpenHome playlist, a FIFO is refused for a control point on this PC, and a
// regular file from this PC then plays on a virtual DAC. Needs root for the namespaces;
// skips otherwise.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/testing/audio_fixtures.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/tests/testlan.h"
#include "renderer/host/tests/halvex_run_support.h"

namespace {

using halvexrun::kHalvex;
using halvexrun::kTestLan;

// up waits for the renderer; lan_peer puts lan1 into a namespace of its own with
// 10.77.0.3 ($peer names it); soap [nsenter...] SERVICE URN ACTION ARGS posts one action,
// from this host or, with "peer" first, from the other one.
const char* kScript = R"sh(
  up() {
    for _ in $(seq 300); do
      grep -q 'all subsystem threads started' "$log" && return 0
      sleep 0.1
    done
    return 1
  }
  lan_peer() {
    unshare -n sleep 600 & peer=$!
    for _ in $(seq 100); do
      [ "$(readlink /proc/$peer/ns/net)" != "$(readlink /proc/self/ns/net)" ] && break
      sleep 0.05
    done
    ip link set lan1 netns "$peer" &&
      nsenter -t "$peer" -n sh -c 'ip link set lo up && ip addr add 10.77.0.3/24 dev lan1 && ip link set lan1 up'
  }
  soap() {
    run=""
    if [ "$1" = peer ]; then run="nsenter -t $peer -n"; shift; fi
    $run curl -s --max-time 10 -H 'Content-Type: text/xml' -H "SOAPACTION: \"$2#$3\"" \
      --data-binary "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body><u:$3 xmlns:u=\"$2\">$4</u:$3></s:Body></s:Envelope>" \
      "http://10.77.0.2:18320/renderer/$1"
  }
  avt="urn:schemas-upnp-org:service:AVTransport:1"
  pl="urn:av-openhome-org:service:Playlist:1"
  uri() { echo "<InstanceID>0</InstanceID><CurrentURI>file://$1</CurrentURI><CurrentURIMetaData></CurrentURIMetaData>"; }

  trap 'kill -KILL ${pid:-} ${peer:-} 2>/dev/null' EXIT  # a failed run leaves nothing behind
  "$halvex" & pid=$!
  up || exit 3
  lan_peer || exit 4
  # The LAN host reaches the renderer (an http address is taken from it)...
  soap peer AVTransport "$avt" SetNextAVTransportURI \
    "<InstanceID>0</InstanceID><NextURI>http://10.77.0.3/x.flac</NextURI><NextURIMetaData></NextURIMetaData>" > "$out/lan-http.xml"
  # ...but none of its file: addresses.
  soap peer AVTransport "$avt" SetAVTransportURI "$(uri "$track")" > "$out/lan-set.xml"
  soap peer Playlist "$pl" Insert "<AfterId>0</AfterId><Uri>file://$track</Uri><Metadata></Metadata>" > "$out/lan-insert.xml"
  soap AVTransport "$avt" SetAVTransportURI "$(uri "$fifo")" > "$out/fifo.xml"
  soap AVTransport "$avt" SetAVTransportURI "$(uri "$track")" > "$out/local-set.xml"
  soap AVTransport "$avt" Play "<InstanceID>0</InstanceID><Speed>1</Speed>" > "$out/local-play.xml"
  for _ in $(seq 300); do [ -s "$capture" ] && break; sleep 0.1; done
  kill -INT "$pid"; wait "$pid" || true
  pid=""
  exit 0
)sh";

// Prepares the settings, the virtual DAC and the audio files, runs kScript once through kTestLan,
// and then judges the run from what it left in the temporary folder: one answer file per SOAP
// call, the log and the captured output. The script only collects answers, so the rules about who
// may send which address are all checked here.
TEST(FileUriRun, FileAddressesOnlyFromThisPcAndOnlyRegularFiles) {
  if (!testlan::can_make_namespace()) GTEST_SKIP() << "no network namespace (needs root): skipped";
  // mkdtemp writes the chosen name over the X characters, so this has to be a writable array.
  char tmpl[] = "/tmp/halvex-file-uri-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string data = tmpl;
  ASSERT_TRUE(platform::create_folders(data + "/Halvex"));
  // The script's up() searches this file for the start message, so logFile in the settings must
  // name the same path.
  const std::string log = data + "/Halvex/Halvex.log";
  const std::string capture = data + "/capture.raw";
  // httpPort has to match the 18320 in the script's soap() address, and outputDevice has to match
  // the device section of the next file.
  ASSERT_TRUE(platform::write_file_replace(
      data + "/Halvex/Halvex.ini",
      "logFile=" + log + "\nstreamBufMb=4\noutputBufMb=4\nhttpPort=18320\neventPort=18321\npinCores=0\n"
      "openHome=1\noutputDevice=Bench DAC\nidleTimeoutSec=0\n[DAC Bench DAC]\nbackendPriority=wasapi\n"
      "latencyMs=200\nbitDepthMode=0\n",
      platform::ReplaceMode::kReplaceOnly));
  // The capture path is the file that the script polls until it has content, and that the last
  // check reads.
  ASSERT_TRUE(platform::write_file_replace(
      data + "/audio-devices.ini",
      "[device Bench DAC]\npresent=1\ninstanceId=USB\\VID_20B1&PID_0008\\1\nformFactor=10\nrates=44100\n"
      "formats=24/32\nspeed=20\ndefaultPeriodMs=10\nminPeriodMs=1\ncapture=" + capture + "\n",
      platform::ReplaceMode::kReplaceOnly));
  // ProgramData points at the temporary folder, whose Halvex subfolder holds the settings file.
  // These variables must be set before the spawn, and they stay set for the rest of this test
  // process.
  setenv("ProgramData", data.c_str(), 1);
  setenv("ORVEL_NO_REALTIME", "1", 1);
  setenv("ORVEL_AUDIO_DEVICES", (data + "/audio-devices.ini").c_str(), 1);

  // Interleaved stereo: channel c of frame f sits at 2 * f + c, so channel 1 of frame 3 is
  // samples[7].
  std::vector<int32_t> samples(size_t{20000} * 2);
  for (uint32_t f = 0; f < 20000; ++f)
    for (uint32_t c = 0; c < 2; ++c) samples[2 * f + c] = fixtures::pattern_sample(f, c, 16);
  const fixtures::Bytes flac = fixtures::make_flac({.bits = 16, .frames = 20000}, samples);
  ASSERT_FALSE(flac.empty());
  const std::string track = data + "/t.flac";
  ASSERT_TRUE(platform::write_file_replace(track, std::string(flac.begin(), flac.end()),
                                           platform::ReplaceMode::kReplaceOnly));
  // Carries the same .flac ending as the track, so the two addresses differ in the kind of file
  // and not in the extension.
  const std::string fifo = data + "/fifo.flac";
  ASSERT_EQ(std::system(("mkfifo '" + fifo + "'").c_str()), 0);

  platform::SpawnOptions run;
  run.program = "/bin/bash";
  // bash -c takes the first word after the script as $0, so "file-uri" is just a name and kHalvex
  // becomes $1, up to capture as $6. The line put before kScript copies them into named variables
  // at the top level, because inside up(), soap() or uri() the numbers mean that function's own
  // arguments.
  run.args = {kTestLan, "/bin/bash", "-c",
              std::string("halvex=$1 log=$2 out=$3 track=$4 fifo=$5 capture=$6\n") + kScript,
              "file-uri", kHalvex, log, data, track, fifo, capture};
  platform::Process p;
  ASSERT_EQ(platform::process_spawn(run, &p), platform::kProcessOk);
  // The limit leaves room for the script's own waits: 30 s for the start, 5 s for the namespace,
  // six curl calls of at most 10 s and 30 s for the capture make about 125 s, against 180 s here.
  if (platform::process_wait(p, 180000) != platform::kProcessOk) platform::process_terminate_group(p, 5000);
  // 3 means that the start message never appeared in the log, and 4 that the second namespace
  // could not be set up. The renderer's own exit status is not included, as the script drops it
  // after wait.
  EXPECT_EQ(p.exit_code, 0);
  platform::process_close(p);

  const std::string text = platform::read_file(log).value_or("");
  const auto answer = [&](const char* name) { return platform::read_file(data + "/" + name).value_or(""); };
  const std::string lan_only = "file: addresses are taken only from control points on this PC";
  EXPECT_EQ(answer("lan-http.xml").find("errorCode"), std::string::npos) << answer("lan-http.xml");
  EXPECT_NE(answer("lan-set.xml").find("<errorCode>716</errorCode>"), std::string::npos) << answer("lan-set.xml");
  EXPECT_NE(answer("lan-set.xml").find("<errorDescription>" + lan_only + "</errorDescription>"), std::string::npos);
  // Both services give the same reason under different codes: 716 from AVTransport, 402 from the
  // playlist.
  EXPECT_NE(answer("lan-insert.xml").find("<errorCode>402</errorCode>"), std::string::npos) << answer("lan-insert.xml");
  EXPECT_NE(answer("lan-insert.xml").find(lan_only), std::string::npos);
  // The FIFO's address comes from this host, so the sender check lets it through and the answer
  // has to name the kind of file instead.
  EXPECT_NE(answer("fifo.xml").find("<errorCode>716</errorCode>"), std::string::npos) << answer("fifo.xml");
  EXPECT_NE(answer("fifo.xml").find("<errorDescription>not a regular file</errorDescription>"), std::string::npos);
  EXPECT_EQ(answer("local-set.xml").find("errorCode"), std::string::npos) << answer("local-set.xml");
  EXPECT_EQ(answer("local-play.xml").find("errorCode"), std::string::npos) << answer("local-play.xml");
  EXPECT_NE(text.find("[WARN] [av-transport] SetAVTransportURI: refused file://" + track + " from 10.77.0.3 - " + lan_only),
            std::string::npos) << text;
  EXPECT_NE(text.find("[WARN] [openhome] Insert: refused file://" + track + " from 10.77.0.3 - " + lan_only),
            std::string::npos) << text;
  EXPECT_NE(text.find("[WARN] [av-transport] SetAVTransportURI: refused file://" + fifo + " from 10.77.0.2 - not a regular file"),
            std::string::npos) << text;
  // The track from this PC reached the DAC.
  EXPECT_FALSE(platform::read_file(capture).value_or("").empty()) << text;
  // Failed EXPECT checks still get here, while a failed ASSERT returns earlier and leaves the
  // folder in /tmp.
  std::filesystem::remove_all(data);
}

}  // namespace
