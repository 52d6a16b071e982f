// CPU facts, the core plan, cpu-layout.json and placement through CPU sets.
#include "common/cpu_layout.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "common/settings_file.h"
#include "common/text.h"
#include "platform/system.h"
#include "platform/cpu.h"
#include "platform/folders.h"
#include "platform/fs.h"
#include "platform/named_mutex.h"

namespace {

// Processor numbers stay in 0..63, which also keeps the 64-bit cache mask shift in
// collect_cpu_facts defined.
constexpr int kMaxLogical = 64;
constexpr int kMaxLpsPerCore = 8;
// Stored in the file and compared by write_cpu_layout. Raise it when plan_cpu_roles starts to
// decide differently, or files written for the same CPU and pinning stay as they are.
constexpr int kLayoutRules = 2;
constexpr unsigned kLayoutLockWaitMs = 5000;
// A larger file counts as no match when writing and as empty when reading.
constexpr size_t kMaxLayoutFileBytes = 1048576;
// On Windows the Global prefix makes the name visible across sessions, so processes in different
// sessions wait for the same lock.
constexpr char kLayoutMutex[] = "Global\\OrvelAudioCoreLayout";

// One logical processor. l2 and l3 are running numbers given by collect_cpu_facts, not hardware
// ids, and stay -1 when no listed cache covers the processor.
struct LpEntry {
  int lp, core_index, efficiency_class, l2, l3;
};

// One physical core. Its class and cache numbers come from its lowest-numbered processor, and lps
// is in ascending order. plan_cpu_roles sets taken once a core is spoken for.
struct CoreRecord {
  int core_index = 0, efficiency_class = 0, l2 = -1, l3 = -1;
  int lps[kMaxLpsPerCore] = {};
  int lp_count = 0;
  bool taken = false;
};

// The two class limits start at opposite ends, so the first processor sets both.
struct CpuFacts {
  std::vector<LpEntry> entries;
  std::vector<CoreRecord> cores;
  int lowest_class = 255, highest_class = -1;
};

// Appends formatted text only when it fits whole (the text stays terminated).
template <typename... Args>
bool append(char* buffer, size_t capacity, const char* format, Args... args) {
  // Without this check capacity - 1 would wrap around to a huge length.
  if (capacity == 0) return false;
  const size_t used = strnlen(buffer, capacity - 1);
  // The room includes the terminator: with 3 characters in a 48-byte buffer it is 45, so at most
  // 44 more fit.
  const size_t room = capacity - used;
  const int n = format_text(buffer + used, room, format, args...);
  if (n < 0 || static_cast<size_t>(n) >= room) {
    buffer[used] = '\0';  // the cut text is taken back
    return false;
  }
  return true;
}

// format_text that always leaves a terminated (possibly cut) text.
template <size_t N>
void put_text(char (&buffer)[N], const char* text) {
  const int n = format_text(buffer, N, "%s", text);
  if (n < 0 || static_cast<size_t>(n) >= N) buffer[N - 1] = '\0';
}

// Numbers beyond the list's limit are dropped without notice, and duplicates are not looked for.
void add_cpu(CoreList* list, int cpu) {
  if (list->count < kMaxLogical) list->cpus[list->count++] = cpu;
}

bool list_has(const CoreList& list, int cpu) {
  return std::find(list.cpus, list.cpus + list.count, cpu) != list.cpus + list.count;
}

// Adds every recorded processor of the core, so hyperthread siblings go to the same role.
void add_core(CoreList* list, const CoreRecord& core) {
  for (int i = 0; i < core.lp_count; ++i) add_cpu(list, core.lps[i]);
}

// Blanks in place of control characters, quotes, backslashes and non-ASCII bytes, so the
// text can stand in the JSON file unescaped.
std::string plain_text(std::string_view text) {
  // Works byte by byte and keeps the length, so a two-byte UTF-8 character becomes two blanks.
  std::string out(text);
  for (char& ch : out) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 32 || c >= 127 || ch == '"' || ch == '\\') ch = ' ';
  }
  return out;
}

std::string trim_blanks(std::string text) {
  const size_t first = text.find_first_not_of(' ');
  // An all-blank text has to leave here, because substr throws when it starts at npos.
  if (first == std::string::npos) return {};
  const size_t last = text.find_last_not_of(' ');
  return text.substr(first, last - first + 1);
}

