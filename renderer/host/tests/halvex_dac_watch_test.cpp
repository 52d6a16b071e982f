// The whole renderer program in a test-LAN namespace with a virtual DAC whose description
// file the test edits while it runs: the DAC coming back as "Speakers (2- USB DAC)" is
// followed (log line, its ini section moved, the engine restarted); its removal puts
// " [No DAC]" in the device description, refuses Play with "DAC not connected" and is
// announced once over SSDP (a byebye, then the alive messages). Needs root for the
// namespace and python3 for the SSDP listener; skips otherwise.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "common/testing/tools.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "renderer/host/tests/halvex_run_support.h"

namespace {

using halvexrun::kHalvex;
using halvexrun::kTestLan;

// Runs the real renderer while a shell script swaps the device description underneath it, then
// judges the run from the files left in the data folder. The fixture writes the first description
// and sets ORVEL_AUDIO_DEVICES before the spawn; the script waits on log lines between swaps and
// saves HTTP answers and SSDP datagrams. The checks come after the script has ended, because the
// files are complete only then. The first, renamed and removed descriptions come from one helper,
// so they differ in nothing but name and presence.
std::string device_file(const std::string& name, bool present) {
  return "[device " + name + "]\npresent=" + (present ? "1" : "0") +
         "\nrates=44100,48000\nformats=24/32\nspeed=20\n";
}

// The search resumes one character after the last match, so overlapping matches count too: "aa" is
// found twice in "aaa".
size_t count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

class HalvexRunDacWatch : public halvexrun::HalvexRunTest {
 protected:
  // The base SetUp appends these lines last, which keeps the shared keys ahead of the section
  // header. The section name repeats the outputDevice value, and both must be rewritten when the
  // DAC is renamed.
  std::string ini_extra() const override {
    return "friendlyName=Den\noutputDevice=Speakers (USB DAC)\n[DAC Speakers (USB DAC)]\nlatencyMs=20\n";
  }
  void SetUp() override {
    if (!fixtures::find_tool("python3")) GTEST_SKIP() << "python3 is not installed";
    HalvexRunTest::SetUp();
    // A skip inside the base SetUp returns from that function alone. Without this check data_
    // would still be empty and the next write would go to /devices.ini.
    if (IsSkipped()) return;
    ASSERT_TRUE(platform::write_file_replace(data_ + "/devices.ini", device_file("Speakers (USB DAC)", true),
                                             platform::ReplaceMode::kReplaceOnly));
    setenv("ORVEL_AUDIO_DEVICES", (data_ + "/devices.ini").c_str(), 1);
  }
  // The variable belongs to the whole test process, so it is taken back before another test can
  // spawn a program with it.
  void TearDown() override {
    unsetenv("ORVEL_AUDIO_DEVICES");
    HalvexRunTest::TearDown();
  }
};

TEST_F(HalvexRunDacWatch, RenamedDacIsFollowedAndARemovalIsShown) {
  // Each swap copies to a second name in the same folder and renames it over devices.ini, so the
  // watch can't read a half-written file. The listener turns CRLF into "|", which makes one line
  // of each datagram and lets grep count messages. A failed wait exits with its own code: 10 no
  // start, 11 rename not noticed, 12 no second engine, 13 name not changed.
  const std::string script = R"sh(
    halvex=$1 log=$2 out=$3 renamed=$4 removed=$5
    waitfor() {  # waitfor <count> <text>: the log holds the text that often (30 s at most)
      for _ in $(seq 300); do
        [ "$(grep -c -F -- "$2" "$log")" -ge "$1" ] && return 0
        sleep 0.1
      done
      return 1
    }
    python3 - "$out/ssdp.txt" <<'PY' &
import socket, struct, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("", 1900))
s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
             struct.pack("4s4s", socket.inet_aton("239.255.255.250"), socket.inet_aton("10.77.0.2")))
with open(sys.argv[1], "a") as f:
    while True:
        f.write(s.recv(8192).decode("latin-1").replace("\r\n", "|") + "\n")
        f.flush()
