// The whole renderer program in a test-LAN namespace, saved from its setup API: an audio
// setting restarts only the engine; a host setting relaunches the program with
// --wait-pid, --volume and --mute, and the new instance serves the same port with the
// saved settings. Needs root for the namespace; skips otherwise.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/fs.h"
#include "platform/process.h"
#include "renderer/host/tests/halvex_run_support.h"

namespace {

using halvexrun::kHalvex;
using halvexrun::kTestLan;

// Changes settings of a running renderer over HTTP and checks that an audio setting and a host
// setting take different paths. The script sets volume 35 and mute first, because the relaunched
// program must carry them on its command line. It then saves latencyMs, saves debug, waits for the
// old process and looks for its successor in /proc. Answers, command line and exit status go to
// files that the test reads once the script is done.
class HalvexRunSettings : public halvexrun::HalvexRunTest {};

TEST_F(HalvexRunSettings, AHostSettingRelaunchesWithVolumeAndMuteOnTheSamePort) {
  // The successor is no child of this shell, so "wait" can't be used on it; its /proc entry is
  // polled for 15 s instead (150 times 0.1 s). The space after $old in the grep keeps pid 12 from
  // matching 123. Exit codes: 10 no first start, 11 no second, 12 successor not found, 13 it did
  // not end on SIGINT.
  const std::string script = R"sh(
    halvex=$1 log=$2 out=$3
    api=http://10.77.0.2:18300/renderer/api
    started() {  # waits until the log says the renderer started $1 times
      for _ in $(seq 300); do
        [ "$(grep -c 'all subsystem threads started' "$log")" -ge "$1" ] && return 0
        sleep 0.1
      done
      return 1
    }
    soap() {  # soap <action> <argument xml>
      curl -s -o /dev/null --max-time 10 -H 'Content-Type: text/xml; charset="utf-8"' \
        -H "SOAPACTION: \"urn:schemas-upnp-org:service:RenderingControl:1#$1\"" \
        --data "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body><u:$1 xmlns:u=\"urn:schemas-upnp-org:service:RenderingControl:1\"><InstanceID>0</InstanceID><Channel>Master</Channel>$2</u:$1></s:Body></s:Envelope>" \
        http://10.77.0.2:18300/renderer/RenderingControl
    }
    "$halvex" & old=$!
    started 1 || exit 10
    soap SetVolume '<DesiredVolume>35</DesiredVolume>'
    soap SetMute '<DesiredMute>1</DesiredMute>'
    curl -s --max-time 60 -H 'X-Setup: 1' -d 'latencyMs=120' "$api/settings" > "$out/engine.json"
    curl -s --max-time 10 -H 'X-Setup: 1' -d 'debug=1' "$api/settings" > "$out/restart.json"
    wait "$old"; echo $? > "$out/old-exit"
    started 2 || exit 11
    new=""
    for p in /proc/[0-9]*; do
      if tr '\0' ' ' < "$p/cmdline" 2>/dev/null | grep -q -- "--wait-pid $old "; then new=${p#/proc/}; fi
    done
    [ -n "$new" ] || exit 12
    tr '\0' ' ' < "/proc/$new/cmdline" > "$out/cmdline"
    curl -s --max-time 10 "$api/settings" > "$out/after.json"
    kill -INT "$new"
    for _ in $(seq 150); do [ -d "/proc/$new" ] || exit 0; sleep 0.1; done
    kill -KILL "$new"; exit 13
  )sh";
  platform::SpawnOptions run;
  run.program = "/bin/bash";
  // "save" fills $0 of the inner bash, so $1 to $3 are the renderer, its log and the data folder.
  run.args = {kTestLan, "/bin/bash", "-c", script, "save", kHalvex, log_, data_};
  platform::Process p;
  ASSERT_EQ(platform::process_spawn(run, &p), platform::kProcessOk);
  ASSERT_EQ(platform::process_wait(p, 120000), platform::kProcessOk);
  const int exit_code = p.exit_code;
  platform::process_close(p);
  const std::string log = platform::read_file(log_).value_or("");
  ASSERT_EQ(exit_code, 0) << log;

  EXPECT_EQ(file("engine.json"),
            "{\"ok\":true,\"engineOnly\":true,\"engineOk\":true,\"engineError\":\"\","
            "\"restartUrl\":\"http://10.77.0.2:18300/renderer/setup\"}")
      << log;
  EXPECT_EQ(file("restart.json"),
            "{\"ok\":true,\"restartUrl\":\"http://10.77.0.2:18300/renderer/setup\"}");
  EXPECT_EQ(file("old-exit"), "0\n");
  const std::string cmdline = file("cmdline");
  // The closing space matches even if --mute is the last argument, since tr turns the NUL behind
  // it into a space.
  EXPECT_NE(cmdline.find(" --volume 35 --mute "), std::string::npos) << cmdline;
  // rfind from position 0 is a prefix test: the same program path, with --wait-pid as the first
  // argument.
  EXPECT_EQ(cmdline.rfind(kHalvex + " --wait-pid ", 0), 0u) << cmdline;
  // The old process saved both values, but this answer came from the new one, so they went through
  // the ini file or its like.
  EXPECT_NE(file("after.json").find("\"latencyMs\":120,"), std::string::npos) << file("after.json");
  EXPECT_NE(file("after.json").find("\"debug\":true,"), std::string::npos);
  EXPECT_NE(log.find("[INFO] [setup] restarting with the new settings"), std::string::npos) << log;
  EXPECT_NE(log.find("[INFO] [engine] restarting the audio engine with the new audio settings"),
            std::string::npos);
  // Both instances write to this log, so an error during the handover of the port would show here
  // too.
  EXPECT_EQ(log.find("[ERROR]"), std::string::npos) << log;
}

}  // namespace
