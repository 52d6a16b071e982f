// The whole renderer with OpenHome on, in a test-LAN namespace: a playlist made over SOAP is
// in Playlist.xml once the quiet time is over, and comes back after the renderer was killed
// with SIGKILL and started again. Needs root for the namespace; skips otherwise.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/fs.h"
#include "platform/process.h"
#include "platform/system.h"

namespace {

const std::string kHalvex = std::string(ORVEL_BINARY_DIR) + "/renderer/Halvex";
const std::string kTestLan = std::string(ORVEL_SOURCE_DIR) + "/scripts/testlan.sh";

bool can_make_namespace() {
  unsetenv("ORVEL_IN_TESTLAN");
  platform::SpawnOptions probe;
  probe.program = "/bin/bash";
  probe.args = {kTestLan, "/bin/true"};
  platform::Process p;
  if (platform::process_spawn(probe, &p) != platform::kProcessOk) return false;
  const bool ok = platform::process_wait(p, 10000) == platform::kProcessOk && p.exit_code == 0;
  platform::process_close(p);
  return ok;
}

TEST(PlaylistRun, APlaylistSurvivesAKilledRenderer) {
  if (!can_make_namespace()) GTEST_SKIP() << "no network namespace (needs root): skipped";
  char tmpl[] = "/tmp/halvex-playlist-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string data = tmpl;
  ASSERT_TRUE(platform::create_folders(data + "/Halvex"));
  const std::string log = data + "/Halvex/Halvex.log";
  ASSERT_TRUE(platform::write_file_replace(data + "/Halvex/Halvex.ini",
                                           "logFile=" + log +
                                               "\nstreamBufMb=4\noutputBufMb=4\nhttpPort=18310\neventPort=18311\n"
                                               "pinCores=0\nopenHome=1\n",
                                           platform::ReplaceMode::kReplaceOnly));
  setenv("ProgramData", data.c_str(), 1);
  setenv("ORVEL_NO_REALTIME", "1", 1);
  const std::string answers = data + "/answers";
  const std::string script = R"sh(
    halvex=$1 log=$2 answers=$3
    up() {  # waits until the log says the HTTP server started $1 times
      for _ in $(seq 300); do
        [ "$(grep -c 'all subsystem threads started' "$log")" -ge "$1" ] && return 0
        sleep 0.1
      done
      return 1
    }
    soap() {  # soap <action> <arguments>
      curl -s --max-time 10 -H 'Content-Type: text/xml' \
        -H "SOAPACTION: \"urn:av-openhome-org:service:Playlist:1#$1\"" \
        --data "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body><u:$1 xmlns:u=\"urn:av-openhome-org:service:Playlist:1\">$2</u:$1></s:Body></s:Envelope>" \
        http://10.77.0.2:18310/renderer/Playlist
    }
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
  platform::SpawnOptions run;
  run.program = "/bin/bash";
  run.args = {kTestLan, "/bin/bash", "-c", script, "playlist", kHalvex, log, answers};
  platform::Process p;
  ASSERT_EQ(platform::process_spawn(run, &p), platform::kProcessOk);
  ASSERT_EQ(platform::process_wait(p, 120000), platform::kProcessOk);
  EXPECT_EQ(p.exit_code, 0);
  platform::process_close(p);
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

}  // namespace
