// The core plan for processor layouts built in code, the layout file byte for byte, its
// failures, two writer processes at once, placement and the start-up report.
#include "common/cpu_layout.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "common/testing/cpu_topology.h"
#include "platform/tests/test_support.h"
#include "platform/cpu.h"
#include "platform/fs.h"
#include "platform/named_mutex.h"
#include "platform/process.h"
#include "platform/system.h"

namespace fs = std::filesystem;

namespace {

using testsupport::EnvScope;

using testing_fixtures::Topology;

// Fixture that gives each test its own folder under the system's temporary folder and points the
// environment at it, so nothing outside is read or written for the layout. The destructor body
// removes the folder before the EnvScope members are destroyed, as members go after the body.
class CpuLayoutTest : public ::testing::Test {
 protected:
  // Has to stay the first member: members are initialised in declaration order, and the scopes
  // below build their paths from it. The random number keeps test processes that run at the same
  // time apart.
  fs::path dir = fs::temp_directory_path() / ("orvel-cpu-layout-" + std::to_string(platform::system_random_u32()));
  EnvScope program_data{"ProgramData", (dir / "ProgramData").string()};
  // Left unset, so the locks go to a "locks" folder beside the layout file, which the two-writer
  // test finds in its directory listing.
  EnvScope lock_dir{"ORVEL_LOCK_DIR", std::nullopt};
  EnvScope topology{"ORVEL_CPU_TOPOLOGY", (dir / "topology.txt").string()};
  // The scale shortens a wait of 5 s (5000 ms x 0.002 = 10 ms), so the busy-lock test need not sit
  // it out.
  EnvScope wait_scale{"ORVEL_TEST_WAIT_SCALE", "0.002"};  // 10 ms for the layout lock

  // Creates the test folder too, which use() needs before it can write topology.txt. The "Orvel
  // Audio" folder below ProgramData is left for write_cpu_layout to make.
  CpuLayoutTest() { fs::create_directories(dir / "ProgramData"); }
  ~CpuLayoutTest() override { fs::remove_all(dir); }