std::string brand_text() {
  platform::CpuidRegisters r;
  // Leaf 0x80000000 reports the highest extended leaf. The name needs 0x80000002 to 0x80000004, so
  // anything lower than the last of these means there is no name to read.
  if (!platform::cpu_cpuid(0x80000000u, 0, &r) || r.eax <= 0x80000003u) return "unknown CPU";
  // Three leaves of 16 bytes each, plus a final zero.
  char bytes[49] = {};
  for (uint32_t leaf = 0; leaf < 3; ++leaf) {
    platform::cpu_cpuid(0x80000002u + leaf, 0, &r);
    const uint32_t regs[4] = {r.eax, r.ebx, r.ecx, r.edx};
    // Each register carries four characters, lowest byte first. Leaf 1, register 2, byte 3 lands
    // at 16 + 8 + 3 = 27.
    for (int k = 0; k < 4; ++k)
      for (int b = 0; b < 4; ++b)
        bytes[leaf * 16 + static_cast<uint32_t>(k) * 4 + static_cast<uint32_t>(b)] =
            static_cast<char>((regs[k] >> (8 * b)) & 0xFF);
  }
  // The string ends at its first zero byte; what follows is padding.
  const std::string name = trim_blanks(plain_text(std::string(bytes, strnlen(bytes, 48))));
  return name.empty() ? "unknown CPU" : name;
}

// A CPU flag alone is not enough for AVX: the operating system must also save the wider registers,
// which XCR0 tells. Flags not set here keep the value the caller gave them.
void read_isa(CpuInfo* info) {
  platform::CpuidRegisters leaf0, leaf1, leaf7;
  platform::cpu_cpuid(0, 0, &leaf0);
  platform::cpu_cpuid(1, 0, &leaf1);
  const bool osxsave = leaf1.ecx & (1u << 27);
  // XCR0 can be read only when the system has enabled XSAVE, which this bit reports. With 0 in its
  // place the state tests below fail.
  const uint64_t xcr0 = osxsave ? platform::cpu_xcr0() : 0;
  // Bits 1 and 2 of XCR0 cover the SSE and AVX registers, and both must be on. CPUID bits 28 and
  // 12 are AVX and FMA.
  info->avx_fma = osxsave && (leaf1.ecx & (1u << 28)) && (xcr0 & 6) == 6 && (leaf1.ecx & (1u << 12));
  // A leaf above the highest supported one can return unrelated data, so leaf 7 is asked for only
  // when it exists.
  if (leaf0.eax >= 7) {
    platform::cpu_cpuid(7, 0, &leaf7);
    info->avx2 = info->avx_fma && (leaf7.ebx & (1u << 5));
    // 0xE6 adds the three AVX-512 state bits to the two AVX ones. An XCR0 of 7 therefore allows
    // avx2 but not avx512.
    info->avx512 = info->avx_fma && (leaf7.ebx & (1u << 16)) && (xcr0 & 0xE6) == 0xE6;
  }
}

