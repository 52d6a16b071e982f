// The whole media server with a plug-in, in a test-LAN namespace: the server placed on its
// core (every thread), the plug-in started on all processors, kill -9 of the server taking
// the plug-in and the program the plug-in started with it, a stop and a kill -9 taking what
// left the plug-in's session too, and the token out of another user's reach. Needs root
// for the namespace; skips otherwise.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/testing/cpu_topology.h"
#include "platform/cpu.h"
#include "platform/dir_list.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/tests/test_support.h"
#include "platform/tests/testlan.h"

namespace {

const std::string kBiblorn = std::string(ORVEL_BINARY_DIR) + "/server/Biblorn";
const std::string kTestPlugin = std::string(ORVEL_BINARY_DIR) + "/server/test_plugin";
const std::string kTestLan = std::string(ORVEL_SOURCE_DIR) + "/scripts/testlan.sh";

// "Cpus_allowed_list" of one thread's status.
std::string allowed_list(const std::string& status_path) {
  const std::string status = platform::read_file(status_path).value_or("");
  const std::string key = "Cpus_allowed_list:\t";
  const size_t at = status.find(key);
  if (at == std::string::npos) return "?";
  return status.substr(at + key.size(), status.find('\n', at) - at - key.size());
}

// The program in a folder of its own (bin/Biblorn), with the test plug-in "tool" in
// Plugins beside it doing what the behaviour line says.
bool install_server_and_plugin(testsupport::TempDir& dir, const std::string& behaviour) {
  if (!platform::create_folders(dir.str("bin/Plugins/tool")) || !platform::copy_file(kBiblorn, dir.file("bin/Biblorn")) ||
      !platform::copy_file(kTestPlugin, dir.file("bin/Plugins/tool/run")))
    return false;
  dir.put("bin/Plugins/tool/plugin.ini", "id=tool\nname=Tool\nversion=1.2\nexe=run\n");
  dir.put("bin/Plugins/tool/behaviour", behaviour);
  for (const char* folder : {"bin", "bin/Plugins", "bin/Plugins/tool"}) platform::set_file_mode(dir.str(folder), 0755);
  return platform::set_file_mode(dir.file("bin/Plugins/tool/plugin.ini"), 0644);
}

TEST(BiblornRunPlugins, PlacedServerAndAPluginThatDiesWithIt) {
  if (!testlan::can_make_namespace()) GTEST_SKIP() << "no network namespace (needs root): skipped";
  std::vector<int> mine;  // every online processor, also when started on fewer
  ASSERT_EQ(platform::cpu_set_process_default(0, nullptr, 0), 0u);
  ASSERT_TRUE(platform::cpu_thread_affinity(&mine));
  if (mine.size() < 2 || mine[1] != 1) GTEST_SKIP() << "this machine has no processor 1";
  testsupport::TempDir dir;
  const std::string biblorn = dir.file("bin/Biblorn");
  ASSERT_TRUE(install_server_and_plugin(dir, "spawn"));
  dir.put("topology.txt", testing_fixtures::Topology().cores(4, 1, 0).text());

  platform::SpawnOptions run;
  run.program = "/bin/bash";
  run.args = {kTestLan, biblorn};
  run.env = {"ProgramData=" + dir.str("pd"), "ORVEL_IN_TESTLAN=", "ORVEL_CPU_TOPOLOGY=" + dir.file("topology.txt")};
  platform::create_folder(dir.str("pd"));
  platform::Process server;
  ASSERT_EQ(platform::process_spawn(run, &server), platform::kProcessOk);
  const std::string log = dir.file("pd/Biblorn/Biblorn.log");
  ASSERT_TRUE(testlan::wait_for_text(log, "[INFO] [plugins] tool 1.2 started on 127.0.0.1:", 30000))
      << platform::read_file(log).value_or("");
  ASSERT_TRUE(testlan::wait_for_text(log, "[INFO] [http] HTTP server listening on port 9400\n", 30000));
  const std::string text = platform::read_file(log).value_or("");
  EXPECT_NE(text.find("[INFO] [cpu] Test CPU 4000: 4 cores, 4 threads; layout: 4 P-cores, 0 E-cores: "
                      "render 3, engine 2, UPnP 1, server 1\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("[INFO] [main] server placed on core 1\n"), std::string::npos);
  EXPECT_NE(text.find("[INFO] [plugins] found Tool 1.2 (tool)\n"), std::string::npos);

  // Every thread of the server, started before the placement or after it, runs on core 1.
  const std::string tasks = "/proc/" + std::to_string(server.pid) + "/task";
  std::vector<platform::DirItem> threads;
  ASSERT_TRUE(platform::list_folder(tasks, &threads));
  EXPECT_GE(threads.size(), 4u);
  for (const platform::DirItem& t : threads)
    EXPECT_EQ(allowed_list(tasks + "/" + t.name + "/status"), "1") << t.name;

  // The plug-in runs anywhere.
  std::string starts;
  for (int i = 0; i < 500 && starts.find('\n') == std::string::npos; ++i) {
    starts = platform::read_file(dir.file("pd/Biblorn/Plugins/tool/starts.txt")).value_or("");
    platform::sleep_ms(10);
  }
  const size_t at = starts.find("pid=");
  ASSERT_NE(at, std::string::npos) << starts;
  const int plugin = std::stoi(starts.substr(at + 4));
  EXPECT_EQ(allowed_list("/proc/" + std::to_string(plugin) + "/status"),
            allowed_list("/proc/self/status"));
  EXPECT_NE(starts.find(" --server-port 9400 --data "), std::string::npos);

  std::string child;
  for (int i = 0; i < 500 && child.empty(); ++i) {
    child = platform::read_file(dir.file("pd/Biblorn/Plugins/tool/child.txt")).value_or("");
    platform::sleep_ms(10);
  }
  ASSERT_FALSE(child.empty());
  EXPECT_TRUE(platform::process_exists(std::stoi(child)));

  // kill -9 of the server: the plug-in and what it started end with it.
  ASSERT_EQ(platform::process_terminate(server), platform::kProcessOk);
  ASSERT_EQ(platform::process_wait(server, 10000), platform::kProcessOk);
  platform::process_close(server);
  EXPECT_TRUE(platform::wait_for_process_end(plugin, 10000));
  EXPECT_TRUE(platform::wait_for_process_end(std::stoi(child), 10000));
}

// A plug-in whose child starts a session of its own (and a grandchild in it): none of them
// outlive a stop of the server, nor a kill -9. The plug-in's token is nowhere another
// user can read it. The script runs in a test LAN of its own.
const char* kSessionScript = R"sh(
  tool="$pd/Biblorn/Plugins/tool"
  started() {
    for _ in $(seq 300); do
      [ "$(grep -c 'tool 1.2 started on 127.0.0.1:' "$pd/Biblorn/Biblorn.log" 2>/dev/null)" -ge "$1" ] 2>/dev/null &&
        [ -s "$tool/session.txt" ] && [ -s "$tool/grandchild.txt" ] && return 0
      sleep 0.1
    done
    return 1
  }
  gone() {  # the pids still alive after a while, or nothing
    for _ in $(seq 100); do
      alive=""
      for p in "$@"; do kill -0 "$p" 2>/dev/null && alive="$alive $p"; done
      [ -z "$alive" ] && return 0
      sleep 0.1
    done
    echo "$alive"
  }
  as_nobody() { setpriv --reuid=nobody --regid=nogroup --clear-groups "$@"; }
  trap '[ -n "${pid:-}" ] && kill -KILL "$pid" 2>/dev/null' EXIT  # a failed run leaves no server

  "$biblorn" & pid=$!
  started 1 || exit 3
  plugin=$(sed -n 's/.* pid=\([0-9]*\) .*/\1/p' "$tool/starts.txt" | tail -n 1)
  session=$(cat "$tool/session.txt"); grand=$(cat "$tool/grandchild.txt")
  as_nobody cat "/proc/$plugin/cmdline" | tr '\0' ' ' > "$out/nobody-cmdline"
  as_nobody cat "/proc/$plugin/environ" > "$out/nobody-environ" 2>/dev/null; echo $? > "$out/nobody-environ-rc"
  as_nobody cat "/proc/$session/environ" > "$out/nobody-session-environ" 2>/dev/null
  tr '\0' '\n' < "/proc/$plugin/environ" | grep '^ORVEL_PLUGIN_TOKEN=' > "$out/root-environ"
  kill -TERM "$pid"; wait "$pid"; pid=""
  gone "$plugin" "$session" "$grand" > "$out/alive-after-stop"

  rm -f "$tool/session.txt" "$tool/grandchild.txt"
  "$biblorn" & pid=$!
  started 2 || exit 4
  plugin=$(sed -n 's/.* pid=\([0-9]*\) .*/\1/p' "$tool/starts.txt" | tail -n 1)
  session=$(cat "$tool/session.txt"); grand=$(cat "$tool/grandchild.txt")
  kill -KILL "$pid"; wait "$pid"; pid=""
  gone "$plugin" "$session" "$grand" > "$out/alive-after-kill"
  exit 0
)sh";

TEST(BiblornRunPlugins, NothingAPluginStartsOutlivesTheServerAndItsTokenStaysPrivate) {
  if (!testlan::can_make_namespace()) GTEST_SKIP() << "no network namespace (needs root): skipped";
  testsupport::TempDir dir;
  const std::string biblorn = dir.file("bin/Biblorn");
  ASSERT_TRUE(install_server_and_plugin(dir, "setsid"));
  platform::create_folder(dir.str("pd"));
  platform::create_folder(dir.str("out"));

  platform::SpawnOptions run;
  run.program = "/bin/bash";
  run.args = {kTestLan, "/bin/bash", "-c", std::string("biblorn=$1 pd=$2 out=$3\n") + kSessionScript,
              "plugins", biblorn, dir.str("pd"), dir.str("out")};
  run.env = {"ProgramData=" + dir.str("pd"), "ORVEL_IN_TESTLAN="};
  run.stderr_fd = 2;
  platform::Process script;
  ASSERT_EQ(platform::process_spawn(run, &script), platform::kProcessOk);
  if (platform::process_wait(script, 120000) != platform::kProcessOk) platform::process_terminate_group(script, 5000);
  EXPECT_EQ(script.exit_code, 0) << platform::read_file(dir.file("pd/Biblorn/Biblorn.log")).value_or("");
  platform::process_close(script);

  const auto out = [&](const char* name) { return platform::read_file(dir.file(std::string("out/") + name)).value_or("?"); };
  const std::string root_environ = out("root-environ");
  ASSERT_EQ(root_environ.rfind("ORVEL_PLUGIN_TOKEN=", 0), 0u) << root_environ;
  const std::string token = root_environ.substr(19, 32);
  EXPECT_EQ(token.size(), 32u);
  const std::string cmdline = out("nobody-cmdline");
  EXPECT_NE(cmdline.find(" --port "), std::string::npos) << cmdline;  // nobody may read it...
  EXPECT_EQ(cmdline.find(token), std::string::npos) << cmdline;      // ...and finds no token there
  EXPECT_EQ(cmdline.find("--token"), std::string::npos) << cmdline;
  EXPECT_NE(out("nobody-environ-rc"), "0\n");
  EXPECT_EQ(out("nobody-environ"), "");
  EXPECT_EQ(out("nobody-session-environ"), "");
  EXPECT_EQ(out("alive-after-stop"), "");
  EXPECT_EQ(out("alive-after-kill"), "");
}

}  // namespace