PY
    listener=$!
    "$halvex" & pid=$!
    waitfor 1 'all subsystem threads started' || exit 10
    sleep 2  # the watch's first pass
    cp "$renamed" "$out/devices.ini.new" && mv "$out/devices.ini.new" "$out/devices.ini"
    waitfor 1 'is now connected as' || exit 11
    waitfor 2 'audio engine process started (pid' || exit 12
    sleep 2
    grep -c 'NTS: ssdp:byebye|' "$out/ssdp.txt" > "$out/byebye-before" || true
    cp "$removed" "$out/devices.ini.new" && mv "$out/devices.ini.new" "$out/devices.ini"
    waitfor 1 'renderer name now "Den [No DAC]"' || exit 13
    sleep 1
    curl -s --max-time 10 http://10.77.0.2:18300/renderer/description.xml > "$out/description.xml"
    curl -s --max-time 10 -H 'Content-Type: text/xml; charset="utf-8"' \
      -H 'SOAPACTION: "urn:schemas-upnp-org:service:AVTransport:1#Play"' \
      --data '<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/"><s:Body><u:Play xmlns:u="urn:schemas-upnp-org:service:AVTransport:1"><InstanceID>0</InstanceID><Speed>1</Speed></u:Play></s:Body></s:Envelope>' \
      http://10.77.0.2:18300/renderer/AVTransport > "$out/play.xml"
    grep -c 'NTS: ssdp:byebye|' "$out/ssdp.txt" > "$out/byebye-after" || true
    cp "$out/ssdp.txt" "$out/ssdp-at-removal.txt"
    kill -INT "$pid"
    wait "$pid"; echo $? > "$out/exit"
    kill "$listener"
    exit 0
  )sh";
  ASSERT_TRUE(platform::write_file_replace(data_ + "/renamed.ini", device_file("Speakers (2- USB DAC)", true),
                                           platform::ReplaceMode::kReplaceOnly));
  // The removed device keeps the new name, since that is the one the renderer follows by then.
  ASSERT_TRUE(platform::write_file_replace(data_ + "/removed.ini", device_file("Speakers (2- USB DAC)", false),
                                           platform::ReplaceMode::kReplaceOnly));
  platform::SpawnOptions run;
  run.program = "/bin/bash";
  // "dacs" fills $0 of the inner bash, so the script's $1 is the renderer and $5 the removed
  // description.
  run.args = {kTestLan, "/bin/bash", "-c", script, "dacs", kHalvex, log_, data_, data_ + "/renamed.ini",
              data_ + "/removed.ini"};
  platform::Process p;
  ASSERT_EQ(platform::process_spawn(run, &p), platform::kProcessOk);
  ASSERT_EQ(platform::process_wait(p, 120000), platform::kProcessOk);
  const int exit_code = p.exit_code;
  platform::process_close(p);
  const std::string log = platform::read_file(log_).value_or("");
  ASSERT_EQ(exit_code, 0) << log;

  EXPECT_NE(log.find("[INFO] [dac-watch] \"Speakers (USB DAC)\" is now connected as \"Speakers (2- USB DAC)\" - "
                     "following it with the same settings and restarting the audio engine"),
            std::string::npos)
      << log;
  const std::string ini = file("Halvex/Halvex.ini");
  // The CRLF ties the match to a value at the end of a line; in the section header a "]" follows
  // the name.
  EXPECT_NE(ini.find("Speakers (2- USB DAC)\r\n"), std::string::npos) << ini;  // outputDevice
  EXPECT_NE(ini.find("[DAC Speakers (2- USB DAC)]"), std::string::npos) << ini;
  EXPECT_EQ(ini.find("[DAC Speakers (USB DAC)]"), std::string::npos) << ini;
  // One start at launch and one for the rename. A third would mean that the removal restarted the
  // engine as well.
  EXPECT_EQ(count(log, "audio engine process started (pid"), 2u) << log;

  EXPECT_NE(file("description.xml").find("<friendlyName>Den [No DAC]</friendlyName>"), std::string::npos)
      << file("description.xml");
  EXPECT_NE(file("play.xml").find("<errorCode>701</errorCode><errorDescription>DAC not connected</errorDescription>"),
            std::string::npos)
      << file("play.xml");
  // One re-announcement for the removal: the root device's byebye once, then its alive.
  const int before = std::atoi(file("byebye-before").c_str());
  const int after = std::atoi(file("byebye-after").c_str());
  const std::string ssdp = file("ssdp-at-removal.txt");
  // The two headers may come in either order, so both are counted and the sum must be 1. The
  // capture was copied before the SIGINT, which keeps shutdown messages out of the count.
  EXPECT_EQ(count(ssdp, "NT: upnp:rootdevice|NTS: ssdp:byebye|") + count(ssdp, "NTS: ssdp:byebye|NT: upnp:rootdevice|"),
            1u)
      << ssdp;
  EXPECT_GT(after, before) << ssdp;
  EXPECT_EQ(file("exit"), "0\n");
}

}  // namespace