// Expects a fresh CpuFacts. The steps build on each other: processors are filtered and sorted,
// then given cache numbers, then grouped into cores that copy those numbers. Returns false when
// the topology can't be read or no processor is left after filtering.
bool collect_cpu_facts(CpuFacts* facts) {
  platform::CpuTopology topology;
  if (!platform::cpu_read_topology(&topology)) return false;
  for (const platform::CpuSetEntry& e : topology.cpu_sets) {
    if (static_cast<int>(facts->entries.size()) >= kMaxLogical) break;
    // Only processor group 0 is used, and place_on_cores looks in the same group when it turns
    // numbers back into ids.
    if (e.group != 0 || e.logical_index < 0 || e.logical_index >= kMaxLogical) continue;
    const bool seen = std::any_of(facts->entries.begin(), facts->entries.end(),
                                  [&](const LpEntry& x) { return x.lp == e.logical_index; });
    if (seen) continue;  // one entry per processor
    facts->entries.push_back({e.logical_index, e.core_index, e.efficiency_class, -1, -1});
  }
  if (facts->entries.empty()) return false;
  // Makes the signature independent of the order the system reports, and puts each core's lowest
  // processor first in its lps.
  std::sort(facts->entries.begin(), facts->entries.end(),
            [](const LpEntry& a, const LpEntry& b) { return a.lp < b.lp; });
  if (topology.caches_known) {
    // One counter per cache level. Two L3 records with masks 0x0F and 0xF0 give processors 0-3 the
    // number 0 and processors 4-7 the number 1.
    int seen[2] = {0, 0};
    for (const platform::CpuCacheRecord& cache : topology.caches) {
      if ((cache.level != 2 && cache.level != 3) || cache.group != 0) continue;
      int& count = seen[cache.level - 2];
      for (LpEntry& e : facts->entries)
        if (cache.mask & (uint64_t{1} << e.lp)) (cache.level == 2 ? e.l2 : e.l3) = count;
      // Rises even when the cache covers no listed processor. Gaps do no harm, since the numbers
      // are only compared for equality.
      ++count;
    }
  }
  for (const LpEntry& e : facts->entries) {
    auto core = std::find_if(facts->cores.begin(), facts->cores.end(),
                             [&](const CoreRecord& c) { return c.core_index == e.core_index; });
    if (core == facts->cores.end()) {
      CoreRecord record;
      record.core_index = e.core_index;
      record.efficiency_class = e.efficiency_class;
      record.l2 = e.l2;
      record.l3 = e.l3;
      facts->cores.push_back(record);
      // push_back may move the vector's storage, so the iterator is taken anew.
      core = facts->cores.end() - 1;
    }
    // A ninth processor of a core is left out of its lps, yet it still counts in entries and in
    // the class limits below.
    if (core->lp_count < kMaxLpsPerCore) core->lps[core->lp_count++] = e.lp;
    facts->lowest_class = std::min(facts->lowest_class, e.efficiency_class);
    facts->highest_class = std::max(facts->highest_class, e.efficiency_class);
  }
  return true;
}

// The free core with the highest efficiency class, searched from the last position down
// to 1 (the first found wins a tie); -1 when every core is taken.
int fastest_free_core(const std::vector<CoreRecord>& cores) {
  int best = -1;
  for (int pos = static_cast<int>(cores.size()) - 1; pos >= 1; --pos) {
    if (cores[pos].taken) continue;
    // The strict comparison keeps the higher position on a tie. With classes 1, 1, 0, 0 and only
    // core 0 taken, the result is 1.
    if (best < 0 || cores[pos].efficiency_class > cores[best].efficiency_class) best = pos;
  }
  return best;
}

// "1-3, 5, 7-8", at most 47 characters.
void range_text(const CorePositions& list, char* buffer, size_t capacity) {
  // The capacity must be at least 1, and the positions must ascend for runs to be found.
  buffer[0] = '\0';
  for (int i = 0; i < list.count;) {
    // Extends j to the end of a run: for 1, 2, 3, 5 the first pass stops at index 2 and writes
    // "1-3", and the next starts at index 3.
    int j = i;
    while (j + 1 < list.count && list.positions[j + 1] == list.positions[j] + 1) ++j;
    const char* sep = i == 0 ? "" : ", ";
    const bool fits = j > i ? append(buffer, capacity, "%s%d-%d", sep, list.positions[i], list.positions[j])
                            : append(buffer, capacity, "%s%d", sep, list.positions[i]);
    // The separator belongs to the piece that is taken back, so a cut text ends after a whole
    // range.
    if (!fits) break;
    i = j + 1;
  }
}