  // Returns void because ASSERT_TRUE can only be used in such a function. A failure leaves use()
  // alone, so the caller still runs on, with the test marked as failed.
  void use(const Topology& t) {
    ASSERT_TRUE(platform::write_file_replace((dir / "topology.txt").string(), t.text(),
                                             platform::ReplaceMode::kReplaceOnly));
  }
  // The topology file stays in place afterwards, and the placement calls read it again. A test
  // that plans for two processors therefore places against the last one written, whichever CpuInfo
  // it passes.
  CpuInfo plan(const Topology& t) {
    use(t);
    CpuInfo info;
    build_cpu_info(&info);
    return info;
  }
  std::string layout_path() const { return (dir / "ProgramData" / "Orvel Audio" / "cpu-layout.json").string(); }
};

// The braces pick the vector's range constructor, since two pointers cannot be read as a list of
// ints. An empty list gives an empty vector.
std::vector<int> cpus(const CoreList& list) { return {list.cpus, list.cpus + list.count}; }

// Appends in the order given and relies on a new CoreList starting with a count of 0. There is no
// bounds check, so the lists must fit the fixed array.
CoreList list_of(std::initializer_list<int> numbers) {
  CoreList list;
  for (int n : numbers) list.cpus[list.count++] = n;
  return list;
}

// A fixed time keeps the "decided" line predictable, which the byte-for-byte comparison depends
// on. The last field does not appear in the file.
constexpr platform::LocalTime kDecided{2024, 5, 6, 7, 8, 9, 0};

// The rows pin down the order of choice: core 0 is left to Linux, render takes the highest fast
// core and engine the next one down, falling back to efficient cores when the fast ones run out.
// UPnP and server prefer efficient cores and share when there are too few.
TEST_F(CpuLayoutTest, PlansEveryKindOfProcessor) {
  const struct {
    const char* what;
    Topology topology;
    const char* summary;
    // These are logical processors, while the summary and description speak of physical cores.
    // With 8 cores of two threads, core 7 is processors 14 and 15: render gets 14 alone, but
    // engine on core 6 gets both 12 and 13.
    std::vector<int> render, engine, upnp, server;
    const char* description;
  } cases[] = {
      {"4 cores, no hyper-threading", Topology().cores(4, 1, 0),
       "4 P-cores, 0 E-cores: render 3, engine 2, UPnP 1, server 1", {3}, {2}, {1}, {1},
       "Linux on core 0, render thread on core 3, audio engine on core 2, network and control on "
       "core 1, media server on core 1"},
      {"4 cores with hyper-threading", Topology().cores(4, 2, 0),
       "4 P-cores, 0 E-cores: render 3, engine 2, UPnP 1, server 1", {6}, {4, 5}, {2, 3}, {2, 3},
       "Linux on core 0, render thread on core 3, audio engine on core 2, network and control on "
       "core 1, media server on core 1"},
      {"6 cores: the server gets a core of its own, core 3 stays with Windows", Topology().cores(6, 1, 0),
       "6 P-cores, 0 E-cores: render 5, engine 4, UPnP 1, server 2", {5}, {4}, {1}, {2},
       "Linux on core 0, render thread on core 5, audio engine on core 4, network and control on "
       "core 1, media server on core 2"},
      {"8 cores with hyper-threading", Topology().cores(8, 2, 0),
       "8 P-cores, 0 E-cores: render 7, engine 6, UPnP 1, server 2", {14}, {12, 13}, {2, 3}, {4, 5},
       "Linux on core 0, render thread on core 7, audio engine on core 6, network and control on "
       "core 1, media server on core 2"},
      {"hybrid, efficient cores on the fast cores' cache", Topology().cores(8, 2, 1).cores(8, 1, 0),
       "8 P-cores, 8 E-cores: render 7, engine 6, UPnP 8-11, server 12-15", {14}, {12, 13},
       {16, 17, 18, 19}, {20, 21, 22, 23},
       "Linux on core 0, render thread on core 7, audio engine on core 6, network and control on "
       "cores 8-11, media server on cores 12-15"},
      {"hybrid, efficient cores on another cache", Topology().cores(8, 2, 1, 0).cores(8, 1, 0, 1),
       "8 P-cores, 0 E-cores (+ low-power, left to Linux): render 7, engine 6, UPnP 1, server 2",
       {14}, {12, 13}, {2, 3}, {4, 5},
       "Linux on core 0, render thread on core 7, audio engine on core 6, network and control on "
       "core 1, media server on core 2"},
      {"hybrid, two efficient cores shared by both", Topology().cores(6, 2, 1).cores(2, 1, 0),
       "6 P-cores, 2 E-cores: render 5, engine 4, UPnP 6-7, server 6-7", {10}, {8, 9}, {12, 13},
       {12, 13},
       "Linux on core 0, render thread on core 5, audio engine on core 4, network and control on "
       "cores 6-7, media server on cores 6-7"},
      {"one fast core (it stays with Windows)", Topology().cores(1, 2, 1).cores(4, 1, 0),
       "1 P-core, 4 E-cores: render 4, engine 3, UPnP 1-2, server 1-2", {5}, {4}, {2, 3}, {2, 3},
       "Linux on core 0, render thread on core 4, audio engine on core 3, network and control on "
       "cores 1-2, media server on cores 1-2"},
      {"hybrid without cache facts: every other core counts as efficient",
       Topology().cores(4, 1, 1, 0).cores(4, 1, 0, 1).raw("nocache"),
       "4 P-cores, 4 E-cores: render 3, engine 2, UPnP 4-5, server 6-7", {3}, {2}, {4, 5}, {6, 7},
       "Linux on core 0, render thread on core 3, audio engine on core 2, network and control on "
       "cores 4-5, media server on cores 6-7"},
      {"3 cores", Topology().cores(3, 2, 0), "fewer than 4 physical cores: nothing is placed", {}, {}, {},
       {}, ""},
  };
  for (const auto& c : cases) {
    // Names the row in each failure message, as the checks below look the same for all of them.
    SCOPED_TRACE(c.what);
    const CpuInfo info = plan(c.topology);
    // Holds for the 3-core row as well: "known" says the topology could be read, not that there
    // are enough cores to place anything.
    EXPECT_TRUE(info.known);
    EXPECT_STREQ(info.summary, c.summary);
    EXPECT_EQ(cpus(info.render), c.render);
    EXPECT_EQ(cpus(info.engine), c.engine);
    EXPECT_EQ(cpus(info.upnp), c.upnp);
    EXPECT_EQ(cpus(info.server), c.server);
    EXPECT_STREQ(info.description, c.description);
  }
}

TEST_F(CpuLayoutTest, FactsOfAHybridProcessor) {
  // Two fast cores with two threads are processors 0-3 and three efficient ones are processors
  // 4-6, which makes 7 logical and 5 physical.
  const CpuInfo info = plan(Topology().cores(2, 2, 1).cores(3, 1, 0));
  EXPECT_STREQ(info.name, "Test CPU 4000");
  EXPECT_EQ(info.logical, 7);
  EXPECT_EQ(info.physical, 5);
  // Two threads on some of the cores are enough, here on two of five.
  EXPECT_TRUE(info.hyperthreading);
  EXPECT_TRUE(info.hybrid);
  EXPECT_TRUE(info.meets_minimum);
  // One entry per logical processor: its number, the first processor of its core, and its class.
  // "3.2.1" is processor 3 on the core that starts at processor 2, class 1.
  EXPECT_STREQ(info.signature, "0.0.1,1.0.1,2.2.1,3.2.1,4.4.0,5.5.0,6.6.0");
  EXPECT_EQ(info.performance_cores, 2);
  EXPECT_EQ(info.efficiency_cores, 3);
  EXPECT_EQ(info.low_power_cores, 0);
  // A core number, not a processor number: core 1 holds processors 2 and 3.
  EXPECT_EQ(info.render_core, 1);
  EXPECT_EQ(info.engine_core, 4);  // the other fast core is core 0
  // Engine has used one of the three efficient cores, so two are left, and UPnP and server are
  // both offered the two.
  EXPECT_EQ(info.upnp_positions.count, 2);
  EXPECT_EQ(info.server_positions.count, 2);
}

TEST_F(CpuLayoutTest, OnlyTheFirst64ProcessorsOfGroupZeroCount) {
  // 72 processors: 64 in group 0 and 8 more in group 1, which the plan leaves out.
  std::string text;
  // Clearing the lowest bit pairs the processors: 6 and 7 both report core 6. The 64 processors
  // thus form 32 cores.
  for (int lp = 0; lp < 64; ++lp) text += "cpu " + std::to_string(lp) + " core " + std::to_string(lp & ~1) + " class 0\n";
  // Numbering starts again at 0 in group 1, so these lines would clash with group 0 if the group
  // were ignored.
  for (int lp = 0; lp < 8; ++lp) text += "cpu " + std::to_string(lp) + " core " + std::to_string(lp & ~1) + " class 0 group 1\n";
  ASSERT_TRUE(platform::write_file_replace((dir / "topology.txt").string(), text, platform::ReplaceMode::kReplaceOnly));
  CpuInfo info;
  build_cpu_info(&info);
  EXPECT_EQ(info.logical, 64);
  EXPECT_EQ(info.physical, 32);
  // The text written here has no brand, which gives the fallback name.
  EXPECT_STREQ(info.name, "unknown CPU");
}

TEST_F(CpuLayoutTest, WithoutTopologyNothingIsKnown) {
  // An empty Topology lists no processors at all, which counts as having no information rather
  // than as a processor with no cores.
  const CpuInfo info = plan(Topology());
  EXPECT_FALSE(info.known);
  EXPECT_FALSE(info.meets_minimum);
  EXPECT_STREQ(info.summary, "no CPU information from Linux: nothing is placed");
  EXPECT_EQ(info.logical, 0);
  std::string reason;
  // The result is 1 when the file was written, 0 when it was already current and -1 on failure,
  // with the cause in reason.
  EXPECT_EQ(write_cpu_layout(info, false, "w", kDecided, &reason), -1);
  EXPECT_EQ(reason, "no CPU information");
}

// Quotes, backslashes, control characters and bytes outside ASCII turn into spaces, then the ends
// are trimmed. Inner runs of spaces stay, hence the two spaces on each side of "Core".
TEST_F(CpuLayoutTest, BrandTextIsCleaned) {
  const struct {
    std::function<Topology&(Topology&)> edit;
    // Null marks the 60-character row, where the name is cut to 48: three CPUID leaves of 16 bytes
    // each.
    const char* name;
  } cases[] = {
      {[](Topology& t) -> Topology& { return t.brand("   Intel \"Core\" i9\\X  "); }, "Intel  Core  i9 X"},
      {[](Topology& t) -> Topology& { return t.brand("AMD\tRyzen\x01 \xC3\xA9"); }, "AMD Ryzen"},
      {[](Topology& t) -> Topology& { return t.brand("      "); }, "unknown CPU"},
      {[](Topology& t) -> Topology& { return t.no_brand(); }, "unknown CPU"},
      {[](Topology& t) -> Topology& {
         // The brand is spread over leaves 0x80000002 to 0x80000004. Reporting 0x80000003 as the
         // highest extended leaf makes it incomplete, so the text must be ignored although it is
         // there.
         return t.brand("Hidden").raw("cpuid 0x80000000 0 0x80000003 0 0 0");
       }, "unknown CPU"},
      {[](Topology& t) -> Topology& { return t.brand(std::string(60, 'x')); }, nullptr},
  };
  for (const auto& c : cases) {
    Topology t;
    t.cores(4, 1, 0);
    const CpuInfo info = plan(c.edit(t));
    if (c.name) EXPECT_STREQ(info.name, c.name);
    else EXPECT_EQ(std::string(info.name), std::string(48, 'x'));
  }
}

TEST_F(CpuLayoutTest, InstructionSetsNeedTheOperatingSystemsSupport) {
  // Leaf 1 ECX bits: 27 is OSXSAVE, 28 is AVX and 12 is FMA. Together they are 0x18001000, the
  // value four_with_ht() uses.
  const uint32_t osxsave_avx_fma = (1u << 27) | (1u << 28) | (1u << 12);
  const struct {
    // In leaf 7 EBX, bit 5 is AVX2 and bit 16 is the AVX-512 foundation.
    uint32_t max_leaf, leaf1_ecx, leaf7_ebx;
    // The register states the system saves. 0x07 covers x87, SSE and YMM, 0xE7 adds the three
    // AVX-512 states, and 0x03 lacks YMM.
    uint64_t xcr0;
    // The flags build on each other: without FMA, OSXSAVE or YMM state, avx2 and avx512 are false
    // too, even though leaf 7 reports both.
    bool avx_fma, avx2, avx512;
  } cases[] = {
      {7, osxsave_avx_fma, (1u << 5) | (1u << 16), 0xE7, true, true, true},
      {7, osxsave_avx_fma, (1u << 5) | (1u << 16), 0x07, true, true, false},  // no AVX-512 state
      {7, osxsave_avx_fma, 1u << 5, 0xE7, true, true, false},
      {6, osxsave_avx_fma, (1u << 5) | (1u << 16), 0xE7, true, false, false},  // no leaf 7
      {7, osxsave_avx_fma & ~(1u << 12), (1u << 5) | (1u << 16), 0xE7, false, false, false},  // no FMA
      {7, osxsave_avx_fma & ~(1u << 27), (1u << 5) | (1u << 16), 0xE7, false, false, false},  // no OSXSAVE
      {7, osxsave_avx_fma, (1u << 5) | (1u << 16), 0x03, false, false, false},  // YMM state off
  };
  for (const auto& c : cases) {
    Topology t;
    // The four values after leaf and subleaf are EAX, EBX, ECX and EDX. They are decimal here and
    // hexadecimal in four_with_ht(); the fixture reads both.
    t.cores(4, 1, 0)
        .raw("cpuid 0 0 " + std::to_string(c.max_leaf) + " 0 0 0")
        .raw("cpuid 1 0 0 0 " + std::to_string(c.leaf1_ecx) + " 0")
        .raw("cpuid 7 0 0 " + std::to_string(c.leaf7_ebx) + " 0 0")
        .raw("xcr0 " + std::to_string(c.xcr0));
    const CpuInfo info = plan(t);
    EXPECT_EQ(info.avx_fma, c.avx_fma) << c.leaf1_ecx << " " << c.xcr0;
    EXPECT_EQ(info.avx2, c.avx2) << c.max_leaf;
    EXPECT_EQ(info.avx512, c.avx512) << c.leaf7_ebx << " " << c.xcr0;
  }
}

TEST_F(CpuLayoutTest, CoreListsInWords) {
  const struct {
    bool hyperthreading;
    CoreList list;
    // Counts the terminating NUL. "cores 1, 2, 3" has 13 characters and needs 14; with 12, the
    // list stops after a whole number instead of in the middle of one. If even the first entry
    // does not fit, the text is empty.
    size_t capacity;
    const char* text;
  } cases[] = {
      {true, list_of({4, 5}), 160, "logical processors 4, 5"},
      {false, list_of({7}), 160, "core 7"},
      {false, list_of({}), 160, "none"},
      {false, list_of({1, 2, 3}), 12, "cores 1, 2"},  // ", 3" no longer fits
      {false, list_of({1, 2, 3}), 14, "cores 1, 2, 3"},
      {true, list_of({1}), 5, ""},
      {false, list_of({}), 3, ""},
  };
  for (const auto& c : cases) {
    CpuInfo info;
    info.hyperthreading = c.hyperthreading;
    char buffer[160];
    // Filled with a visible character, so that a terminator left out shows up in the comparison.
    memset(buffer, '#', sizeof buffer);
    format_core_list(info, c.list, buffer, c.capacity);
    EXPECT_STREQ(buffer, c.text);
  }
  // With a capacity of 0 there is no room even for a terminator, so the buffer must stay as it
  // was.
  char untouched[4] = {'a', 'b', 'c', '\0'};
  format_core_list(CpuInfo{}, list_of({1}), untouched, 0);
  EXPECT_STREQ(untouched, "abc");
}

// Expected file for four_with_ht() with pinning on, decided at kDecided. Two tests compare against
// it, so a change to the format, the rules number or the plan has to be made here as well.
constexpr char kGolden4Ht[] =
    "{\n"
    "  \"format\": 1,\n"
    "  \"rules\": 2,\n"
    "  \"written_by\": \"Orvel Dravik Network Renderer 0.6.7\",\n"
    "  \"decided\": \"2024-05-06T07:08:09\",\n"
    "  \"pinning\": true,\n"
    "  \"cpu\": {\n"
    "    \"name\": \"Test CPU 4000\",\n"
    "    \"logical\": 8,\n"
    "    \"physical\": 4,\n"
    "    \"hyperthreading\": true,\n"
    "    \"hybrid\": false,\n"
    "    \"min_cores\": 4,\n"
    "    \"meets_minimum\": true,\n"
    "    \"performance_cores\": 4,\n"
    "    \"signature\": \"0.0.0,1.0.0,2.2.0,3.2.0,4.4.0,5.4.0,6.6.0,7.6.0\",\n"
    "    \"isa\": { \"sse2\": true, \"avx_fma\": true, \"avx2\": true, \"avx512\": false }\n"
    "  },\n"
    "  \"layout\": \"4 P-cores, 0 E-cores: render 3, engine 2, UPnP 1, server 1\",\n"
    "  \"roles\": {\n"
    "    \"render\": [6],\n"
    "    \"engine\": [4, 5],\n"
    "    \"upnp\": [2, 3],\n"
    "    \"server\": [2, 3]\n"
    "  },\n"
    "  \"eq\": { \"path\": \"A4\" }\n"
    "}\n";

// Leaf 7 offers both AVX2 and AVX-512 (0x10020 is bits 5 and 16), but XCR0 of 0x7 has no AVX-512
// state. That is why the golden text says avx2 true and avx512 false.
Topology four_with_ht() {
  Topology t;
  t.cores(4, 2, 0)
      .raw("cpuid 0 0 7 0 0 0")
      .raw("cpuid 1 0 0 0 0x18001000 0")
      .raw("cpuid 7 0 0 0x10020 0 0")
      .raw("xcr0 0x7");
  return t;
}

TEST_F(CpuLayoutTest, LayoutFileIsWrittenByteForByteAndOnlyWhenItChanges) {
  const CpuInfo info = plan(four_with_ht());
  const std::string writer = "Orvel Dravik Network Renderer 0.6.7";
  std::string reason;
  ASSERT_EQ(write_cpu_layout(info, true, writer, kDecided, &reason), 1) << reason;
  EXPECT_EQ(platform::read_file(layout_path()), std::string(kGolden4Ht));

  // Same processor, rules and pinning: already current, the file keeps its old text.
  const platform::LocalTime later{2025, 1, 2, 3, 4, 5, 0};
  // Neither the writer's name nor the time counts as a change, so a different program version
  // alone does not touch the file.
  EXPECT_EQ(write_cpu_layout(info, true, "another writer", later, &reason), 0);
  EXPECT_EQ(platform::read_file(layout_path()), std::string(kGolden4Ht));

  EXPECT_EQ(write_cpu_layout(info, false, writer, later, &reason), 1);
  EXPECT_NE(platform::read_file(layout_path())->find("\"pinning\": false,\n"), std::string::npos);

  // Pinning stays false as in the file just written, which leaves the signature as the only reason
  // to rewrite.
  const CpuInfo other = plan(Topology().cores(4, 1, 0));
  EXPECT_EQ(write_cpu_layout(other, false, writer, later, &reason), 1);
  EXPECT_NE(platform::read_file(layout_path())->find("\"signature\": \"0.0.0,1.1.0,2.2.0,3.3.0\""),
            std::string::npos);

  // Older rules in the file: rewritten although signature and pinning agree.
  std::string old = cpu_layout_text(other, false, writer, later);
  // 10 is the length of the text "rules": 2 with its quotes, so only the number changes and the
  // rest stays current.
  old.replace(old.find("\"rules\": 2"), 10, "\"rules\": 1");
  ASSERT_TRUE(platform::write_file_replace(layout_path(), old, platform::ReplaceMode::kReplaceOnly));
  EXPECT_EQ(write_cpu_layout(other, false, writer, later, &reason), 1);
}

TEST_F(CpuLayoutTest, FewCoresStillWriteTheFileWithEmptyRoles) {
  // Below the minimum the planning is skipped, so the file reports 0 performance cores although
  // the processor has 3 cores.
  const CpuInfo info = plan(Topology().cores(3, 1, 0));
  std::string reason;
  ASSERT_EQ(write_cpu_layout(info, false, "w", kDecided, &reason), 1);
  const std::string text = *platform::read_file(layout_path());
  for (const char* line : {"    \"performance_cores\": 0,\n", "    \"meets_minimum\": false,\n",
                           "  \"layout\": \"fewer than 4 physical cores: nothing is placed\",\n",
                           "    \"render\": [],\n", "    \"engine\": [],\n", "    \"upnp\": [],\n",
                           "    \"server\": []\n"})
    EXPECT_NE(text.find(line), std::string::npos) << line;
}

TEST_F(CpuLayoutTest, WriterNameCannotBreakTheFile) {
  const CpuInfo info = plan(Topology().cores(4, 1, 0));
  // Each quote, backslash and line break becomes one space. Unlike the brand text, the result is
  // not trimmed, so the line break leaves a space at the end.
  const std::string text = cpu_layout_text(info, false, "a \"b\"\\c\n", kDecided);
  EXPECT_NE(text.find("  \"written_by\": \"a  b  c \",\n"), std::string::npos);
}

TEST_F(CpuLayoutTest, FailuresGiveTheirReasons) {
  const CpuInfo info = plan(Topology().cores(4, 1, 0));
  const std::string a_file = (dir / "a-file").string();
  ASSERT_TRUE(platform::write_file_replace(a_file, "x", platform::ReplaceMode::kReplaceOnly));
  // Padded to exactly 220 characters, one over the longest accepted base. The 1 taken off is for
  // the path separator.
  const std::string long_base = (dir / std::string(220 - (dir.string().size() + 1), 'p')).string();
  ASSERT_EQ(long_base.size(), 220u);

  const struct {
    const char* what;
    std::optional<std::string> program_data;
    // When ProgramData is a plain file, the locks are sent to a folder that can be made. Otherwise
    // the lock would fail first and hide the write error this row is after.
    std::optional<std::string> lock_dir;
    // Runs after the environment is set, directly before the write. The last row puts a folder
    // where the layout file belongs, and a file cannot be renamed over a folder.
    std::function<void()> prepare;
    std::string reason;
  } cases[] = {
      {"ProgramData of 220 characters", long_base, std::nullopt, {}, "ProgramData folder not found"},
      {"ProgramData is a file", a_file, (dir / "locks").string(), {},
       "could not write to the Orvel Audio folder in " + a_file},
      {"no lock folder", (dir / "ProgramData").string(), a_file + "/locks", {},
       "the layout lock is not available"},
      {"the target is a folder", (dir / "ProgramData").string(), std::nullopt,
       [&] { fs::create_directories(layout_path()); }, "could not replace the layout file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EnvScope pd("ProgramData", c.program_data);
    EnvScope locks("ORVEL_LOCK_DIR", c.lock_dir);
    if (c.prepare) c.prepare();
    std::string reason;
    EXPECT_EQ(write_cpu_layout(info, false, "w", kDecided, &reason), -1);
    EXPECT_EQ(reason, c.reason);
  }
  // Without ProgramData (a service's environment) the machine's place, as long as it fits.
  if (platform::current_user_id() == 0) {
    // Runs for root only. With ProgramData unset, the base becomes the prefix followed by
    // /var/lib.
    EnvScope unset("ProgramData", std::nullopt);
    {
      // Leaves 212 characters for the prefix, so that with the 8 of "/var/lib" the base is again
      // 220 and refused.
      EnvScope prefix("ORVEL_ROOT_PREFIX", long_base.substr(0, 220 - std::string("/var/lib").size()));
      std::string reason;
      EXPECT_EQ(write_cpu_layout(info, false, "w", kDecided, &reason), -1);
      EXPECT_EQ(reason, "ProgramData folder not found");
    }
    EnvScope prefix("ORVEL_ROOT_PREFIX", (dir / "root").string());
    std::string reason;
    EXPECT_EQ(write_cpu_layout(info, false, "w", kDecided, &reason), 1) << reason;
    EXPECT_TRUE(fs::exists(dir / "root/var/lib/Orvel Audio/cpu-layout.json"));
    // Reading looks in the same fallback place as writing, as long as the prefix is still set.
    EXPECT_NE(read_cpu_layout_file().find("\"rules\""), std::string::npos);
  }
  // One character less is accepted.
  const std::string base = long_base.substr(0, 219);
  fs::create_directories(base);
  EnvScope pd("ProgramData", base);
  std::string reason;
  EXPECT_EQ(write_cpu_layout(info, false, "w", kDecided, &reason), 1) << reason;
}

TEST_F(CpuLayoutTest, BusyLockGivesUpAfterTheWait) {
  const CpuInfo info = plan(Topology().cores(4, 1, 0));
  // "held" tells the test that the mutex is taken, and "done" tells the holder to let go. Without
  // the first, the write could win the race and succeed.
  std::promise<void> held, done;
  auto holder = std::async(std::launch::async, [&] {
    // Must be the very name write_cpu_layout locks. The second argument asks for ownership at
    // once, so there is no separate acquire before the release below.
    platform::NamedMutex* m = platform::named_mutex_create("Global\\OrvelAudioCoreLayout", true);
    held.set_value();
    done.get_future().wait();
    platform::named_mutex_release(m);
    platform::named_mutex_close(m);
  });
  held.get_future().wait();
  std::string reason;
  // Keep this a non-fatal check. Returning early would destroy the future from std::async, which
  // waits for its thread, while that thread still waits for "done".
  EXPECT_EQ(write_cpu_layout(info, false, "w", kDecided, &reason), -1);
  EXPECT_EQ(reason, "the layout file is busy");
  EXPECT_FALSE(platform::path_exists(layout_path()));
  done.set_value();
  // Waits until the mutex is released and closed; only then can the next write be expected to
  // succeed.
  holder.get();
  EXPECT_EQ(write_cpu_layout(info, false, "w", kDecided, &reason), 1);
}

TEST_F(CpuLayoutTest, TwoProcessesWritingAtOnceLeaveOneWholeFile) {
  use(four_with_ht());
  // With the short wait of the fixture, a writer could give up as busy while the other one holds
  // the lock.
  EnvScope full_wait("ORVEL_TEST_WAIT_SCALE", std::nullopt);  // the writers wait for each other
  std::vector<platform::Process> writers(2);
  // Both are started before either is waited for, so that their writes overlap.
  for (auto& writer : writers) {
    platform::SpawnOptions options;
    options.program = ORVEL_BINARY_DIR "/common/cpu_layout_writer";
    // The name has to equal the one in the golden text, since "written_by" is compared too.
    options.args = {"40", "Orvel Dravik Network Renderer 0.6.7"};
    ASSERT_EQ(platform::process_spawn(options, &writer), platform::kProcessOk);
  }
  for (auto& writer : writers) {
    ASSERT_EQ(platform::process_wait(writer, 120000), platform::kProcessOk);
    EXPECT_EQ(writer.exit_code, 0);
  }
  // Both ended on pinning on; the file is the golden text apart from its time.
  std::string text = *platform::read_file(layout_path());
  const size_t at = text.find("\"decided\": \"");
  ASSERT_NE(at, std::string::npos);
  // 12 is the length of the searched text up to the opening quote of the value, and 19 is the
  // length of a time such as 2024-05-06T07:08:09.
  text.replace(at + 12, 19, "2024-05-06T07:08:09");
  EXPECT_EQ(text, kGolden4Ht);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir / "ProgramData" / "Orvel Audio"))
    names.push_back(entry.path().filename().string());
  // A directory is listed in no particular order.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"cpu-layout.json", "locks"}));  // no temporary left
}

