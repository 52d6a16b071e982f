// Processor topology from fixtures, from a sysfs tree built in the test and from the live
// machine; CPUID through a fixture; placement of threads and of the process.
#include "platform/tests/test_support.h"
#include "platform/cpu.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <set>
#include <string>

#include "platform/fs.h"
#include "platform/rt_thread.h"
#include "platform/system.h"

namespace fs = std::filesystem;

namespace {

using testsupport::EnvScope;
using testsupport::TempDir;

// Keeps the order of cpu_sets, so comparing with a list also checks that the processors come in
// the expected order.
std::vector<int> logical_of(const platform::CpuTopology& t) {
  std::vector<int> out;
  for (const auto& e : t.cpu_sets) out.push_back(e.logical_index);
  return out;
}

TEST(CpuFixture, ParsesProcessorsCachesAndGroups) {
  // The text mixes forms that the parser must accept: a trailing comment, a carriage return, an
  // empty line, an optional group, and both ranges and lists of processors.
  platform::CpuTopology t;
  ASSERT_TRUE(platform::cpu_parse_topology_fixture(
      "# two cores with two threads each, one of them in group 1\n"
      "cpu 0 core 0 class 1\n"
      "cpu 1 core 0 class 1   # sibling\n"
      "cpu 2 core 2 class 0\r\n"
      "cpu 5 core 5 class 0 group 1\n"
      "\n"
      "cache 2 0-1\n"
      "cache 3 group 1 5\n"
      "cache 3 0-2,7\n",
      &t));
  ASSERT_EQ(t.cpu_sets.size(), 4u);
  EXPECT_EQ(logical_of(t), (std::vector<int>{0, 1, 2, 5}));
  EXPECT_EQ(t.cpu_sets[1].core_index, 0);
  EXPECT_EQ(t.cpu_sets[2].efficiency_class, 0);
  EXPECT_EQ(t.cpu_sets[3].group, 1);
  // An id is 0x100 plus 64 for each group plus the processor number. Processor 5 of group 1 gets
  // 256 + 64 + 5 = 325, so equal numbers in different groups don't collide.
  EXPECT_EQ(t.cpu_sets[0].id, 0x100u);
  EXPECT_EQ(t.cpu_sets[3].id, 0x100u + 64 + 5);
  EXPECT_TRUE(t.caches_known);
  ASSERT_EQ(t.caches.size(), 3u);
  EXPECT_EQ(t.caches[0].mask, 0x3u);
  EXPECT_EQ(t.caches[1].group, 1);
  EXPECT_EQ(t.caches[2].level, 3);
  // Each listed processor sets its bit: 0-2 gives 0x07 and 7 gives 0x80. The cache may name a
  // processor that has no cpu line of its own.
  EXPECT_EQ(t.caches[2].mask, 0x87u);

  // Parses into the same object, so the three caches from before must be cleared. A nocache line
  // wins over the cache line that follows it.
  ASSERT_TRUE(platform::cpu_parse_topology_fixture("cpu 0 core 0 class 0\nnocache\ncache 3 0\n", &t));
  EXPECT_FALSE(t.caches_known);
  EXPECT_TRUE(t.caches.empty());
}

TEST(CpuFixture, MalformedLinesAreRefused) {
  // Each text breaks one rule: a missing or surplus word, a bad number, a reversed range, or a
  // value out of bounds. Processor 64, for example, is one past the 0-63 that a 64-bit mask can
  // hold.
  const char* cases[] = {
      "cpu x core 0 class 0",     "cpu 0 core 0",          "cpu 64 core 0 class 0",
      "cpu 0 core 0 class 256",   "cpu 0 kern 0 class 0",  "cpu 0 core 0 class 0 group",
      "cache 3 5-2",              "cache 3",               "cache 3 group 0-3",
      "cpuid 1 0 1 2 3",          "cpuid 1 0 1 2 3 0x1g",  "xcr0",
      "bogus",                    "cpu 0 core 0 class 0 extra 1",
      "cache 3 0-99999",
  };
  for (const char* text : cases) {
    platform::CpuTopology t;
    EXPECT_FALSE(platform::cpu_parse_topology_fixture(text, &t)) << text;
  }
}

TEST(CpuFixture, EnvironmentVariableReplacesTheMachine) {
  TempDir dir;
  const std::string path = dir.put("topology.txt",
                                   "cpu 3 core 3 class 0\ncpu 4 core 3 class 0\n"
                                   "brand   Test \"CPU\" 9000\n"
                                   "cpuid 1 0 0 0 0x18001000 0\nxcr0 0xE7\n");
  EnvScope env("ORVEL_CPU_TOPOLOGY", path);
  platform::CpuTopology t;
  ASSERT_TRUE(platform::cpu_read_topology(&t));
  EXPECT_EQ(logical_of(t), (std::vector<int>{3, 4}));

  platform::CpuidRegisters r;
  // The fixture has no line for this leaf. The brand line alone makes 0x80000004 the highest
  // extended leaf, so a caller following the usual CPUID protocol goes on to ask for the name.
  ASSERT_TRUE(platform::cpu_cpuid(0x80000000u, 0, &r));
  EXPECT_EQ(r.eax, 0x80000004u);
  std::string brand;
  // Three leaves of four registers with four bytes each make the 48 bytes of the brand string,
  // read from the low byte of each register upwards.
  for (uint32_t leaf = 0x80000002u; leaf <= 0x80000004u; ++leaf) {
    ASSERT_TRUE(platform::cpu_cpuid(leaf, 0, &r));
    for (uint32_t reg : {r.eax, r.ebx, r.ecx, r.edx})
      for (int b = 0; b < 4; ++b) brand.push_back(static_cast<char>(reg >> (8 * b)));
  }
  // One space separates the keyword from its value and the other two belong to the name. That
  // makes 17 characters, filled up with 31 zero bytes to 48.
  EXPECT_EQ(brand, std::string("  Test \"CPU\" 9000") + std::string(31, '\0'));
  ASSERT_TRUE(platform::cpu_cpuid(1, 0, &r));
  EXPECT_EQ(r.ecx, 0x18001000u);
  EXPECT_FALSE(platform::cpu_cpuid(7, 0, &r));  // not in the fixture: absent
  EXPECT_EQ(r.ebx, 0u);
  EXPECT_EQ(platform::cpu_xcr0(), 0xE7u);
}

TEST(CpuFixture, UnreadableOrEmptyFixtureGivesNoTopology) {
  TempDir dir;
  // A file without processors, a malformed one and a missing one all fail alike. Once the variable
  // names a fixture there is no falling back to the real machine, for the topology or for CPUID.
  for (const std::string& path : {dir.put("empty.txt", "# nothing\n"), dir.put("bad.txt", "cpu 0\n"),
                                  (dir.path / "missing.txt").string()}) {
    EnvScope env("ORVEL_CPU_TOPOLOGY", path);
    platform::CpuTopology t;
    EXPECT_FALSE(platform::cpu_read_topology(&t)) << path;
    platform::CpuidRegisters r;
    EXPECT_FALSE(platform::cpu_cpuid(0, 0, &r));
  }
}

// A sysfs tree like a small hybrid Intel part: cores {0,1} and {2,3} fast with
// hyper-threading, 4 and 5 efficient; L2 per core (the efficient ones share one), one L3.
struct FakeSysfs {
  TempDir dir;
  bool hybrid = true;
  bool caches = true;
  std::string online = "0-5";