// Hands out cores in order of need: render, then engine, then network and media server, marking
// each as taken in its own copy of the list. With performance cores at 0-7 and efficiency cores at
// 8-15 on one L3 cache, render gets 7, engine 6, UPnP 8-11 and server 12-15.
void plan_cpu_roles(CpuInfo* info, std::vector<CoreRecord> cores, int highest_class) {
  // The role lists stay empty here, and place_on_cores answers an empty list with a reason rather
  // than a placement.
  if (!info->meets_minimum) {
    format_text(info->summary, sizeof info->summary, "fewer than %d physical cores: nothing is placed",
                kMinPhysicalCores);
    return;
  }
  // From here on a position is an index into this sorted list, which may differ from the system's
  // core_index. Positions are what the texts and the render_core and engine_core fields carry.
  std::stable_sort(cores.begin(), cores.end(),
                   [](const CoreRecord& a, const CoreRecord& b) { return a.lps[0] < b.lps[0]; });
  const int n = static_cast<int>(cores.size());
  cores[0].taken = true;  // stays with Windows

  // A core takes the class of its first processor; with classes mixed inside a core the
  // highest class seen may belong to no core, so fall back to the cores' own highest.
  if (std::none_of(cores.begin(), cores.end(),
                   [&](const CoreRecord& c) { return c.efficiency_class == highest_class; })) {
    highest_class = cores[0].efficiency_class;
    for (const CoreRecord& c : cores) highest_class = std::max(highest_class, c.efficiency_class);
  }
  std::vector<int> p_cores;
  for (int pos = 0; pos < n; ++pos)
    if (cores[pos].efficiency_class == highest_class) p_cores.push_back(pos);
  info->performance_cores = static_cast<int>(p_cores.size());
  // Never empty: the fallback above makes sure that at least one core has highest_class.
  const int last_p = p_cores.back();

  // The last performance core is taken already only if it is core 0, the sole one of its class.
  // The fastest other core is used then.
  int render = cores[last_p].taken ? fastest_free_core(cores) : last_p;
  if (render >= 0) {
    cores[render].taken = true;
    // Only the first processor is listed, while the whole core is marked taken, so a hyperthread
    // sibling is given to no other role.
    add_cpu(&info->render, cores[render].lps[0]);
    info->render_core = render;
  }
  int engine = -1;
  // Prefers the performance core just before the render core. With performance cores only at 0 and
  // 1, that would be core 0, so the fastest free core is used instead.
  if (p_cores.size() >= 2 && !cores[p_cores[p_cores.size() - 2]].taken) engine = p_cores[p_cores.size() - 2];
  else engine = fastest_free_core(cores);
  if (engine >= 0) {
    cores[engine].taken = true;
    add_core(&info->engine, cores[engine]);
    info->engine_core = engine;
  }

  // Lower-class cores on a different L3 cache than the last performance core count as low-power
  // and are not candidates. When that core's L3 is unknown (-1), no core is sorted out this way.
  const int cache_group = cores[last_p].l3;
  std::vector<int> candidates;
  for (int pos = 1; pos < n; ++pos) {
    if (cores[pos].efficiency_class == highest_class) continue;
    if (cache_group != -1 && cores[pos].l3 != cache_group) {
      ++info->low_power_cores;
      continue;
    }
    // Counts cores that render or engine already took as well, so the number can exceed the
    // candidates.
    ++info->efficiency_cores;
    if (!cores[pos].taken) candidates.push_back(pos);
  }
  const size_t count = candidates.size();
  for (size_t i = 0; i < count; ++i) {
    CoreRecord& core = cores[candidates[i]];
    core.taken = true;
    // From four candidates on, the roles get separate cores, and the server gets the odd one: five
    // split into two for UPnP and three for the server. Fewer than four are shared by both roles.
    if (count >= 4) {
      add_core(i < count / 2 ? &info->upnp : &info->server, core);
    } else {
      add_core(&info->upnp, core);
      add_core(&info->server, core);
    }
  }
  // No efficiency core is free, as on a CPU with one core class. With 8 equal cores, render has 7
  // and engine 6, so UPnP gets 1 and the server 2.
  if (count == 0) {
    const auto first_free = [&] {
      for (int pos = 1; pos < n; ++pos)
        if (!cores[pos].taken) return pos;
      return -1;
    };
    const int a = first_free();
    if (a >= 0) cores[a].taken = true;
    int b = a;
    // Below six cores both roles share one core: with 4 equal cores, render has 3, engine 2, and
    // core 1 serves both.
    if (n >= 6) {
      b = first_free();
      if (b < 0) b = a;
      else cores[b].taken = true;
    }
    if (a >= 0) add_core(&info->upnp, cores[a]);
    if (b >= 0) add_core(&info->server, cores[b]);
  }

  // The first processor identifies the core, since add_core puts it in the list. Walking upward
  // gives range_text its ascending positions, and a shared core appears in both lists.
  for (int pos = 1; pos < n; ++pos) {
    if (list_has(info->upnp, cores[pos].lps[0]))
      info->upnp_positions.positions[info->upnp_positions.count++] = pos;
    if (list_has(info->server, cores[pos].lps[0]))
      info->server_positions.positions[info->server_positions.count++] = pos;
  }
  char upnp_text[48], server_text[48];
  range_text(info->upnp_positions, upnp_text, sizeof upnp_text);
  range_text(info->server_positions, server_text, sizeof server_text);

  const std::string os = platform::os_release().name;
  // Larger than the texts need to be, as put_text cuts them to the size of their field.
  char text[512];
  format_text(text, sizeof text,
              "%s on core 0, render thread on core %d, audio engine on core %d, network and "
              "control on core%s %s, media server on core%s %s",
              os.c_str(), info->render_core, info->engine_core, info->upnp_positions.count > 1 ? "s" : "",
              upnp_text, info->server_positions.count > 1 ? "s" : "", server_text);
  put_text(info->description, text);
  // For 8 performance and 8 efficiency cores this reads "8 P-cores, 8 E-cores: render 7, engine 6,
  // UPnP 8-11, server 12-15". The temporary string behind c_str() lives until the call ends.
  format_text(text, sizeof text, "%d P-core%s, %d E-core%s%s: render %d, engine %d, UPnP %s, server %s",
              info->performance_cores, info->performance_cores == 1 ? "" : "s",
              info->efficiency_cores, info->efficiency_cores == 1 ? "" : "s",
              info->low_power_cores != 0 ? (" (+ low-power, left to " + os + ")").c_str() : "",
              info->render_core, info->engine_core, upnp_text, server_text);
  put_text(info->summary, text);
}

