// Processor topology from sysfs (or a fixture file), CPUID, and affinity as CPU sets.
#include "platform/cpu.h"

#include <dirent.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <utility>

#include "platform/fs.h"

namespace platform {

namespace {

// Describes the processors and caches, reads CPUID and XCR0, and pins threads to processors.
// cpu_read_topology, cpu_cpuid and cpu_xcr0 first look for a fixture, and once one is named they
// do not fall back to the hardware. The processors this process may use are determined once,
// normally before main, so later placements cannot shrink that set; it filters the sysfs topology
// and stands for "no placement". The placement calls ignore the fixture: they turn CPU-set ids
// back into Linux processor numbers and apply an affinity mask under one mutex, which also guards
// the record of earlier placements.
constexpr int kMaxCpus = 4096;       // highest processor number we accept, plus one
constexpr uint32_t kFirstCpuSetId = 0x100;
constexpr int kGroupSize = 64;
#if defined(__x86_64__) || defined(__i386__)
constexpr bool kX86 = true;
#else
constexpr bool kX86 = false;
#endif

static std::mutex placement_mutex;   // guards the two values below
static std::vector<int> process_default_cpus;  // empty: no process placement made
static std::set<int> selected_threads;         // thread ids placed on their own

// ---- text helpers ----

std::string_view trim_view(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' ||
                        s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// Decimal or 0x-hexadecimal, the whole token; nullopt otherwise or above limit.
std::optional<uint64_t> parse_number(std::string_view s, uint64_t limit) {
  int base = 10;
  // A bare "0x" is too short for this test, stays decimal and is then refused at the 'x'.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  }
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return std::nullopt;
    if (v > (limit - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) return std::nullopt;
    v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  return v;
}

// "0-3,8,10-11" -> processor numbers in list order; nullopt when malformed.
std::optional<std::vector<int>> parse_cpu_list(std::string_view text) {
  // Sysfs files end in a newline, which parse_number would refuse. Blanks inside the list are not
  // removed, so "0, 1" is malformed.
  text = trim_view(text);
  std::vector<int> out;
  // Empty text is a valid empty list, distinct from the nullopt of a malformed one; callers that
  // need processors test for both.
  if (text.empty()) return out;
  while (!text.empty()) {
    const size_t comma = text.find(',');
    const std::string_view item = text.substr(0, comma);
    // A trailing comma leaves empty text and ends the loop, so "0-3," is accepted, while "0,,1"
    // yields an empty item and is refused.
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    const size_t dash = item.find('-');
    const auto first = parse_number(item.substr(0, dash), kMaxCpus - 1);
    if (!first) return std::nullopt;
    uint64_t last = *first;
    if (dash != std::string_view::npos) {
      const auto l = parse_number(item.substr(dash + 1), kMaxCpus - 1);
      if (!l || *l < *first) return std::nullopt;
      last = *l;
    }
    // Duplicates and order are kept as written: "8,0-1" gives 8, 0, 1. Callers that need a sorted
    // set sort it and drop duplicates themselves.
    for (uint64_t n = *first; n <= last; ++n) out.push_back(static_cast<int>(n));
  }
  return out;
}

// The words are views into the caller's line and are valid only as long as its text is.
std::vector<std::string_view> split_words(std::string_view line) {
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    const size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  return words;
}

// Numbers processors exactly as Linux does, offset by 0x100: processor 70 is group 1, index 6, so
// its id is 0x100 + 64 + 6 = 326. cpus_for_ids undoes this by subtracting the offset, so both must
// change together.
uint32_t cpu_set_id(int group, int logical_index) {
  return kFirstCpuSetId + static_cast<uint32_t>(group * kGroupSize + logical_index);
}

CpuCacheRecord cache_record(int level, int group, const std::vector<int>& indexes) {
  CpuCacheRecord rec;
  rec.level = level;
  rec.group = group;
  // Indexes outside the group are dropped, because shifting a 64-bit value by 64 or more is
  // undefined. The indexes 0 to 3 give the mask 0xF.
  for (int i : indexes)
    if (i >= 0 && i < kGroupSize) rec.mask |= uint64_t{1} << i;
  return rec;
}

// ---- fixture ----

struct Fixture {
  CpuTopology topology;
  // Separate from parse success: a fixture with only CPUID lines is well formed and answers
  // cpu_cpuid, yet provides no topology.
  bool topology_ok = false;
  // Keyed by leaf and subleaf; a missing key means the leaf is absent.
  std::map<std::pair<uint32_t, uint32_t>, CpuidRegisters> cpuid;
  uint64_t xcr0 = 0;
};

// Reads line by line and stops with false at the first malformed one, leaving fx partly filled, so
// callers must discard it then. Brand text and "nocache" are applied after the loop, which makes
// their position in the file irrelevant.
bool parse_fixture(const std::string& text, Fixture* fx) {
  CpuTopology& topo = fx->topology;
  topo = {};
  topo.caches_known = true;
  std::optional<std::string> brand;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + pos, end - pos);
    pos = end + 1;
    // Must come before the brand test, or a file with CRLF line ends would put the '\r' into the
    // brand string. split_words does not treat it as a blank either.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Handled before comments are cut and words are split, so that '#' and runs of blanks in the
    // brand survive.
    if (line.substr(0, 6) == "brand ") {
      // The cut at 48 bytes also bounds the copy into the fixed array after the loop. If several
      // brand lines exist, the last one wins.
      brand = std::string(line.substr(6, 48));
      continue;
    }
    const size_t hash = line.find('#');
    if (hash != std::string_view::npos) line = line.substr(0, hash);
    const std::vector<std::string_view> w = split_words(line);
    if (w.empty()) continue;
    if (w[0] == "cpu") {
      // cpu <n> core <c> class <e> [group <g>]
      if (w.size() != 6 && w.size() != 8) return false;
      if (w[2] != "core" || w[4] != "class" || (w.size() == 8 && w[6] != "group")) return false;
      // The number is an index within the group, hence at most 63; processor 70 is written as "cpu
      // 6 ... group 1".
      const auto n = parse_number(w[1], kGroupSize - 1);
      const auto core = parse_number(w[3], kGroupSize - 1);
      const auto cls = parse_number(w[5], 255);
      const auto group = w.size() == 8 ? parse_number(w[7], 63) : std::optional<uint64_t>(0);
      if (!n || !core || !cls || !group) return false;
      CpuSetEntry e;
      e.group = static_cast<int>(*group);
      e.logical_index = static_cast<int>(*n);
      e.core_index = static_cast<int>(*core);
      e.efficiency_class = static_cast<int>(*cls);
      e.id = cpu_set_id(e.group, e.logical_index);
      topo.cpu_sets.push_back(e);
    } else if (w[0] == "cache") {
      // cache <level> [group <g>] <list>
      if (w.size() != 3 && w.size() != 5) return false;
      const auto level = parse_number(w[1], 8);
      std::optional<uint64_t> group = 0;
      if (w.size() == 5) {
        if (w[2] != "group") return false;
        group = parse_number(w[3], 63);
      }
      const auto list = parse_cpu_list(w.back());
      if (!level || !group || !list) return false;
      topo.caches.push_back(cache_record(static_cast<int>(*level), static_cast<int>(*group), *list));
    } else if (w[0] == "nocache" && w.size() == 1) {
      topo.caches_known = false;
    } else if (w[0] == "cpuid" && w.size() == 7) {
      uint64_t v[6];
      for (int i = 0; i < 6; ++i) {
        const auto n = parse_number(w[static_cast<size_t>(i) + 1], 0xFFFFFFFFu);
        if (!n) return false;
        v[i] = *n;
      }
      // A repeated leaf and subleaf replaces the earlier registers.
      fx->cpuid[{static_cast<uint32_t>(v[0]), static_cast<uint32_t>(v[1])}] = {
          static_cast<uint32_t>(v[2]), static_cast<uint32_t>(v[3]), static_cast<uint32_t>(v[4]),
          static_cast<uint32_t>(v[5])};
    } else if (w[0] == "xcr0" && w.size() == 2) {
      const auto n = parse_number(w[1], UINT64_MAX);
      if (!n) return false;
      fx->xcr0 = *n;
    } else {
      return false;
    }
  }
  // Drops cache lines found before or after "nocache", so a failed query never comes with records.
  if (!topo.caches_known) topo.caches.clear();
  if (brand) {
    // Zero-filled, so a shorter brand is padded with zero bytes.
    char bytes[48] = {};
    std::copy(brand->begin(), brand->end(), bytes);
    // Each leaf carries 16 bytes, four per register in the order eax, ebx, ecx, edx, lowest byte
    // first. A brand starting "ABCD" makes eax of leaf 0x80000002 equal to 0x44434241. These
    // leaves overwrite any given by cpuid lines.
    for (uint32_t i = 0; i < 3; ++i) {
      CpuidRegisters r;
      uint32_t* regs[4] = {&r.eax, &r.ebx, &r.ecx, &r.edx};
      for (int k = 0; k < 4; ++k) {
        const unsigned char* b = reinterpret_cast<const unsigned char*>(bytes) + i * 16 + k * 4;
        *regs[k] = uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
      }
      fx->cpuid[{0x80000002u + i, 0}] = r;
    }
    // try_emplace keeps an explicit cpuid line for leaf 0x80000000; otherwise the highest extended
    // leaf is reported as the last brand leaf.
    fx->cpuid.try_emplace({0x80000000u, 0}, CpuidRegisters{0x80000004u, 0, 0, 0});
  }
  fx->topology_ok = !topo.cpu_sets.empty();
  return true;
}

// The fixture named by ORVEL_CPU_TOPOLOGY; nullopt when none is named. A named file that
// cannot be read or parsed gives an empty fixture (no topology, no CPUID).
std::optional<Fixture> load_fixture() {
  const std::optional<std::string> path = get_env("ORVEL_CPU_TOPOLOGY");
  // An empty value counts as unset, so the real machine is used.
  if (!path || path->empty()) return std::nullopt;
  Fixture fx;
  const std::optional<std::string> text = read_file(*path);
  // Returns a fresh Fixture rather than fx, which may hold the lines parsed before the error.
  // Since it is not nullopt, callers report failure instead of reading the real hardware.
  if (!text || !parse_fixture(*text, &fx)) return Fixture{};
  return fx;
}

// ---- sysfs ----

std::optional<std::string> read_text(const std::string& path) {
  std::optional<std::string> text = read_file(path);
  // parse_number takes the whole token, so the newline that ends a sysfs value has to go first.
  if (text) text = std::string(trim_view(*text));
  return text;
}

// A missing file and a malformed list both give nullopt, which lets callers try another file in
// either case.
std::optional<std::vector<int>> read_cpu_list(const std::string& path) {
  const std::optional<std::string> text = read_file(path);
  if (!text) return std::nullopt;
  return parse_cpu_list(*text);
}

// The processors the calling thread may run on, ascending; empty on failure.
std::vector<int> affinity_of_calling_thread() {
  std::vector<int> cpus;
  // Allocated for kMaxCpus because the fixed cpu_set_t holds 1024 processors, and the kernel
  // refuses a buffer smaller than its own mask.
  cpu_set_t* set = CPU_ALLOC(kMaxCpus);
  const size_t size = CPU_ALLOC_SIZE(kMaxCpus);
  if (!set) return cpus;
  CPU_ZERO_S(size, set);
  if (sched_getaffinity(0, size, set) == 0)
    for (int n = 0; n < kMaxCpus; ++n)
      if (CPU_ISSET_S(static_cast<size_t>(n), size, set)) cpus.push_back(n);
  CPU_FREE(set);
  return cpus;
}

// The set this process was started with. A child of ours starts on the cores its parent
// placed it on, so the set comes down from the first program through ORVEL_ALLOWED_CPUS
// (trusted only when it holds the child's own set).
std::vector<int> read_allowed_cpus() {
  const std::vector<int> own = affinity_of_calling_thread();
  std::vector<int> set = own;
  if (const std::optional<std::string> inherited = get_env("ORVEL_ALLOWED_CPUS")) {
    std::optional<std::vector<int>> list = parse_cpu_list(*inherited);
    if (list && !list->empty()) {
      std::sort(list->begin(), list->end());
      list->erase(std::unique(list->begin(), list->end()), list->end());
      // std::includes needs both ranges sorted; own already is, from the ascending scan. For
      // example, a parent started on 0-7 that placed itself on 0-1 starts a child whose own set is
      // 0-1, and the inherited list restores 0-7. If own holds a processor the list lacks, the
      // list is ignored.
      if (std::includes(list->begin(), list->end(), own.begin(), own.end())) set = *list;
    }
  }
  if (set.empty()) return set;
  std::string text;
  // Written as single numbers without ranges, a form parse_cpu_list reads back.
  for (int n : set) text += (text.empty() ? "" : ",") + std::to_string(n);
  // Changes this process's environment, which is how its children receive the set.
  set_env("ORVEL_ALLOWED_CPUS", text);
  return set;
}

const std::vector<int>& allowed_cpus() {
  // A function-local static is initialised once, even if another file's static initialiser calls
  // in first. Later affinity changes do not alter the set.
  static const std::vector<int> set = read_allowed_cpus();
  return set;
}

// Read before main, ahead of any placement of this process.
[[maybe_unused]] const bool allowed_cpus_read = !allowed_cpus().empty();

}  // namespace

// Parses into a local fixture, so *out is untouched when a line is malformed. Text without any cpu
// line still returns true, with an empty cpu_sets.
bool cpu_parse_topology_fixture(const std::string& text, CpuTopology* out) {
  Fixture fx;
  if (!parse_fixture(text, &fx)) return false;
  *out = fx.topology;
  return true;
}

// Lists the processors, ranks their core types, then makes one entry per processor and one record
// per distinct cache. It covers all online processors; restricting them to the allowed set is left
// to cpu_read_topology.
bool cpu_read_sysfs_topology(const std::string& sys_root, CpuTopology* out) {
  *out = {};
  const std::string cpu_dir = path_join(sys_root, "devices/system/cpu");
  std::optional<std::vector<int>> online = read_cpu_list(path_join(cpu_dir, "online"));
  if (!online || online->empty()) online = read_cpu_list(path_join(cpu_dir, "present"));
  if (!online || online->empty()) return false;
  std::vector<int> cpus = *online;
  std::sort(cpus.begin(), cpus.end());
  cpus.erase(std::unique(cpus.begin(), cpus.end()), cpus.end());

  // Efficiency classes: hybrid Intel names its two core types, big.LITTLE gives capacities.
  std::map<int, int> cls;
  const auto big = read_cpu_list(path_join(sys_root, "devices/cpu_core/cpus"));
  const auto little = read_cpu_list(path_join(sys_root, "devices/cpu_atom/cpus"));
  // Both lists must be readable; one alone does not show two core types. Processors in neither
  // list get class 0 below.
  if (big && little) {
    for (int n : *big) cls[n] = 1;
    for (int n : *little) cls[n] = 0;
  } else if (!kX86) {
    // On x86 capacities also vary with preferred cores of one type (they are no classes).
    std::map<int, uint64_t> capacity;
    std::set<uint64_t> distinct;
    for (int n : cpus) {
      const auto text = read_text(path_join(cpu_dir, "cpu" + std::to_string(n) + "/cpu_capacity"));
      const auto value = text ? parse_number(*text, UINT32_MAX) : std::nullopt;
      // A processor without a readable capacity stays out of the map and ends up in class 0.
      if (!value) continue;
      capacity[n] = *value;
      distinct.insert(*value);
    }
    // The class is the rank among the distinct capacities: 446, 1024 and 1024 give classes 0, 1
    // and 1.
    for (const auto& [n, value] : capacity)
      cls[n] = static_cast<int>(std::distance(distinct.begin(), distinct.find(value)));
  }

  std::set<std::pair<int, std::vector<int>>> seen_caches;
  bool any_cache_dir = false;
  for (int n : cpus) {
    const std::string dir = path_join(cpu_dir, "cpu" + std::to_string(n));
    const int group = n / kGroupSize;
    auto siblings = read_cpu_list(path_join(dir, "topology/thread_siblings_list"));
    if (!siblings || siblings->empty()) siblings = read_cpu_list(path_join(dir, "topology/core_cpus_list"));
    // Starts from the processor itself, so it forms its own core when no sibling list is readable.
    // With siblings 2 and 34, both get core 2. Siblings in another group are skipped because the
    // index is relative to the group.
    int core = n;
    if (siblings)
      for (int s : *siblings)
        if (s / kGroupSize == group) core = std::min(core, s);
    CpuSetEntry e;
    e.group = group;
    e.logical_index = n % kGroupSize;
    e.core_index = core % kGroupSize;
    const auto c = cls.find(n);
    e.efficiency_class = c == cls.end() ? 0 : c->second;
    e.id = cpu_set_id(e.group, e.logical_index);
    out->cpu_sets.push_back(e);

    for (int index = 0; index < 32; ++index) {
      const std::string cache = path_join(dir, "cache/index" + std::to_string(index));
      const auto level_text = read_text(path_join(cache, "level"));
      // Cache directories are numbered without gaps, so the first missing one ends the list.
      if (!level_text) break;
      // Set before filtering: a machine that lists only level-1 caches has a working query with no
      // records, which differs from a failed one.
      any_cache_dir = true;
      const auto level = parse_number(*level_text, 8);
      const auto type = read_text(path_join(cache, "type"));
      auto shared = read_cpu_list(path_join(cache, "shared_cpu_list"));
      if (!level || (*level != 2 && *level != 3) || !type || *type == "Instruction" || !shared ||
          shared->empty())
        continue;
      std::sort(shared->begin(), shared->end());
      // Every processor sharing a cache lists it again; the level together with the sorted
      // processor list identifies it, so it is recorded once.
      if (!seen_caches.insert({static_cast<int>(*level), *shared}).second) continue;
      // A record covers one group, that of the lowest sharing processor; sharers in other groups
      // are left out of the mask. Processors 64-71 give group 1 and mask 0xFF.
      const int cache_group = shared->front() / kGroupSize;
      std::vector<int> indexes;
      for (int s : *shared)
        if (s / kGroupSize == cache_group) indexes.push_back(s % kGroupSize);
      out->caches.push_back(cache_record(static_cast<int>(*level), cache_group, indexes));
    }
  }
  out->caches_known = any_cache_dir;
  return !out->cpu_sets.empty();
}

bool cpu_read_topology(CpuTopology* out) {
  if (const std::optional<Fixture> fx = load_fixture()) {
    *out = fx->topology;
    // Returns even when the fixture has no topology, without trying sysfs.
    return fx->topology_ok;
  }
  if (!cpu_read_sysfs_topology("/sys", out)) return false;
  // Only the processors this process may use count (a taskset, a cgroup's cpuset).
  const std::vector<int>& allowed = allowed_cpus();
  // Rebuilds the Linux number from group and index; the search relies on the allowed set being
  // ascending. Cache records are not filtered, so their masks may name processors that are missing
  // from cpu_sets.
  std::erase_if(out->cpu_sets, [&](const CpuSetEntry& e) {
    return !std::binary_search(allowed.begin(), allowed.end(), e.group * kGroupSize + e.logical_index);
  });
  return !out->cpu_sets.empty();
}

std::vector<int> cpu_allowed_cpus() { return allowed_cpus(); }

bool cpu_cpuid(uint32_t leaf, uint32_t subleaf, CpuidRegisters* out) {
  *out = {};
  if (const std::optional<Fixture> fx = load_fixture()) {
    // The subleaf must match too: a fixture line for leaf 7, subleaf 0 does not answer subleaf 1.
    const auto it = fx->cpuid.find({leaf, subleaf});
    if (it == fx->cpuid.end()) return false;
    *out = it->second;
    return true;
  }
#if defined(__x86_64__) || defined(__i386__)
  // The top bit selects the range, so a standard leaf is compared with the highest standard leaf
  // and an extended one with the highest extended leaf. The check matters because Intel processors
  // answer a leaf beyond the maximum with data of another leaf, not zeros.
  const unsigned highest = __get_cpuid_max(leaf & 0x80000000u, nullptr);
  if (highest == 0 || leaf > highest) return false;
  __cpuid_count(leaf, subleaf, out->eax, out->ebx, out->ecx, out->edx);
  return true;
#else
  return false;
#endif
}

uint64_t cpu_xcr0() {
  // The fixture's value is returned as given, without checking its CPUID leaf 1.
  if (const std::optional<Fixture> fx = load_fixture()) return fx->xcr0;
#if defined(__x86_64__) || defined(__i386__)
  CpuidRegisters leaf1;
  if (!cpu_cpuid(1, 0, &leaf1) || (leaf1.ecx & (1u << 27)) == 0) return 0;  // xgetbv would fault
  uint32_t lo = 0, hi = 0;
  __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  // xgetbv returns the high half in edx and the low half in eax; ecx = 0 selects XCR0.
  return uint64_t{hi} << 32 | lo;
#else
  return 0;
#endif
}

namespace {

// A dynamically sized affinity mask for up to kMaxCpus processors.
struct CpuMask {
  cpu_set_t* set = CPU_ALLOC(kMaxCpus);
  size_t size = CPU_ALLOC_SIZE(kMaxCpus);
  // CPU_ALLOC does not clear the memory, and fill_mask only adds bits, so the mask must start at
  // zero.
  CpuMask() { CPU_ZERO_S(size, set); }
  ~CpuMask() { CPU_FREE(set); }
  // Copying is disabled because two owners would free the same set.
  CpuMask(const CpuMask&) = delete;
  CpuMask& operator=(const CpuMask&) = delete;
};

// Processor numbers for CPU-set ids; 0 or 87 (an id that names no processor).
uint32_t cpus_for_ids(const uint32_t* ids, size_t count, std::vector<int>* cpus) {
  for (size_t i = 0; i < count; ++i) {
    // The lower bound is tested first because the unsigned subtraction would wrap for smaller ids.
    // Valid ids run from 0x100 to 0x10FF.
    if (ids[i] < kFirstCpuSetId || ids[i] - kFirstCpuSetId >= static_cast<uint32_t>(kMaxCpus))
      return 87;  // ERROR_INVALID_PARAMETER
    cpus->push_back(static_cast<int>(ids[i] - kFirstCpuSetId));
  }
  return 0;
}

// Every processor this process may use: what "no placement" means.
std::vector<int> all_cpus() { return allowed_cpus(); }

void fill_mask(const std::vector<int>& cpus, CpuMask* mask) {
  for (int n : cpus) CPU_SET_S(static_cast<size_t>(n), mask->size, mask->set);
}

std::vector<int> thread_ids_of(int pid) {
  std::vector<int> tids;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = opendir(dir.c_str());
  if (!d) return tids;
  while (const dirent* entry = readdir(d)) {
    // "." and ".." are not numbers and are skipped here.
    const auto tid = parse_number(entry->d_name, INT32_MAX);
    if (tid) tids.push_back(static_cast<int>(*tid));
  }
  closedir(d);
  return tids;
}

// The kernel's thread id, the same number that /proc lists under task, so selected_threads can be
// compared with thread_ids_of.
int current_thread_id() { return static_cast<int>(syscall(SYS_gettid)); }

}  // namespace

uint32_t cpu_set_process_default(int pid, const uint32_t* ids, size_t count) {
  std::vector<int> cpus;
  if (const uint32_t err = cpus_for_ids(ids, count, &cpus)) return err;
  const bool self = pid == 0 || pid == static_cast<int>(getpid());
  if (pid == 0) pid = static_cast<int>(getpid());
  // Held through the whole loop, so a thread of this process cannot place itself between the
  // selected_threads check and the move.
  std::lock_guard lock(placement_mutex);
  CpuMask mask;
  fill_mask(cpus.empty() ? all_cpus() : cpus, &mask);
  const std::vector<int> tids = thread_ids_of(pid);
  if (tids.empty()) return 2;  // ERROR_FILE_NOT_FOUND: no such process
  bool any = false;
  for (int tid : tids) {
    // Only this process's own selections are known here; all listed threads of another process are
    // moved.
    if (self && selected_threads.count(tid)) continue;  // placed on its own: keeps its sets
    if (sched_setaffinity(tid, mask.size, mask.set) != 0) {
      if (errno == ESRCH) continue;  // the thread ended meanwhile
      return win_error_from_errno(errno);
    }
    any = true;
  }
  // For the calling process this is no error: when all its threads have their own placement, the
  // new default must still be recorded for their return to it.
  if (!any && !self) return 2;  // every thread ended meanwhile
  // Reached only when no thread refused the mask. An empty list is stored as such, and
  // cpu_set_thread_selected then falls back to the allowed set.
  if (self) process_default_cpus = cpus;
  return 0;
}

uint32_t cpu_set_thread_selected(const uint32_t* ids, size_t count) {
  std::vector<int> cpus;
  if (const uint32_t err = cpus_for_ids(ids, count, &cpus)) return err;
  std::lock_guard lock(placement_mutex);
  CpuMask mask;
  if (!cpus.empty()) fill_mask(cpus, &mask);
  else fill_mask(process_default_cpus.empty() ? all_cpus() : process_default_cpus, &mask);
  // The pthread call returns its error code instead of setting errno, so rc is what gets mapped.
  const int rc = pthread_setaffinity_np(pthread_self(), mask.size, mask.set);
  if (rc != 0) return win_error_from_errno(rc);
  // Updated only after the mask was applied. Once erased, the thread follows process-wide
  // placements again.
  if (cpus.empty()) selected_threads.erase(current_thread_id());
  else selected_threads.insert(current_thread_id());
  return 0;
}

// Reads the live mask, which changes with placements, unlike the fixed set of cpu_allowed_cpus. On
// failure the list is left empty.
bool cpu_thread_affinity(std::vector<int>* cpus) {
  cpus->clear();
  CpuMask mask;
  if (pthread_getaffinity_np(pthread_self(), mask.size, mask.set) != 0) return false;
  for (int n = 0; n < kMaxCpus; ++n)
    if (CPU_ISSET_S(static_cast<size_t>(n), mask.size, mask.set)) cpus->push_back(n);
  return true;
}

}  // namespace platform
