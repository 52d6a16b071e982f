// The suite's CPU core plan: Windows keeps core 0, the render thread gets one logical
// processor of the last fast core, the audio engine process the next-to-last fast core,
// the renderer's network and control side ("UPnP") and the media server the efficient
// cores on the fast cores' last-level cache (or the first free cores). Worked out once per
// process from the processor's topology, written to cpu-layout.json for the media server,
// and used to place processes and threads. cpu_info() is first called at start-up before
// other threads exist; afterwards any thread may read it and call the rest.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/system.h"

inline constexpr int kMinPhysicalCores = 4;

// Logical processor numbers (group 0) of one role of the plan.
struct CoreList {
  int count = 0;
  int cpus[64] = {};
};

// Core positions (cores ordered by their first logical processor, from 0).
struct CorePositions {
  int count = 0;
  int positions[64] = {};
};

struct CpuInfo {
  bool known = false;         // the processor facts could be read
  char name[49] = {};         // brand text, or "unknown CPU"
  int logical = 0;            // logical processors taken (at most 64)
  int physical = 0;           // cores among them
  bool hyperthreading = false;
  bool hybrid = false;        // not all processors have the same efficiency class
  bool avx_fma = false, avx2 = false, avx512 = false;
  bool meets_minimum = false;  // physical >= kMinPhysicalCores
  char signature[1024] = {};   // "<processor>.<core index>.<efficiency class>" joined by ","
  char summary[128] = {};      // the plan in one line, for the log and the file
  CoreList render, engine, upnp;
  int performance_cores = 0;   // cores of the highest efficiency class
  int efficiency_cores = 0;    // other cores on the fast cores' last-level cache
  int low_power_cores = 0;     // other cores elsewhere: left to Windows
  int render_core = 0, engine_core = 0;
  CoreList server;
  CorePositions upnp_positions, server_positions;
  char description[200] = {};  // the plan in words, for the setup page
};

// The process's record, built on the first call and the same afterwards.
const CpuInfo& cpu_info();

// Builds a record afresh from the topology and CPUID as they read now (what the first
// cpu_info() call does); for tests and for programs that plan the same way.
void build_cpu_info(CpuInfo* info);

// cpu-layout.json in the Orvel Audio folder, under the mutex "Global\OrvelAudioCoreLayout".
// 1 written, 0 the file already holds this processor, rules and pinning, -1 with *reason.
int write_cpu_layout(bool pinning, std::string_view written_by, std::string* reason);
// The same for a given record and writing time (the plain form: cpu_info() and the local
// time). The lock is waited for at most 5000 ms, times ORVEL_TEST_WAIT_SCALE in tests.
int write_cpu_layout(const CpuInfo& info, bool pinning, std::string_view written_by,
                     const platform::LocalTime& decided, std::string* reason);
// The file's text.
std::string cpu_layout_text(const CpuInfo& info, bool pinning, std::string_view written_by,
                            const platform::LocalTime& decided);

// The text of cpu-layout.json, read whole under the layout mutex (waited for as long as
// write_cpu_layout waits); empty when ProgramData is not usable, the mutex cannot be had
// or the file cannot be read. Readers compare it as text; it is never changed here.
std::string read_cpu_layout_file();

// Puts the calling process (every thread without a placement of its own) or the calling
// thread on these logical processors. False with *reason when nothing was placed; an empty
// list gives no_core_reason as the reason on a processor that meets the minimum.
bool place_process_on_cores(const CoreList& list, std::string* reason);
bool place_thread_on_core(const CoreList& list, std::string* reason);
// The same, judged by a given record.
bool place_process_on_cores(const CpuInfo& info, const CoreList& list, std::string* reason,
                            std::string_view no_core_reason = "no core for this part");
bool place_thread_on_core(const CpuInfo& info, const CoreList& list, std::string* reason);

// The list in words for log lines ("logical processors 4, 5", "core 7", "none"), always
// terminated when capacity > 0; numbers that do not fit whole are left off.
void format_core_list(const CoreList& list, char* buffer, size_t capacity);
void format_core_list(const CpuInfo& info, const CoreList& list, char* buffer, size_t capacity);

// Core positions in range form ("1-3, 5, 7-8"); a logical processor list as the layout
// file writes it ("[4, 5]", "[]").
std::string format_core_ranges(const CorePositions& list);
std::string core_list_json(const CoreList& list);

// Lines of the start-up CPU report, logged as "cpu" once logging is set up.
struct CpuReportLine {
  bool warning = false;
  std::string text;
};
// "<name>: <n> cores, <m> threads[, hybrid (P/E cores)]; layout: <summary>".
std::string cpu_report_text(const CpuInfo& info);
// "<name>: <n> cores, <m> threads: fewer than the 4 cores needed - core pinning is not
// used" (pin_cores on) or "... is not available"; empty when the minimum is met. Without
// with_name the text begins at the core count (the media server's form).
std::string cpu_minimum_warning(const CpuInfo& info, bool pin_cores, bool with_name = true);
// The renderer's normal start: the report, the layout file (pinning when pin_cores and
// the minimum holds) and, when pinning, the placement of this process on the UPnP list.
std::vector<CpuReportLine> cpu_layout_start(bool pin_cores, std::string_view written_by);
std::vector<CpuReportLine> cpu_layout_start(const CpuInfo& info, bool pin_cores,
                                            std::string_view written_by);
