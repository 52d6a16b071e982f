// The plug-in runner with the test plug-in program: the start contract, a new port and
// token per start, the restart policy on a scaled clock, the plug-in's lines in the log,
// start failures and the end of what a plug-in leaves behind; the line splitting and the
// token on their own.
#include "server/plugins/runner.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/cpu.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "server/plugins/plugins.h"
#include "server/plugins/tests/plugin_fixture.h"

namespace {

using plugintest::PluginTest;
using testsupport::EnvScope;

TEST(PluginLineBuffer, Lines) {
  const std::string long_line(plugins::PluginLineBuffer::kMaxLineBytes, 'x');
  const struct {
    const char* what;
    std::vector<std::string> pieces;
    std::vector<std::string> lines;
  } rows[] = {
      {"CRLF, blank lines, last line without LF", {"a\r\n\r\n\nb"}, {"a", "b"}},
      {"a line split over pieces", {"he", "llo\nwor", "ld\n"}, {"hello", "world"}},
      {"only one CR is taken off", {"a\r\r\n"}, {"a\r"}},
      {"a CR in the middle stays", {"a\rb\n"}, {"a\rb"}},
      {"a long line without LF is cut at 64 KiB", {long_line, "yz"}, {long_line, "yz"}},
      {"the cut also applies inside one piece", {long_line + "tail\n"}, {long_line, "tail"}},
      {"exactly 64 KiB before a LF", {long_line.substr(1), "w\n"}, {long_line.substr(1) + "w"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    std::vector<std::string> got;
    plugins::PluginLineBuffer buffer([&](std::string_view line) { got.emplace_back(line); });
    for (const std::string& piece : row.pieces) buffer.feed(piece);
    buffer.finish();
    EXPECT_EQ(got, row.lines);
  }
}

TEST(PluginToken, ThirtyTwoHexDigitsFreshEachTime) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const std::string t = plugins::new_plugin_token();
    ASSERT_EQ(t.size(), 32u);
    EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos) << t;
    seen.insert(t);
  }
  EXPECT_EQ(seen.size(), 100u);
  EXPECT_GT(plugins::free_loopback_port(), 0);
}

class PluginRunner : public PluginTest {
 protected:
  EnvScope scale_{"ORVEL_TEST_WAIT_SCALE", "0.05"};  // quick runs below 1.5 s, pauses 150 / 50 ms

  plugins::PluginRef discover_one(const std::string& behaviour) {
    test_plugin("p", "tool", behaviour);
    plugins::discover_plugins(settings());
    plugins::PluginRef p = plugins::find_plugin("tool");
    EXPECT_NE(p, nullptr);
    return p;
  }
  std::vector<std::string> starts() const {
    std::vector<std::string> out;
    const std::string text = platform::read_file(dir_.file("data/Plugins/tool/starts.txt")).value_or("");
    for (size_t at = 0, lf; (lf = text.find('\n', at)) != std::string::npos; at = lf + 1)
      out.push_back(text.substr(at, lf - at));
    return out;
  }
  static size_t count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  }
};

