// The engine's RAM budget: how large Buffer1, Buffer2 and Buffer3 may be, given the free
// physical memory. Pure functions; the engine process main calls them once at start.
#pragma once

#include <cstdint>

#include "engine/protocol.h"
#include "platform/memory.h"

// Memory figures in MB (1048576 bytes).
struct RamFigures {
  uint64_t totalMb = 0;      // 0 when the figures could not be read
  uint64_t freeMb = 0;
  uint64_t installedMb = 0;  // physically installed; 0 when unknown
};

struct RamBudget {
  uint64_t totalMb = 0;
  uint64_t freeMb = 0;
  uint64_t keptMb = 0;    // a quarter of the installed memory plus 50 MB stays free
  uint64_t usableMb = 0;  // free - kept, 0 when not positive
  uint64_t neededMb = 0;  // 2 x stream + output as configured, before any reduction
  uint32_t buffer1Mb = 0;  // also Buffer3
  uint32_t buffer2Mb = 0;
  bool reduced = false;
  bool belowMinimum = false;  // even the reduced buffers need more than usableMb
};

RamFigures ram_figures_of(const platform::PhysicalMemory& memory);

// stream_buf_mb / output_buf_mb: the settings; 0 means 512 / 1024. A reduced buffer
// never goes below 32 MB (or its configured size when that is smaller). No reduction
// when totalMb is 0.
RamBudget ram_budget(const RamFigures& figures, uint32_t stream_buf_mb, uint32_t output_buf_mb);

// The report of the ready and start-failed frames (values cut to 32 bits).
MemoryReport memory_report_of(const RamBudget& budget);
