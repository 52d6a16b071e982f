// Processor topology, CPUID and placement of processes and threads on processors.
// Stands in for Windows' CPU-set information, the logical-processor cache relations, the
// __cpuid/_xgetbv intrinsics and SetProcessDefaultCpuSets/SetThreadSelectedCpuSets.
// Any thread may call these functions.
//
// The topology comes from sysfs (/sys/devices/system/cpu). Efficiency classes come from
// /sys/devices/cpu_core and cpu_atom on hybrid Intel processors (1 and 0), from the ranks
// of cpu_capacity elsewhere except on x86 (where it also varies between preferred cores
// of one type), and are 0 otherwise. When the environment variable ORVEL_CPU_TOPOLOGY
// names a file, everything here (topology, CPUID, XCR0) is read from that file instead,
// so every processor layout can be tested on any machine. The file is plain text, one
// item per line, "#" starting a comment, numbers decimal or 0x-hexadecimal:
//
//   cpu <n> core <core index> class <efficiency class> [group <g>]
//       one logical processor: its index within its processor group (default group 0)
//   cache <level> [group <g>] <list>
//       one cache shared by the listed logical processors ("0-3,8,10-11"), in list order
//   nocache
//       the cache query fails (as when Windows gives no cache relations)
//   brand <text>
//       the brand string of CPUID leaves 0x80000002-4: the text after the one blank,
//       kept exactly (leading blanks too), cut at 48 bytes; also sets leaf 0x80000000
//   cpuid <leaf> <subleaf> <eax> <ebx> <ecx> <edx>
//       the registers of one leaf; leaves not given read as zeros (and as absent)
//   xcr0 <value>
//       the XCR0 register (0 when not given)
//
// A file that cannot be read or has a malformed line counts as no topology at all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// One logical processor, as Windows' CPU-set information describes it.
struct CpuSetEntry {
  uint32_t id = 0;           // CPU-set id, what the placement calls take (0x100 + number)
  int group = 0;             // processor group: Linux processors 0-63 are group 0, 64-127 group 1
  int logical_index = 0;     // index within its group
  int core_index = 0;        // lowest logical index (within the group) of the processors of its core
  int efficiency_class = 0;  // 0 on processors with one core type; higher is faster
};

// One level-2 or level-3 cache and the logical processors of one group that share it.
struct CpuCacheRecord {
  int level = 0;
  int group = 0;
  uint64_t mask = 0;  // bit n: logical index n of that group
};

struct CpuTopology {
  std::vector<CpuSetEntry> cpu_sets;  // in the order the system lists them
  bool caches_known = false;          // false: the cache query failed
  std::vector<CpuCacheRecord> caches;  // levels 2 and 3, data or unified
};

// Reads the topology (from the fixture file when ORVEL_CPU_TOPOLOGY is set). False when
// no logical processor could be read; caches_known tells whether the cache query worked.
bool cpu_read_topology(CpuTopology* out);

// The same from a sysfs tree rooted at sys_root ("/sys" for the real one), no fixture.
bool cpu_read_sysfs_topology(const std::string& sys_root, CpuTopology* out);

// The same from fixture text in the format above; false on a malformed line.
bool cpu_parse_topology_fixture(const std::string& text, CpuTopology* out);

struct CpuidRegisters {
  uint32_t eax = 0, ebx = 0, ecx = 0, edx = 0;
};
// CPUID of leaf and subleaf. False (registers zero) when the leaf lies above the highest
// standard or extended leaf the processor reports, or off x86.
bool cpu_cpuid(uint32_t leaf, uint32_t subleaf, CpuidRegisters* out);
// The XCR0 register; 0 when the operating system has not enabled XSAVE (CPUID leaf 1
// ECX bit 27), so calling it is always safe.
uint64_t cpu_xcr0();

// Puts process pid (0: the calling process) on the CPU sets with these ids: every thread
// that has no CPU sets of its own (cpu_set_thread_selected) is moved, and threads started
// later by those threads follow. count 0 clears the placement (all online processors).
// Returns 0, or a Windows error code: 87 for an unknown id, 5 when not permitted,
// 2 when the process does not exist, else the mapped errno of the refusing call.
uint32_t cpu_set_process_default(int pid, const uint32_t* ids, size_t count);
// Puts the calling thread on the CPU sets with these ids; count 0 returns the thread to
// the process default. Same codes.
uint32_t cpu_set_thread_selected(const uint32_t* ids, size_t count);

// The Linux processor numbers this process may use, ascending: the set it was started
// with (a taskset, a cgroup's cpuset), read before main and handed down to the suite's own
// children. The topology above lists only these processors (the fixture excepted), and
// placement never goes outside them.
std::vector<int> cpu_allowed_cpus();

// The Linux processor numbers the calling thread may run on, ascending. False on failure.
bool cpu_thread_affinity(std::vector<int>* cpus);

}  // namespace platform