  // Writes the tree from the switches as they stand, so a test has to set them before calling
  // this. Returns the root that takes the place of the real sysfs.
  std::string build() const {
    const std::string cpu = "devices/system/cpu/";
    dir.put(cpu + "online", online + "\n");
    // As in a real sysfs, every processor carries the full list of those it shares with. The same
    // cache therefore turns up under several processors, and the reader has to merge the repeats.
    const char* siblings[] = {"0-1", "0-1", "2-3", "2-3", "4", "5"};
    const char* l2[] = {"0-1", "0-1", "2-3", "2-3", "4-5", "4-5"};
    for (int n = 0; n < 6; ++n) {
      const std::string base = cpu + "cpu" + std::to_string(n) + "/";
      dir.put(base + "topology/thread_siblings_list", std::string(siblings[n]) + "\n");
      if (!caches) continue;
      dir.put(base + "cache/index0/level", "1\n");
      dir.put(base + "cache/index0/type", "Data\n");
      dir.put(base + "cache/index0/shared_cpu_list", std::string(siblings[n]) + "\n");
      dir.put(base + "cache/index1/level", "1\n");
      dir.put(base + "cache/index1/type", "Instruction\n");
      dir.put(base + "cache/index1/shared_cpu_list", std::string(siblings[n]) + "\n");
      dir.put(base + "cache/index2/level", "2\n");
      dir.put(base + "cache/index2/type", "Unified\n");
      dir.put(base + "cache/index2/shared_cpu_list", std::string(l2[n]) + "\n");
      dir.put(base + "cache/index3/level", "3\n");
      dir.put(base + "cache/index3/type", "Unified\n");
      dir.put(base + "cache/index3/shared_cpu_list", "0-5\n");
    }
    // Linux names the fast and the efficient processors of a hybrid part in these two places.
    // Without them nothing in the tree tells the classes apart.
    if (hybrid) {
      dir.put("devices/cpu_core/cpus", "0-3\n");
      dir.put("devices/cpu_atom/cpus", "4-5\n");
    }
    return dir.path.string();
  }
};

TEST(CpuSysfs, ReadsCoresClassesAndSharedCaches) {
  FakeSysfs sysfs;
  platform::CpuTopology t;
  ASSERT_TRUE(platform::cpu_read_sysfs_topology(sysfs.build(), &t));
  ASSERT_EQ(t.cpu_sets.size(), 6u);
  // A core is numbered after its lowest processor, so 2 and 3 both belong to core 2, and core
  // numbers can have gaps.
  const int cores[] = {0, 0, 2, 2, 4, 5};
  const int classes[] = {1, 1, 1, 1, 0, 0};
  for (int n = 0; n < 6; ++n) {
    EXPECT_EQ(t.cpu_sets[n].logical_index, n);
    EXPECT_EQ(t.cpu_sets[n].core_index, cores[n]) << n;
    EXPECT_EQ(t.cpu_sets[n].efficiency_class, classes[n]) << n;
  }
  ASSERT_TRUE(t.caches_known);
  // Three level-2 caches and one level-3, each once; level 1 and instruction caches left out.
  std::multiset<std::pair<int, uint64_t>> caches;
  // A multiset ignores the order but keeps duplicates. The level-3 cache is listed under all six
  // processors and would appear six times if the repeats were not merged.
  for (const auto& c : t.caches) caches.insert({c.level, c.mask});
  EXPECT_EQ(caches, (std::multiset<std::pair<int, uint64_t>>{{2, 0x3}, {2, 0xC}, {2, 0x30}, {3, 0x3F}}));
}

TEST(CpuSysfs, VariantsOfTheTree) {
  {
    FakeSysfs sysfs;
    sysfs.hybrid = false;
    sysfs.caches = false;
    platform::CpuTopology t;
    ASSERT_TRUE(platform::cpu_read_sysfs_topology(sysfs.build(), &t));
    for (const auto& e : t.cpu_sets) EXPECT_EQ(e.efficiency_class, 0);
    EXPECT_FALSE(t.caches_known);
  }
  {
    FakeSysfs sysfs;
    // The directories of all six processors are still written; the online list alone decides which
    // of them count.
    sysfs.online = "0,2-3";  // 1, 4 and 5 offline
    platform::CpuTopology t;
    ASSERT_TRUE(platform::cpu_read_sysfs_topology(sysfs.build(), &t));
    EXPECT_EQ(logical_of(t), (std::vector<int>{0, 2, 3}));
  }
  {
    TempDir empty;
    platform::CpuTopology t;
    EXPECT_FALSE(platform::cpu_read_sysfs_topology(empty.path.string(), &t));
  }
}

TEST(CpuLive, ThisMachineReadsSanely) {
  // Removes the variable for this test, so that a fixture set outside does not stand in for the
  // real machine.
  EnvScope env("ORVEL_CPU_TOPOLOGY", std::nullopt);
  platform::CpuTopology t;
  ASSERT_TRUE(platform::cpu_read_topology(&t));
  ASSERT_FALSE(t.cpu_sets.empty());
  std::set<uint32_t> ids;
  for (const auto& e : t.cpu_sets) {
    EXPECT_TRUE(ids.insert(e.id).second) << "duplicate id " << e.id;
    // Holds because a core takes the number of its lowest processor.
    EXPECT_LE(e.core_index, e.logical_index);
    EXPECT_GE(e.efficiency_class, 0);
  }
  for (const auto& c : t.caches) {
    EXPECT_TRUE(c.level == 2 || c.level == 3);
    EXPECT_NE(c.mask, 0u);
  }
#if defined(__x86_64__) || defined(__i386__)
  platform::CpuidRegisters r;
  ASSERT_TRUE(platform::cpu_cpuid(0, 0, &r));
  EXPECT_GE(r.eax, 1u);
  platform::CpuidRegisters leaf1;
  ASSERT_TRUE(platform::cpu_cpuid(1, 0, &leaf1));
  // Bit 27 tells that the operating system has enabled XSAVE. Without it the XCR0 register can't
  // be read, so there is nothing to check.
  if (leaf1.ecx & (1u << 27)) {
    EXPECT_EQ(platform::cpu_xcr0() & 3, 3u);  // x87 and SSE state
  }
  // Some processors answer a leaf beyond their highest one with data from another leaf, so the
  // range has to be checked and the request refused.
  EXPECT_FALSE(platform::cpu_cpuid(0x7FFFFFFFu, 0, &r));
#endif
}

// Reads the affinity of the thread that calls it, so where it is called matters. It uses EXPECT
// because ASSERT can't be used in a function that returns a value.
std::vector<int> allowed_cpus() {
  std::vector<int> cpus;
  EXPECT_TRUE(platform::cpu_thread_affinity(&cpus));
  return cpus;
}

// Valid for group 0 only, where processor 3 has the id 0x103.
uint32_t id_of(int cpu) { return 0x100u + static_cast<uint32_t>(cpu); }

TEST(CpuPlacement, ThreadGoesOnItsProcessorAndBack) {
  const std::vector<int> before = allowed_cpus();
  ASSERT_FALSE(before.empty());
  const int target = before.back();
  // The placement is done on a thread of its own, which leaves the test's thread free to show that
  // it was not moved.
  auto result = std::async(std::launch::async, [&] {
    const uint32_t id = id_of(target);
    // A lone -1 marks a failed placement: the list is then shorter than two entries and the size
    // check stops the test.
    if (platform::cpu_set_thread_selected(&id, 1) != 0) return std::vector<int>{-1};
    std::vector<int> placed = allowed_cpus();
    platform::cpu_set_thread_selected(nullptr, 0);
    // The -2 separates the two readings in one list: the placed processor before it, the
    // processors after clearing behind it.
    placed.push_back(-2);
    for (int n : allowed_cpus()) placed.push_back(n);
    return placed;
  });
  const std::vector<int> after = result.get();
  ASSERT_GE(after.size(), 2u);
  EXPECT_EQ(after[0], target);
  EXPECT_EQ(after[1], -2);
  EXPECT_GE(after.size() - 2, before.size());  // cleared: the whole machine again
  EXPECT_EQ(allowed_cpus(), before);           // the calling thread was never moved
}

TEST(CpuPlacement, ProcessPlacementMovesThreadsWithoutTheirOwnSets) {
  const std::vector<int> before = allowed_cpus();
  ASSERT_FALSE(before.empty());
  const int target = before.front();
  const int other = before.back();

  std::promise<void> placed;
  std::shared_future<void> placed_seen = placed.get_future().share();
  // This thread is already started when the process default changes and reads its affinity only
  // afterwards, so it shows whether running threads are moved too.
  auto plain = std::async(std::launch::async, [&] {
    placed_seen.wait();
    return allowed_cpus();
  });
  std::promise<void> own_ready;
  auto own = std::async(std::launch::async, [&] {
    const uint32_t id = id_of(other);
    platform::cpu_set_thread_selected(&id, 1);
    own_ready.set_value();
    placed_seen.wait();
    std::vector<int> cpus = allowed_cpus();
    platform::cpu_set_thread_selected(nullptr, 0);  // back to the process default
    cpus.push_back(-1);
    for (int n : allowed_cpus()) cpus.push_back(n);
    return cpus;
  });
  // The thread with its own set must have it in place before the default changes. Otherwise the
  // test would not show that such a set survives the change.
  own_ready.get_future().wait();
  const uint32_t id = id_of(target);
  ASSERT_EQ(platform::cpu_set_process_default(0, &id, 1), 0u);
  placed.set_value();

  EXPECT_EQ(allowed_cpus(), std::vector<int>{target});
  EXPECT_EQ(plain.get(), std::vector<int>{target});
  // Its own set held while the process was placed, and clearing it led to the process default, not
  // to every processor.
  EXPECT_EQ(own.get(), (std::vector<int>{other, -1, target}));
  // A thread started after the change gets the default as well.
  EXPECT_EQ(std::async(std::launch::async, allowed_cpus).get(), std::vector<int>{target});

  // The placement lasts as long as the process, so all the original processors are set again.
  // Tests that run later would otherwise be confined to one.
  std::vector<uint32_t> ids;
  for (int n : before) ids.push_back(id_of(n));
  ASSERT_EQ(platform::cpu_set_process_default(0, ids.data(), ids.size()), 0u);
  EXPECT_EQ(allowed_cpus(), before);
}

TEST(CpuPlacement, RefusalsCarryWindowsCodes) {
  // Ids start at 0x100, so 5 can't name a processor. It is refused with 87, the Windows code for
  // an invalid parameter.
  const uint32_t bad_id = 5;
  EXPECT_EQ(platform::cpu_set_thread_selected(&bad_id, 1), 87u);
  EXPECT_EQ(platform::cpu_set_process_default(0, &bad_id, 1), 87u);
  const uint32_t id = 0x100;
  EXPECT_EQ(platform::cpu_set_process_default(0x7FFFFFF0, &id, 1), 2u);  // no such process
  const uint32_t beyond = 0x100u + 4095;  // a processor this machine does not have
  // Just a failure is required here, not a particular code, and only where the machine really
  // lacks that processor.
  if (allowed_cpus().back() < 4095) {
    EXPECT_NE(platform::cpu_set_thread_selected(&beyond, 1), 0u);
  }
}

}  // namespace

