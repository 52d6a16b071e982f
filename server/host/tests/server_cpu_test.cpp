// The media server's CPU placement: its texts for processor layouts built in code and for
// this machine, the comparison with the renderer's cpu-layout.json, and the placement of
// every thread of the process.
#include "server/host/server_cpu.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"
#include "common/testing/cpu_topology.h"
#include "platform/cpu.h"
#include "platform/fs.h"
#include "platform/tests/test_support.h"

namespace {

using testing_fixtures::Topology;
using testsupport::EnvScope;

// Checks how build_cpu_info turns a processor description into a layout, and what server_cpu_start
// reports and does with it. plan() writes a made-up topology to the file that ORVEL_CPU_TOPOLOGY
// names and builds a CpuInfo from it; the tests then compare the texts, the check against
// cpu-layout.json and the affinity that threads really get. The process-wide default placement is
// shared state, so SetUp and TearDown clear it, and allowed_ records which processors can be used
// here. The live test at the end drops the made-up file and looks at the real machine.
class ServerCpu : public ::testing::Test {
 protected:
  // Declared first because members are initialised in order and some of those below take paths
  // from it.
  testsupport::TempDir dir_;
  EnvScope program_data_{"ProgramData", dir_.str()};
  EnvScope lock_dir_{"ORVEL_LOCK_DIR", std::nullopt};
  EnvScope topology_{"ORVEL_CPU_TOPOLOGY", dir_.file("topology.txt")};
  EnvScope wait_scale_{"ORVEL_TEST_WAIT_SCALE", "0.002"};
  std::vector<int> allowed_;

  // The processors this process may be put on: all online ones, also when the test was
  // started on fewer (taskset).
  void SetUp() override {
    platform::cpu_set_process_default(0, nullptr, 0);
    ASSERT_TRUE(platform::cpu_thread_affinity(&allowed_));
  }
  void TearDown() override { platform::cpu_set_process_default(0, nullptr, 0); }