// A program that ends at once is started five times, each with its own port and token,
// and then given up; its lines reach the log with the date put in.
TEST_F(PluginRunner, FiveQuickFailuresStopIt) {
  const plugins::PluginRef p = discover_one("exit 3");
  ASSERT_NE(p, nullptr);
  // The server itself placed on one processor: the plug-in still gets them all.
  std::vector<int> before;  // every online processor, also when started on fewer
  ASSERT_EQ(platform::cpu_set_process_default(0, nullptr, 0), 0u);
  ASSERT_TRUE(platform::cpu_thread_affinity(&before));
  const uint32_t one = 0x100u + static_cast<uint32_t>(before.front());
  ASSERT_EQ(platform::cpu_set_process_default(0, &one, 1), 0u);
  std::thread runner(plugins::run_plugin, p, 9400);
  runner.join();
  ASSERT_EQ(platform::cpu_set_process_default(0, nullptr, 0), 0u);

  EXPECT_EQ(plugins::plugin_list_snapshot()[0].state, "failed: it keeps ending at start-up (see the log)");
  EXPECT_FALSE(p->running);
  const std::vector<std::string> runs = starts();
  ASSERT_EQ(runs.size(), 5u);
  std::set<std::string> tokens;
  for (const std::string& run : runs) {
    SCOPED_TRACE(run);
    const size_t t = run.find(" token=");
    ASSERT_NE(t, std::string::npos);
    tokens.insert(run.substr(t + 7, 32));
    EXPECT_EQ(run.size(), t + 7 + 32);
    EXPECT_EQ(run.rfind("args=--port ", 0), 0u);
    EXPECT_NE(run.find(" --server-port 9400 --data "), std::string::npos);
    EXPECT_EQ(run.find("--token"), std::string::npos);  // the command line holds no token
    EXPECT_NE(run.find(" --data " + dir_.str("data") + "/Plugins/tool data-exists=1 "), std::string::npos);
    EXPECT_NE(run.find(" cpus=" + std::to_string(before.size()) + " "), std::string::npos);
    EXPECT_NE(run.find(" nice=10 "), std::string::npos);
  }
  EXPECT_EQ(tokens.size(), 5u);
  const std::string text = log_holding("\nline b\n", 5);
  EXPECT_EQ(count(text, "[INFO] [plugins] tool 1.2 started on 127.0.0.1:"), 5u) << text;
  EXPECT_EQ(count(text, "[WARN] [plugins] tool ended (exit code 3) - restarting it\n"), 4u);
  EXPECT_EQ(count(text, "[WARN] [plugins] tool ended (exit code 3) - five quick failures in a row, not restarting it\n"), 1u);
  const platform::LocalTime now = platform::local_time_now();
  char dated[64];
  std::snprintf(dated, sizeof dated, "[%04d-%02d-%02d 10:11:12.345] [INFO] [testplugin] started on port ",
                now.year, now.month, now.day);
  EXPECT_EQ(count(text, dated), 5u) << text;
  EXPECT_EQ(count(text, "\nline a\n"), 5u);
  EXPECT_EQ(count(text, "\nline b\n"), 5u);  // the last line of a run had no line end
  EXPECT_EQ(text.find("\n\n"), std::string::npos);  // blank lines are dropped
}

// Four quick failures, a long run, four quick failures, then quick ones until five in a
// row: the long run set the count back, so ten starts happen in all. Long runs that end
// on their own are restarted.
TEST_F(PluginRunner, ALongRunStartsTheCountAgain) {
  const plugins::PluginRef p =
      discover_one("exit 1\nexit 1\nexit 1\nexit 1\nrun 2000\nexit 1\nexit 1\nexit 1\nexit 1\nrun 2000\nexit 2\n");
  ASSERT_NE(p, nullptr);
  std::thread runner(plugins::run_plugin, p, 9400);
  runner.join();
  EXPECT_EQ(starts().size(), 15u);
  const std::string text = log();
  EXPECT_EQ(count(text, "tool ended (exit code 0) - restarting it\n"), 2u) << text;
  EXPECT_EQ(count(text, "tool ended (exit code 2) - five quick failures in a row"), 1u);
}

TEST_F(PluginRunner, AProgramThatCannotBeStartedIsNotRetried) {
  const plugins::PluginRef p = discover_one("exit 0");
  ASSERT_NE(p, nullptr);
  ASSERT_TRUE(platform::delete_file(p->exePath));
  std::thread runner(plugins::run_plugin, p, 9400);
  runner.join();
  const std::string state = "failed: could not start " + p->exePath + " (error 2)";
  EXPECT_EQ(plugins::plugin_list_snapshot()[0].state, state);
  EXPECT_EQ(count(log(), "[ERROR] [plugins] tool: " + state + "\n"), 1u) << log();
  EXPECT_TRUE(starts().empty());
}

// What a plug-in started is ended with it.
TEST_F(PluginRunner, WhatThePluginLeavesBehindEndsWithIt) {
  const plugins::PluginRef p = discover_one("spawn-exit\nexit 1\n");
  ASSERT_NE(p, nullptr);
  std::thread runner(plugins::run_plugin, p, 9400);
  runner.join();
  const std::string child = platform::read_file(dir_.file("data/Plugins/tool/child.txt")).value_or("");
  ASSERT_FALSE(child.empty());
  EXPECT_TRUE(platform::wait_for_process_end(std::stoi(child), 5000));
}

// Also what left the plug-in's group and session (setsid), and what that started.
TEST_F(PluginRunner, WhatLeftThePluginsSessionEndsWithItToo) {
  const plugins::PluginRef p = discover_one("setsid-exit\nexit 1\n");
  ASSERT_NE(p, nullptr);
  std::thread runner(plugins::run_plugin, p, 9400);
  runner.join();
  for (const char* name : {"session.txt", "grandchild.txt"}) {
    const std::string pid = platform::read_file(dir_.file(std::string("data/Plugins/tool/") + name)).value_or("");
    ASSERT_FALSE(pid.empty()) << name;
    EXPECT_TRUE(platform::wait_for_process_end(std::stoi(pid), 5000)) << name;
  }
}

}  // namespace