const char* flag(bool value) { return value ? "true" : "false"; }

// Length in UTF-16 units, as Windows measures the environment value.
size_t utf16_length(std::string_view text) {
  size_t units = 0;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    // Continuation bytes are skipped, so each character counts once at its first byte. Four-byte
    // characters need a surrogate pair and count as two.
    if ((c & 0xC0) != 0x80) units += c >= 0xF0 ? 2 : 1;
  }
  return units;
}

// The folder %ProgramData% stands for, when it is known and short enough for the layout
// file's path.
std::optional<std::string> layout_base_folder() {
  std::string base = platform::program_data_folder();
  if (base.empty() || utf16_length(base) >= 220) return std::nullopt;
  return base;
}

// The lock wait, shortened by the suite's test setting (a factor in (0, 1]).
unsigned layout_lock_wait_ms() {
  // The product is cut to whole milliseconds: a factor of 0.5 gives 2500.
  return static_cast<unsigned>(kLayoutLockWaitMs * platform::test_wait_scale());
}

// Placement through CPU sets, for the process or the calling thread.
bool place_on_cores(const CpuInfo& info, const CoreList& list, bool thread, std::string* reason,
                    std::string_view no_core_reason = "no core for this part") {
  // The reason is written only on failure; on success it keeps whatever the caller had in it.
  if (list.count <= 0) {
    *reason = info.meets_minimum ? std::string(no_core_reason) : "this CPU has fewer than 4 cores";
    return false;
  }
  // CpuInfo keeps processor numbers, not CPU set ids, so the ids are looked up at each placement.
  platform::CpuTopology topology;
  if (!platform::cpu_read_topology(&topology)) {
    *reason = "no CPU information";
    return false;
  }
  std::vector<uint32_t> ids;
  for (int i = 0; i < list.count && i < kMaxLogical; ++i) {
    const auto entry = std::find_if(topology.cpu_sets.begin(), topology.cpu_sets.end(),
                                    [&](const platform::CpuSetEntry& e) {
                                      return e.group == 0 && e.logical_index == list.cpus[i];
                                    });
    // A processor that can't be found is skipped and the rest are still used. Placement fails only
    // if none is found.
    if (entry != topology.cpu_sets.end()) ids.push_back(entry->id);
  }
  if (ids.empty()) {
    *reason = "core not found";
    return false;
  }
  const uint32_t err = thread ? platform::cpu_set_thread_selected(ids.data(), ids.size())
                              : platform::cpu_set_process_default(0, ids.data(), ids.size());
  if (err != 0) {
    *reason = platform::os_release().name + " refused the placement";
    return false;
  }
  return true;
}

}  // namespace

// Name and instruction sets are filled in before the topology is read, so they are there even when
// known stays false and no core is planned.
void build_cpu_info(CpuInfo* info) {
  *info = CpuInfo{};
  put_text(info->name, brand_text().c_str());
  read_isa(info);
  CpuFacts facts;
  if (!collect_cpu_facts(&facts)) {
    put_text(info->summary, ("no CPU information from " + platform::os_release().name + ": nothing is placed").c_str());
    return;
  }
  info->known = true;
  info->logical = static_cast<int>(facts.entries.size());
  info->physical = static_cast<int>(facts.cores.size());
  // One core with two processors is enough: 8 hyperthreaded cores plus 8 single ones give 24
  // logical against 16 physical.
  info->hyperthreading = info->logical > info->physical;
  info->hybrid = facts.lowest_class != facts.highest_class;
  info->meets_minimum = info->physical >= kMinPhysicalCores;
  // Each entry is processor, core and class. Two processors of core 0 with class 1 give
  // "0.0.1,1.0.1". When the field is full, the text ends after a whole entry.
  for (size_t i = 0; i < facts.entries.size(); ++i) {
    const LpEntry& e = facts.entries[i];
    if (!append(info->signature, sizeof info->signature, "%s%d.%d.%d", i == 0 ? "" : ",", e.lp,
                e.core_index, e.efficiency_class))
      break;
  }
  plan_cpu_roles(info, facts.cores, facts.highest_class);
}