  CpuInfo plan(const Topology& t) {
    dir_.put("topology.txt", t.text());
    CpuInfo info;
    build_cpu_info(&info);
    return info;
  }
  bool machine_has(const CoreList& list) const {
    for (int i = 0; i < list.count; ++i)
      if (std::find(allowed_.begin(), allowed_.end(), list.cpus[i]) == allowed_.end()) return false;
    return true;
  }
  static std::vector<std::string> texts(const std::vector<ServerCpuLine>& lines) {
    std::vector<std::string> out;
    for (const ServerCpuLine& l : lines)
      out.push_back(std::string(l.level == LOG_INFO ? "INFO " : "WARN ") + l.category + " " + l.text);
    return out;
  }
};

TEST_F(ServerCpu, TextsOfTheLayouts) {
  // Core numbers and logical processors differ once cores have two threads: on the 6-core layout
  // the server's core 2 is processors 4 and 5, and with two E-cores behind six such P-cores, cores
  // 6-7 are processors 12 and 13. With 4 cores the UPnP work and the server share core 1. E-cores
  // outside the cache are not counted as E-cores and get no role.
  const struct {
    const char* what;
    Topology topology;
    std::string layout, server_text, placed;
  } rows[] = {
      {"4 cores", Topology().cores(4, 1, 0), "4 P-cores, 0 E-cores: render 3, engine 2, UPnP 1, server 1",
       "the server on core 1", "server placed on core 1"},
      {"6 cores with two threads", Topology().cores(6, 2, 0),
       "6 P-cores, 0 E-cores: render 5, engine 4, UPnP 1, server 2", "the server on core 2",
       "server placed on logical processors 4, 5"},
      {"8 P-cores and 16 E-cores", Topology().cores(8, 2, 1).cores(16, 1, 0),
       "8 P-cores, 16 E-cores: render 7, engine 6, UPnP 8-15, server 16-23", "the server on cores 16-23",
       "server placed on logical processors 32, 33, 34, 35, 36, 37, 38, 39"},
      {"two E-cores", Topology().cores(6, 2, 1).cores(2, 1, 0),
       "6 P-cores, 2 E-cores: render 5, engine 4, UPnP 6-7, server 6-7", "the server on cores 6-7",
       "server placed on logical processors 12, 13"},
      {"E-cores outside the cache", Topology().cores(8, 1, 1, 0).cores(4, 1, 0, 1),
       "8 P-cores, 0 E-cores (+ low-power, left to Linux): render 7, engine 6, UPnP 1, server 2",
       "the server on core 2", "server placed on core 2"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const CpuInfo info = plan(row.topology);
    EXPECT_STREQ(info.summary, row.layout.c_str());
    EXPECT_EQ(server_cores_text(info), row.server_text);
    const std::vector<std::string> lines = texts(server_cpu_start(info, true));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "INFO cpu Test CPU 4000: " + std::to_string(info.physical) + " cores, " +
                            std::to_string(info.logical) + " threads" + (info.hybrid ? ", hybrid (P/E cores)" : "") +
                            "; layout: " + row.layout);
    // This machine may lack the processors of a made-up layout: then Windows refuses.
    if (machine_has(info.server)) {
      EXPECT_EQ(lines[1], "INFO main " + row.placed);
    } else {
      EXPECT_EQ(lines[1], "WARN main server not placed on a core: Linux refused the placement");
    }
    EXPECT_EQ(texts(server_cpu_start(info, false)).size(), 1u);  // pinning off: nothing placed
    // The placement holds for the process, so it is taken back before the next row.
    platform::cpu_set_process_default(0, nullptr, 0);
  }
}

TEST_F(ServerCpu, FewerThanFourCores) {
  const CpuInfo info = plan(Topology().cores(3, 2, 0));
  // Physical cores decide, not threads: 3 cores with 6 threads are below the minimum of 4. The
  // second line ends in "not used" when pinning was asked for and in "not available" when it was
  // not.
  EXPECT_EQ(texts(server_cpu_start(info, true)),
            (std::vector<std::string>{
                "INFO cpu Test CPU 4000: 3 cores, 6 threads; layout: fewer than 4 physical cores: nothing is placed",
                "WARN cpu 3 cores, 6 threads: fewer than the 4 cores needed - core pinning is not used"}));
  EXPECT_EQ(texts(server_cpu_start(info, false))[1],
            "WARN cpu 3 cores, 6 threads: fewer than the 4 cores needed - core pinning is not available");
  std::string reason;
  // Too few cores decides the reason; the text passed as the last argument does not appear.
  EXPECT_FALSE(place_process_on_cores(info, info.server, &reason, "no core for the server"));
  EXPECT_EQ(reason, "this CPU has fewer than 4 cores");

  // A topology that names no processor leaves known false and the counts at 0, and is reported
  // like a CPU that is too small.
  dir_.put("topology.txt", "# no processors\n");
  CpuInfo unknown;
  build_cpu_info(&unknown);
  EXPECT_FALSE(unknown.known);
  EXPECT_EQ(texts(server_cpu_start(unknown, true))[1],
            "WARN cpu 0 cores, 0 threads: fewer than the 4 cores needed - core pinning is not used");
}

TEST_F(ServerCpu, TheRenderersLayoutFile) {
  const CpuInfo info = plan(Topology().cores(6, 2, 0));
  const std::string sig = std::string("\"signature\": \"") + info.signature + "\"";
  // A file with another signature is ignored, whatever cores it names. For the same processor the
  // server list is compared as text, so [4, 5] without the space after the colon warns although
  // the cores are the same.
  const struct {
    const char* what;
    std::string text;
    bool warns;
  } rows[] = {
      {"no file", "", false},
      {"the same layout", "{ \"cpu\": { " + sig + " }, \"roles\": { \"server\": [4, 5] } }", false},
      {"another processor", "{ \"cpu\": { \"signature\": \"0.0.0\" }, \"roles\": { \"server\": [2] } }", false},
      {"other server cores", "{ \"cpu\": { " + sig + " }, \"roles\": { \"server\": [2, 3] } }", true},
      {"written another way", "{ \"cpu\": { " + sig + " }, \"roles\": { \"server\":[4, 5] } }", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    if (row.text.empty()) platform::delete_file(dir_.file("Orvel Audio/cpu-layout.json"));
    else dir_.put("Orvel Audio/cpu-layout.json", row.text);
    const std::string got = check_cpu_layout_file(info);
    EXPECT_EQ(got, row.warns ? "cpu-layout.json (written by the renderer) gives the server other cores than "
                               "this layout (logical processors 4, 5) - a different renderer version's "
                               "rules; the server uses its own"
                             : "");
    const std::vector<std::string> lines = texts(server_cpu_start(info, false));
    EXPECT_EQ(lines.size(), row.warns ? 2u : 1u);
    if (row.warns) {
      EXPECT_EQ(lines[1], "WARN cpu " + got);
    }
  }
  // The renderer's own file for this processor agrees.
  std::string reason;
  // The last row left a file that warns, so the empty result below also shows that it was
  // replaced. Using write_cpu_layout itself ties the text comparison to the format the writer
  // really produces.
  ASSERT_EQ(write_cpu_layout(info, true, "Halvex", platform::local_time_now(), &reason), 1) << reason;
  EXPECT_EQ(check_cpu_layout_file(info), "");
}

// Every thread of the process follows the placement, those that were running already too.
TEST_F(ServerCpu, EveryThreadIsPlaced) {
  const CpuInfo info = plan(Topology().cores(4, 1, 0));
  if (!machine_has(info.server)) GTEST_SKIP() << "this machine has no processor 1";
  std::atomic<bool> placed{false};
  // One slot per thread, all made before the threads start: each thread keeps a reference to its
  // slot, so the vector must not grow afterwards.
  std::vector<std::vector<int>> seen(3);
  std::vector<std::thread> threads;
  for (auto& s : seen)
    threads.emplace_back([&placed, &s] {
      while (!placed) platform::sleep_ms(1);
      platform::cpu_thread_affinity(&s);
    });
  // The waiting threads already exist here and read their affinity only once placed is set, so
  // they report the state after the placement.
  const std::vector<std::string> lines = texts(server_cpu_start(info, true));
  placed = true;
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(lines.back(), "INFO main server placed on core 1");
  for (const auto& s : seen) EXPECT_EQ(s, std::vector<int>{1});
  std::vector<int> mine;
  platform::cpu_thread_affinity(&mine);
  EXPECT_EQ(mine, std::vector<int>{1});
  std::vector<int> later;
  // A new thread takes over the affinity of the thread that starts it, so it has to land on
  // processor 1 too.
  std::thread([&later] { platform::cpu_thread_affinity(&later); }).join();
  EXPECT_EQ(later, std::vector<int>{1});
}

TEST(ServerCpuLive, ThisMachine) {
  // Without the override the real processors are read. Pinning stays off below, so this test does
  // not move the process.
  EnvScope live("ORVEL_CPU_TOPOLOGY", std::nullopt);
  const CpuInfo& info = server_cpu_info();
  const std::vector<ServerCpuLine> lines = server_cpu_start(info, false);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0].text.rfind(std::string(info.name) + ": " + std::to_string(info.physical) + " cores, ", 0), 0u);
  EXPECT_NE(lines[0].text.find("; layout: "), std::string::npos);
  // A machine below the minimum has no server cores to check. The prefix ends at "core" so that it
  // fits both "core 2" and "cores 6-7".
  if (info.meets_minimum) {
    EXPECT_EQ(server_cores_text(info).rfind("the server on core", 0), 0u);
    EXPECT_GE(info.server.count, 1);
  }
}

}  // namespace