TEST_F(CpuLayoutTest, PlacementReasons) {
  const CpuInfo four = plan(Topology().cores(4, 1, 0));
  // Its roles are empty, yet the expected reason is the core count: the minimum is checked before
  // the empty list.
  const CpuInfo three = plan(Topology().cores(3, 1, 0));
  const struct {
    const char* what;
    const CpuInfo& info;
    CoreList list;
    const char* reason;
  } cases[] = {
      {"empty list", four, list_of({}), "no core for this part"},
      {"below the minimum", three, three.upnp, "this CPU has fewer than 4 cores"},
      {"numbers the processor lacks", four, list_of({9, 10}), "core not found"},
  };
  for (const auto& c : cases) {
    std::string reason;
    EXPECT_FALSE(place_process_on_cores(c.info, c.list, &reason)) << c.what;
    EXPECT_EQ(reason, c.reason) << c.what;
    // Cleared so that the second call has to supply the reason itself.
    reason.clear();
    EXPECT_FALSE(place_thread_on_core(c.info, c.list, &reason)) << c.what;
    EXPECT_EQ(reason, c.reason) << c.what;
  }
  use(Topology());  // the topology can no longer be read
  std::string reason;
  // The CpuInfo still says known, but placement reads the topology anew and stops when that fails.
  EXPECT_FALSE(place_process_on_cores(four, four.upnp, &reason));
  EXPECT_EQ(reason, "no CPU information");

  std::vector<int> allowed;
  ASSERT_TRUE(platform::cpu_thread_affinity(&allowed));
  if (allowed.back() < 63) {  // processor 63 exists in the fixture only
    // Processor 63 is now listed, so the "core not found" check passes and the refusal comes from
    // the system call itself.
    use(Topology().raw("cpu 63 core 63 class 0"));
    EXPECT_FALSE(place_thread_on_core(four, list_of({63}), &reason));
    EXPECT_EQ(reason, "Linux refused the placement");
  }
}