// The overloads without a CpuInfo argument use this one object, so their plan stays the same for
// the life of the process.
const CpuInfo& cpu_info() {
  // Built before other threads exist; the static's guard makes a late first call safe too.
  static const CpuInfo info = [] {
    CpuInfo built;
    build_cpu_info(&built);
    return built;
  }();
  return info;
}

// write_cpu_layout searches an existing file for the exact text of the rules, pinning and
// signature fields. A change to their spacing or commas here must be made there too, or no file
// matches and each start writes it again.
std::string cpu_layout_text(const CpuInfo& info, bool pinning, std::string_view written_by,
                            const platform::LocalTime& decided) {
  char when[32];
  // Local time without a zone offset, always in this field order, such as 2001-02-03T04:05:06.
  format_text(when, sizeof when, "%04u-%02u-%02uT%02u:%02u:%02u", static_cast<unsigned>(decided.year),
              static_cast<unsigned>(decided.month), static_cast<unsigned>(decided.day),
              static_cast<unsigned>(decided.hour), static_cast<unsigned>(decided.minute),
              static_cast<unsigned>(decided.second));
  std::string t;
  t += "{\n";
  t += "  \"format\": 1,\n";
  t += "  \"rules\": " + std::to_string(kLayoutRules) + ",\n";
  t += "  \"written_by\": \"" + plain_text(written_by) + "\",\n";
  t += std::string("  \"decided\": \"") + when + "\",\n";
  t += std::string("  \"pinning\": ") + flag(pinning) + ",\n";
  t += "  \"cpu\": {\n";
  t += std::string("    \"name\": \"") + info.name + "\",\n";
  t += "    \"logical\": " + std::to_string(info.logical) + ",\n";
  t += "    \"physical\": " + std::to_string(info.physical) + ",\n";
  t += std::string("    \"hyperthreading\": ") + flag(info.hyperthreading) + ",\n";
  t += std::string("    \"hybrid\": ") + flag(info.hybrid) + ",\n";
  t += "    \"min_cores\": " + std::to_string(kMinPhysicalCores) + ",\n";
  t += std::string("    \"meets_minimum\": ") + flag(info.meets_minimum) + ",\n";
  t += "    \"performance_cores\": " + std::to_string(info.performance_cores) + ",\n";
  t += std::string("    \"signature\": \"") + info.signature + "\",\n";
  t += std::string("    \"isa\": { \"sse2\": true, \"avx_fma\": ") + flag(info.avx_fma) +
       ", \"avx2\": " + flag(info.avx2) + ", \"avx512\": " + flag(info.avx512) + " }\n";
  t += "  },\n";
  t += std::string("  \"layout\": \"") + info.summary + "\",\n";
  t += "  \"roles\": {\n";
  t += "    \"render\": " + core_list_json(info.render) + ",\n";
  t += "    \"engine\": " + core_list_json(info.engine) + ",\n";
  t += "    \"upnp\": " + core_list_json(info.upnp) + ",\n";
  t += "    \"server\": " + core_list_json(info.server) + "\n";
  t += "  },\n";
  t += "  \"eq\": { \"path\": \"A4\" }\n";
  t += "}\n";
  return t;
}

