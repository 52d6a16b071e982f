// Processor descriptions built in code for the topology fixture file (ORVEL_CPU_TOPOLOGY,
// see platform/cpu.h), so every core layout can be planned on any machine.
#pragma once

#include <map>
#include <string>

namespace testing_fixtures {

// A processor described core by core, numbered the Windows way: a core's logical
// processors are consecutive and its core index is its first one.
struct Topology {
  std::string lines;
  int next_lp = 0;
  std::string brand_line = "brand Test CPU 4000\n";
  std::map<int, std::string> l3_members;

  // count cores of one efficiency class with threads processors each, on level-3 cache l3.
  Topology& cores(int count, int threads, int efficiency_class, int l3 = 0) {
    for (int c = 0; c < count; ++c) {
      const int first = next_lp;
      for (int t = 0; t < threads; ++t)
        lines += "cpu " + std::to_string(next_lp++) + " core " + std::to_string(first) + " class " +
                 std::to_string(efficiency_class) + "\n";
      lines += "cache 2 " + std::to_string(first) + "-" + std::to_string(next_lp - 1) + "\n";
      l3_members[l3] += (l3_members[l3].empty() ? "" : ",") + std::to_string(first) + "-" +
                        std::to_string(next_lp - 1);
    }
    return *this;
  }
  Topology& brand(const std::string& text) {
    brand_line = "brand " + text + "\n";
    return *this;
  }
  Topology& no_brand() {
    brand_line.clear();
    return *this;
  }
  Topology& raw(const std::string& line) {
    lines += line + "\n";
    return *this;
  }
  std::string text() const {
    std::string out = lines + brand_line;
    for (const auto& [id, members] : l3_members)
      if (!members.empty()) out += "cache 3 " + members + "\n";
    return out;
  }
};

}  // namespace testing_fixtures