TEST_F(CpuLayoutTest, RenderThreadGoesOnItsProcessor) {
  std::vector<int> allowed;
  ASSERT_TRUE(platform::cpu_thread_affinity(&allowed));
  // Unset, so that the real processor is read: the thread is really moved here.
  EnvScope live("ORVEL_CPU_TOPOLOGY", std::nullopt);
  CpuInfo info;
  build_cpu_info(&info);
  // Runs on a thread of its own, so the affinity of the test's main thread stays as it was.
  auto placed = std::async(std::launch::async, [&] {
    std::string reason;
    std::vector<int> now;
    // A failed placement returns the empty vector, which cannot equal the expected single
    // processor.
    if (!place_thread_on_core(info, list_of({allowed.back()}), &reason)) return now;
    platform::cpu_thread_affinity(&now);
    return now;
  });
  EXPECT_EQ(placed.get(), std::vector<int>{allowed.back()});
}

TEST_F(CpuLayoutTest, StartReportLinesForFewCores) {
  const CpuInfo info = plan(Topology().cores(3, 1, 0));
  const std::vector<CpuReportLine> lines = cpu_layout_start(info, true, "w");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_FALSE(lines[0].warning);
  EXPECT_EQ(lines[0].text, "Test CPU 4000: 3 cores, 3 threads; layout: fewer than 4 physical cores: nothing is placed");
  EXPECT_TRUE(lines[1].warning);
  EXPECT_EQ(lines[1].text,
            "Test CPU 4000: 3 cores, 3 threads: fewer than the 4 cores needed - core pinning is not used");
  EXPECT_FALSE(lines[2].warning);
  EXPECT_EQ(lines[2].text, "core layout written to " + layout_path());
  // Pinning was asked for, but below the minimum it is recorded as off. The second call asks for
  // it off, so the file already agrees, and only the wording changes from "not used" to "not
  // available".
  EXPECT_NE(platform::read_file(layout_path())->find("\"pinning\": false,"), std::string::npos);

  const std::vector<CpuReportLine> again = cpu_layout_start(info, false, "w");
  ASSERT_EQ(again.size(), 2u);  // already current: no line about the file
  EXPECT_EQ(again[1].text,
            "Test CPU 4000: 3 cores, 3 threads: fewer than the 4 cores needed - core pinning is not available");
}