// Returns 1 when the file was written, 0 when the present one already fits, and -1 with a reason
// on failure. The comparison and the replacement happen under one lock, so two programs starting
// together don't both decide on the same old file.
int write_cpu_layout(const CpuInfo& info, bool pinning, std::string_view written_by,
                     const platform::LocalTime& decided, std::string* reason) {
  if (!info.known) {
    *reason = "no CPU information";
    return -1;
  }
  const std::optional<std::string> program_data = layout_base_folder();
  if (!program_data) {
    *reason = "ProgramData folder not found";
    return -1;
  }
  const std::string folder = orvel_audio_folder();
  if (folder.empty()) {
    *reason = "ProgramData folder not found";
    return -1;
  }
  const std::string target = platform::path_join(folder, "cpu-layout.json");

  platform::NamedMutex* lock = platform::named_mutex_create(kLayoutMutex, false);
  // Opening is the second try when the mutex can't be created. Without a lock nothing is written.
  if (!lock) lock = platform::named_mutex_open(kLayoutMutex);
  if (!lock) {
    *reason = "the layout lock is not available";
    return -1;
  }
  const platform::MutexWait got = platform::named_mutex_wait(lock, layout_lock_wait_ms());
  // An abandoned mutex is owned by the waiter as well, so a program that ended while holding it
  // doesn't block the others.
  if (got != platform::MutexWait::kAcquired && got != platform::MutexWait::kAbandoned) {
    platform::named_mutex_close(lock);
    *reason = "the layout file is busy";
    return -1;
  }
  // Once the lock is held, each return goes through here; a plain return would keep the others
  // waiting.
  const auto done = [&](int result) {
    platform::named_mutex_release(lock);
    platform::named_mutex_close(lock);
    return result;
  };

  // A missing, empty or oversized file skips the comparison and is replaced.
  if (const std::optional<std::string> present = platform::read_file(target);
      present && !present->empty() && present->size() <= kMaxLayoutFileBytes) {
    const std::string signature = std::string("\"signature\": \"") + info.signature + "\"";
    // The closing comma ends the number, so rules 2 does not match a file with 20.
    const std::string rules = "\"rules\": " + std::to_string(kLayoutRules) + ",";
    const std::string pin = std::string("\"pinning\": ") + flag(pinning);
    // All three must match. The file then keeps its old date and writer, as neither is compared.
    if (present->find(signature) != std::string::npos && present->find(rules) != std::string::npos &&
        present->find(pin) != std::string::npos)
      return done(0);
  }

  // The folder is not created here; its absence is reported as a failure.
  if (!platform::is_folder(folder)) {
    *reason = "could not write to the Orvel Audio folder in " + *program_data;
    return done(-1);
  }
  uint32_t err = 0;
  if (!platform::write_file_replace(target, cpu_layout_text(info, pinning, written_by, decided),
                                    platform::ReplaceMode::kWriteThrough, &err)) {
    // The temporary file could not be made, written, or moved over the target.
    if (err == 2 || err == 3 || err == 5 || err == 206)
      *reason = "could not write to the Orvel Audio folder in " + *program_data;
    else if (err == 112 || err == 122) *reason = "could not write the layout file";
    else *reason = "could not replace the layout file";
    return done(-1);
  }
  return done(1);
}

// Takes the same lock as the writer, so it waits while a replacement is under way. Every failure
// gives an empty string, without telling which one it was.
std::string read_cpu_layout_file() {
  const std::optional<std::string> program_data = layout_base_folder();
  if (!program_data) return {};
  platform::NamedMutex* lock = platform::named_mutex_create(kLayoutMutex, false);
  if (!lock) lock = platform::named_mutex_open(kLayoutMutex);
  if (!lock) return {};
  const platform::MutexWait got = platform::named_mutex_wait(lock, layout_lock_wait_ms());
  if (got != platform::MutexWait::kAcquired && got != platform::MutexWait::kAbandoned) {
    platform::named_mutex_close(lock);
    return {};
  }
  const std::string path =
      platform::path_join(platform::path_join(*program_data, "Orvel Audio"), "cpu-layout.json");
  std::optional<std::string> text = platform::read_file(path);
  // The text is already in memory, so the lock is given up before the size is judged.
  platform::named_mutex_release(lock);
  platform::named_mutex_close(lock);
  if (!text || text->size() > kMaxLayoutFileBytes) return {};
  return std::move(*text);
}

int write_cpu_layout(bool pinning, std::string_view written_by, std::string* reason) {
  return write_cpu_layout(cpu_info(), pinning, written_by, platform::local_time_now(), reason);
}

bool place_process_on_cores(const CpuInfo& info, const CoreList& list, std::string* reason,
                            std::string_view no_core_reason) {
  return place_on_cores(info, list, false, reason, no_core_reason);
}

// Acts on the calling thread, so it has to run on the thread that is to be placed.
bool place_thread_on_core(const CpuInfo& info, const CoreList& list, std::string* reason) {
  return place_on_cores(info, list, true, reason);
}