// The render thread places itself on its core with a 64 KiB stack: reading the topology
// there must not need more stack than that.
TEST(CpuLive, TopologyReadsOnASmallRenderThreadStack) {
  // The thread takes a plain function with one pointer, so the lambda can't capture and the answer
  // travels back through this struct.
  struct Result {
    bool ok = false;
  } result;
  platform::RtThread* thread = platform::rt_thread_start(
      [](void* arg) {
        platform::CpuTopology topology;
        static_cast<Result*>(arg)->ok = platform::cpu_read_topology(&topology);
      },
      &result, 64 * 1024);
  ASSERT_NE(thread, nullptr);
  // The join makes the thread's write to the result visible before it is read below.
  ASSERT_TRUE(platform::rt_thread_join(thread, 10000));
  EXPECT_TRUE(result.ok);
}

// Under a taskset (or a cgroup's cpuset) only the allowed processors are listed, and
// clearing a placement returns to them, not to every processor of the machine; a child of
// ours started on fewer processors still knows the set its parent was given.
TEST(CpuAllowedSet, TopologyAndPlacementStayInsideTheAllowedProcessors) {
  std::vector<int> mine;
  ASSERT_TRUE(platform::cpu_thread_affinity(&mine));
  // Five processors are needed so that the four chosen ones are a real subset; with four, an
  // ignored limit would go unnoticed.
  if (mine.size() < 5 || !std::filesystem::exists("/usr/bin/taskset")) GTEST_SKIP() << "needs 5 processors and taskset";
  const std::vector<int> four(mine.end() - 4, mine.end());
  // Builds the comma-separated form that taskset takes and the probe prints. With processors 0 to
  // 7 allowed it is "4,5,6,7".
  std::string list;
  for (int n : four) list += (list.empty() ? "" : ",") + std::to_string(n);
  platform::SpawnOptions o;
  o.program = "/usr/bin/taskset";
  o.args = {"-c", list, ORVEL_BINARY_DIR "/platform/cpu_probe"};
  o.env = {"ORVEL_CPU_TOPOLOGY=", "ORVEL_ALLOWED_CPUS="};
  int rc = -1;
  // The probe prints three lists, and none of them may reach beyond the four processors it was
  // started on.
  EXPECT_EQ(testsupport::output_of(o, &rc), list + "\n" + list + "\n" + list + "\n");
  EXPECT_EQ(rc, 0);
  // Started on one of them by a parent that was given the four.
  o.args = {"-c", std::to_string(four[1]), ORVEL_BINARY_DIR "/platform/cpu_probe"};
  o.env = {"ORVEL_CPU_TOPOLOGY=", "ORVEL_ALLOWED_CPUS=" + list};
  EXPECT_EQ(testsupport::output_of(o), list + "\n" + list + "\n" + list + "\n");
  // A handed-down set that does not hold the child's own is not believed.
  o.env = {"ORVEL_CPU_TOPOLOGY=", "ORVEL_ALLOWED_CPUS=" + std::to_string(four[0])};
  // With "4,5,6,7" the child runs on 5 but is told 4. The two don't agree, so it keeps to its own
  // processor and prints 5 three times.
  const std::string one = std::to_string(four[1]);
  EXPECT_EQ(testsupport::output_of(o), one + "\n" + one + "\n" + one + "\n");
}
