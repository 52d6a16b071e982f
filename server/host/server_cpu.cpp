// Core placement of the media server (see server_cpu.h).
#include "server/host/server_cpu.h"

#include "common/log.h"
#include "server/host/server_log.h"

// Turns the processor record into report lines and puts the whole process on the server's cores.
// server_cpu_start does the placement and collects its lines without logging them;
// place_server_process then filters and writes them, so the placement takes place even with
// logging off.
const CpuInfo& server_cpu_info() { return cpu_info(); }

std::string server_cores_text(const CpuInfo& info) {
  return std::string("the server on core") + (info.server_positions.count > 1 ? "s " : " ") +
         format_core_ranges(info.server_positions);
}

std::string server_format_core_list(const CpuInfo& info, const CoreList& list) {
  char text[400];
  format_core_list(info, list, text, sizeof text);
  return text;
}

std::string compare_cpu_layout_file(const CpuInfo& info, std::string_view file_text) {
  if (!info.known || file_text.empty()) return {};
  const std::string signature = std::string("\"signature\": \"") + info.signature + "\"";
  // Another signature means the file describes another processor, and its core numbers say nothing
  // about this one.
  if (file_text.find(signature) == std::string_view::npos) return {};
  // The match is on exact text, so the key, the single space and the form made by core_list_json
  // must equal what the file holds; any other spacing would raise the warning.
  if (file_text.find("\"server\": " + core_list_json(info.server)) != std::string_view::npos) return {};
  return "cpu-layout.json (written by the renderer) gives the server other cores than this layout (" +
         server_format_core_list(info, info.server) +
         ") - a different renderer version's rules; the server uses its own";
}

std::string check_cpu_layout_file(const CpuInfo& info) {
  if (!info.known) return {};
  return compare_cpu_layout_file(info, read_cpu_layout_file());
}

std::vector<ServerCpuLine> server_cpu_start(const CpuInfo& info, bool pin_cores) {
  std::vector<ServerCpuLine> lines;
  lines.push_back({LOG_INFO, "cpu", cpu_report_text(info)});
  if (!info.meets_minimum) lines.push_back({LOG_WARN, "cpu", cpu_minimum_warning(info, pin_cores, false)});
  if (std::string file = check_cpu_layout_file(info); !file.empty())
    lines.push_back({LOG_WARN, "cpu", std::move(file)});
  // Below the minimum nothing is placed, even with pinCores=1.
  if (pin_cores && info.meets_minimum) {
    std::string reason;
    if (place_process_on_cores(info, info.server, &reason, "no core for the server"))
      lines.push_back({LOG_INFO, "main", "server placed on " + server_format_core_list(info, info.server)});
    else
      lines.push_back({LOG_WARN, "main", "server not placed on a core: " + (reason.empty() ? "unknown" : reason)});
  }
  return lines;
}

void place_server_process(bool pin_cores) {
  for (const ServerCpuLine& line : server_cpu_start(server_cpu_info(), pin_cores)) {
    // At log level 0 the INFO lines are dropped here, while warnings still pass.
    if (!logging_on() || (line.level == LOG_INFO && !log_info_on())) continue;
    log_line(line.level, line.category, line.text);
  }
}