bool place_process_on_cores(const CoreList& list, std::string* reason) {
  return place_on_cores(cpu_info(), list, false, reason);
}

bool place_thread_on_core(const CoreList& list, std::string* reason) {
  return place_on_cores(cpu_info(), list, true, reason);
}

void format_core_list(const CpuInfo& info, const CoreList& list, char* buffer, size_t capacity) {
  if (capacity == 0) return;
  buffer[0] = '\0';
  if (list.count <= 0) {
    append(buffer, capacity, "none");
    return;
  }
  // The numbers are logical processors, which are called cores only without hyperthreading. A list
  // of 4 and 5 reads "logical processors 4, 5" or "cores 4, 5".
  if (!append(buffer, capacity, "%s%s ", info.hyperthreading ? "logical processor" : "core",
              list.count >= 2 ? "s" : ""))
    return;
  for (int i = 0; i < list.count && i < kMaxLogical; ++i)
    if (!append(buffer, capacity, "%s%d", i == 0 ? "" : ", ", list.cpus[i])) return;
}

void format_core_list(const CoreList& list, char* buffer, size_t capacity) {
  format_core_list(cpu_info(), list, buffer, capacity);
}

std::string format_core_ranges(const CorePositions& list) {
  // Much roomier than the 48 bytes used for the summary, so long lists are cut far later.
  char text[400];
  range_text(list, text, sizeof text);
  return text;
}

// An empty list gives "[]", so a role without cores still leaves valid JSON.
std::string core_list_json(const CoreList& list) {
  std::string out = "[";
  for (int i = 0; i < list.count; ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(list.cpus[i]);
  }
  return out + "]";
}

std::string cpu_report_text(const CpuInfo& info) {
  return std::string(info.name) + ": " + std::to_string(info.physical) + " cores, " +
         std::to_string(info.logical) + " threads" + (info.hybrid ? ", hybrid (P/E cores)" : "") +
         "; layout: " + info.summary;
}

// An empty result means that the CPU has enough cores and there is nothing to warn about.
std::string cpu_minimum_warning(const CpuInfo& info, bool pin_cores, bool with_name) {
  if (info.meets_minimum) return {};
  return (with_name ? std::string(info.name) + ": " : std::string()) + std::to_string(info.physical) + " cores, " +
         std::to_string(info.logical) + " threads: fewer than the " +
         std::to_string(kMinPhysicalCores) + " cores needed" +
         (pin_cores ? " - core pinning is not used" : " - core pinning is not available");
}

std::vector<CpuReportLine> cpu_layout_start(bool pin_cores, std::string_view written_by) {
  return cpu_layout_start(cpu_info(), pin_cores, written_by);
}

// Collects the lines to report, with true marking a warning. A failed write does not stop the
// placement, since the plan comes from info and not from the file.
std::vector<CpuReportLine> cpu_layout_start(const CpuInfo& info, bool pin_cores,
                                            std::string_view written_by) {
  std::vector<CpuReportLine> lines;
  lines.push_back({false, cpu_report_text(info)});
  if (!info.meets_minimum) lines.push_back({true, cpu_minimum_warning(info, pin_cores)});
  // The file records the effective setting: on a CPU below the minimum it says false even when
  // pinning was asked for.
  const bool pinning = pin_cores && info.meets_minimum;
  std::string reason;
  // A result of 0 adds no line, as the file was left alone.
  const int written = write_cpu_layout(info, pinning, written_by, platform::local_time_now(), &reason);
  if (written == 1)
    lines.push_back({false, "core layout written to " +
                                platform::path_join(orvel_audio_folder(), "cpu-layout.json")});
  else if (written < 0)
    lines.push_back({true, "core layout not written: " + (reason.empty() ? "unknown" : reason)});
  if (pinning) {
    char cores[160];
    format_core_list(info, info.upnp, cores, sizeof cores);
    // Clears a message left by a failed write, which could otherwise show up as the reason for the
    // placement.
    reason.clear();
    // Sets the default for the whole process from the UPnP list; the render and engine lists are
    // not applied here.
    if (place_process_on_cores(info, info.upnp, &reason))
      lines.push_back({false, std::string("UPnP process placed on ") + cores});
    else
      lines.push_back({true, "UPnP process not placed on a core: " + (reason.empty() ? "unknown" : reason)});
  }
  return lines;
}
