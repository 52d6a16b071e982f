// Prints, one list a line: the processors this process may use, the processors of the
// topology, and this thread's processors after a placement on the first one is cleared
// again ("no placement").
#include <cstdio>
#include <string>
#include <vector>

#include "platform/cpu.h"

namespace {

void print(const std::vector<int>& cpus) {
  std::string text;
  for (int n : cpus) text += (text.empty() ? "" : ",") + std::to_string(n);
  std::printf("%s\n", text.c_str());
}

}  // namespace

int main() {
  print(platform::cpu_allowed_cpus());
  platform::CpuTopology topology;
  std::vector<int> listed;
  if (platform::cpu_read_topology(&topology))
    for (const platform::CpuSetEntry& e : topology.cpu_sets) listed.push_back(e.group * 64 + e.logical_index);
  print(listed);
  if (!topology.cpu_sets.empty()) platform::cpu_set_process_default(0, &topology.cpu_sets.front().id, 1);
  platform::cpu_set_process_default(0, nullptr, 0);
  std::vector<int> now;
  platform::cpu_thread_affinity(&now);
  print(now);
  return 0;
}
