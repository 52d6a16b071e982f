// The RAM budget of the engine's buffers.
#include "engine/ram_budget.h"

#include <algorithm>

// Converts the platform's memory reading to MB, fits the stream and output buffers into the free
// part, and packs the outcome for the protocol. A failed reading gives all zeros, and a zero total
// later turns the reduction off, so the configured sizes stand.
RamFigures ram_figures_of(const platform::PhysicalMemory& memory) {
  RamFigures f;
  if (!memory.ok) return f;
  f.totalMb = memory.total_bytes / 1048576;
  f.freeMb = memory.available_bytes / 1048576;
  f.installedMb = memory.installed_kb / 1024;
  return f;
}

RamBudget ram_budget(const RamFigures& figures, uint32_t stream_buf_mb, uint32_t output_buf_mb) {
  RamBudget b;
  b.totalMb = figures.totalMb;
  b.freeMb = figures.freeMb;
  // An installed figure of zero or below the total is not used; the total replaces it.
  const uint64_t installed =
      figures.installedMb >= figures.totalMb && figures.installedMb != 0 ? figures.installedMb
                                                                         : figures.totalMb;
  uint64_t b1 = stream_buf_mb > 0 ? stream_buf_mb : 512;
  uint64_t b2 = output_buf_mb > 0 ? output_buf_mb : 1024;
  b.neededMb = 2 * b1 + b2;  // Buffer3 is as large as Buffer1
  b.keptMb = installed / 4 + 50;
  b.usableMb = b.freeMb > b.keptMb ? b.freeMb - b.keptMb : 0;
  // With 8192 MB installed, 3000 free and both settings 0: kept 2098, usable 902, needed 2048, so
  // the buffers shrink to 225 and 451, together 901.
  if (b.totalMb != 0 && b.neededMb > b.usableMb) {
    const double ratio = static_cast<double>(b.usableMb) / static_cast<double>(b.neededMb);
    b1 = std::max(static_cast<uint64_t>(static_cast<double>(b1) * ratio),
                  std::min<uint64_t>(b1, 32));
    b2 = std::max(static_cast<uint64_t>(static_cast<double>(b2) * ratio),
                  std::min<uint64_t>(b2, 32));
    b.reduced = true;
    // Scaling rounds down, so it is the 32 MB floors that push the sum over: with usable 0 both
    // become 32 and need 96.
    b.belowMinimum = 2 * b1 + b2 > b.usableMb;
  }
  b.buffer1Mb = static_cast<uint32_t>(b1);
  b.buffer2Mb = static_cast<uint32_t>(b2);
  return b;
}

MemoryReport memory_report_of(const RamBudget& b) {
  MemoryReport r;
  r.totalMb = static_cast<uint32_t>(b.totalMb);
  r.freeMb = static_cast<uint32_t>(b.freeMb);
  r.usableMb = static_cast<uint32_t>(b.usableMb);
  r.neededMb = static_cast<uint32_t>(b.neededMb);
  r.streamMb = b.buffer1Mb;
  r.outputMb = b.buffer2Mb;
  r.memoryFlags = (b.reduced ? kMemoryReduced : 0) | (b.belowMinimum ? kMemoryBelowMinimum : 0);
  return r;
}