TEST_F(CpuLayoutTest, StartReportPlacesTheProcessWhenPinning) {
  std::vector<int> before;
  ASSERT_TRUE(platform::cpu_thread_affinity(&before));
  // A hybrid fixture whose UPnP processor this machine may lack: placed, or refused.
  const CpuInfo info = plan(Topology().cores(2, 1, 1).cores(2, 1, 0));
  EXPECT_EQ(cpu_report_text(info),
            "Test CPU 4000: 4 cores, 4 threads, hybrid (P/E cores); layout: 2 P-cores, 2 E-cores: "
            "render 1, engine 3, UPnP 2, server 2");
  const std::vector<CpuReportLine> lines = cpu_layout_start(info, true, "w");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1].text, "core layout written to " + layout_path());
  const bool has_cpu2 = std::find(before.begin(), before.end(), 2) != before.end();
  if (has_cpu2) {
    EXPECT_EQ(lines[2].text, "UPnP process placed on core 2");
    std::vector<int> now;
    platform::cpu_thread_affinity(&now);
    EXPECT_EQ(now, std::vector<int>{2});
    std::vector<uint32_t> ids;
    // Gives the whole process its earlier processors back, as later tests in this binary would
    // otherwise stay on processor 2. The CPU set ids used here are 0x100 plus the processor
    // number.
    for (int n : before) ids.push_back(0x100u + static_cast<uint32_t>(n));
    EXPECT_EQ(platform::cpu_set_process_default(0, ids.data(), ids.size()), 0u);
  } else {
    EXPECT_EQ(lines[2].text, "UPnP process not placed on a core: Linux refused the placement");
  }
  // The line is a warning exactly when the process was not placed.
  EXPECT_TRUE(lines[2].warning != has_cpu2);
}

