// The media server's CPU placement: the suite's core plan (common/cpu_layout.h) read and
// worked out by the server itself, its report lines, the comparison with the renderer's
// cpu-layout.json and the placement of the whole server process on the server's cores.
// server_cpu_start runs on the start-up thread before other threads exist; the rest only
// reads the kept record.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/cpu_layout.h"

// The process's record (the common plan, built on first use and kept).
const CpuInfo& server_cpu_info();

// "the server on core 1", "the server on cores 12-15": the server's core numbers.
std::string server_cores_text(const CpuInfo& info);

// "none", "core 2", "logical processors 4, 5".
std::string server_format_core_list(const CpuInfo& info, const CoreList& list);

// The warning about the renderer's layout file text, or empty: nothing is said when the
// text is empty, describes another processor (other signature) or gives the server the
// same logical processors. A plain text search; the file is never parsed.
std::string compare_cpu_layout_file(const CpuInfo& info, std::string_view file_text);
// The same for cpu-layout.json as it is now (read under the layout mutex); empty when the
// processor facts are unknown or the file cannot be had.
std::string check_cpu_layout_file(const CpuInfo& info);

struct ServerCpuLine {
  int level;             // LOG_INFO or LOG_WARN
  const char* category;  // "cpu" or "main"
  std::string text;
};
// The start-up step: the report, the minimum warning, the file comparison and, when
// pin_cores is on and the minimum holds, the placement of every thread of the process
// on the server's logical processors; the lines in the order they are logged.
std::vector<ServerCpuLine> server_cpu_start(const CpuInfo& info, bool pin_cores);
// server_cpu_start on the kept record, its lines written to the log by their level.
void place_server_process(bool pin_cores);
