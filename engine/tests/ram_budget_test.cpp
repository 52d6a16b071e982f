// The RAM budget of the engine's buffers.
#include "engine/ram_budget.h"

#include <gtest/gtest.h>

namespace {

// Checks how ram_budget fits the buffers into free memory and how the platform's figures become
// its input. The need is twice the stream size plus the output size; usable is the free memory
// less a kept part, not below 0. When the need is larger, both sizes shrink in proportion: 402 MB
// for 2048 gives 512 * 402 / 2048 = 100 and 201, but not below 32 unless the setting itself is
// smaller.
TEST(RamBudgetTest, Table) {
  const struct {
    const char* name;
    RamFigures figures;  // total, free, installed (MB)
    uint32_t streamMb, outputMb;
    MemoryReport want;   // total, free, usable, needed, stream, output, flags
  } cases[] = {
      {"plenty", {16384, 12000, 16384}, 512, 1024, {16384, 12000, 7854, 2048, 512, 1024, 0}},
      {"reduced to fit", {8192, 2500, 8192}, 512, 1024, {8192, 2500, 402, 2048, 100, 201, 1}},
      {"even the minimum is too much", {8192, 2100, 8192}, 512, 1024, {8192, 2100, 2, 2048, 32, 32, 3}},
      {"zero settings mean the defaults", {16384, 12000, 16384}, 0, 0, {16384, 12000, 7854, 2048, 512, 1024, 0}},
      {"small settings stay below the minimum", {8192, 2100, 8192}, 8, 16, {8192, 2100, 2, 32, 8, 16, 3}},
      {"total 0: never reduced", {0, 0, 0}, 4096, 4096, {0, 0, 0, 12288, 4096, 4096, 0}},
      {"installed below total counts as total", {16384, 12000, 8000}, 512, 1024, {16384, 12000, 7854, 2048, 512, 1024, 0}},
      {"installed above total keeps more free", {16000, 6000, 16384}, 512, 1024, {16000, 6000, 1854, 2048, 463, 927, 1}},
      {"installed unknown", {16384, 12000, 0}, 512, 1024, {16384, 12000, 7854, 2048, 512, 1024, 0}},
      {"nothing free", {8192, 0, 8192}, 512, 1024, {8192, 0, 0, 2048, 32, 32, 3}},
  };
  for (const auto& c : cases) {
    const MemoryReport r = memory_report_of(ram_budget(c.figures, c.streamMb, c.outputMb));
    EXPECT_EQ(r.totalMb, c.want.totalMb) << c.name;
    EXPECT_EQ(r.freeMb, c.want.freeMb) << c.name;
    EXPECT_EQ(r.usableMb, c.want.usableMb) << c.name;
    EXPECT_EQ(r.neededMb, c.want.neededMb) << c.name;
    EXPECT_EQ(r.streamMb, c.want.streamMb) << c.name;
    EXPECT_EQ(r.outputMb, c.want.outputMb) << c.name;
    EXPECT_EQ(r.memoryFlags, c.want.memoryFlags) << c.name;
  }
}

TEST(RamBudgetTest, KeptMemoryIsAQuarterPlusFifty) {
  // A quarter of 16384 is 4096, plus 50 is 4146; the table sees this only through usable, 12000 -
  // 4146 = 7854.
  const RamBudget b = ram_budget({16384, 12000, 16384}, 512, 1024);
  EXPECT_EQ(b.keptMb, 4146u);
  EXPECT_EQ(b.buffer1Mb, 512u);
  EXPECT_FALSE(b.reduced);
}

TEST(RamBudgetTest, FiguresComeInMegabytes) {
  platform::PhysicalMemory m;
  m.ok = true;
  // One byte short of 8193 MB, so the conversion must round down. The installed size comes in KB,
  // not bytes.
  m.total_bytes = 8192ull * 1048576 + 1048575;
  m.available_bytes = 2500ull * 1048576;
  m.installed_kb = 8192ull * 1024;
  const RamFigures f = ram_figures_of(m);
  EXPECT_EQ(f.totalMb, 8192u);
  EXPECT_EQ(f.freeMb, 2500u);
  EXPECT_EQ(f.installedMb, 8192u);
  // Without a valid reading the total is 0, for which the table expects no reduction.
  m.ok = false;
  EXPECT_EQ(ram_figures_of(m).totalMb, 0u);
}

}  // namespace