TEST(CpuInfoLive, ThisMachineReadsSanely) {
  // This test does not use the fixture, so it clears the variable itself before it asks for the
  // processor.
  EnvScope live("ORVEL_CPU_TOPOLOGY", std::nullopt);
  const CpuInfo& info = cpu_info();
  // Each call hands out the same object, so callers may keep the reference.
  EXPECT_EQ(&info, &cpu_info());
  ASSERT_TRUE(info.known);
  EXPECT_GE(info.logical, 1);
  EXPECT_GE(info.physical, 1);
  EXPECT_LE(info.physical, info.logical);
  EXPECT_EQ(info.hyperthreading, info.logical > info.physical);
  EXPECT_GT(strlen(info.name), 0u);
  // The signature has one entry per logical processor, separated by commas, so commas plus one
  // must give that number.
  EXPECT_EQ(std::count(info.signature, info.signature + strlen(info.signature), ',') + 1, info.logical);
  EXPECT_GT(strlen(info.summary), 0u);
  if (info.meets_minimum) {
    // Render gets exactly one processor even where its core has two threads; the other roles may
    // take several.
    EXPECT_EQ(info.render.count, 1);
    EXPECT_GE(info.engine.count, 1);
    EXPECT_GE(info.upnp.count, 1);
    EXPECT_GE(info.server.count, 1);
  }
}

}  // namespace
