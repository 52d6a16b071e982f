// The probe cache file and the resolution of a device's capabilities at back-end start.
// Lines: device TAB letter TAB rates TAB bits TAB rate:bits:packed:padded;...
#include "engine/output/probe_cache.h"

#include <cstring>
#include <optional>
#include <string_view>

#include "engine/output/output_ring.h"
#include "platform/fs.h"

namespace {

// Finds out which rates and bit depths a device supports, and remembers the answer in a text file
// so that later starts can skip the probe. resolve_caps looks for a line matching device and
// back-end letter, and otherwise runs the back end's probe and stores what it found. The results
// reach the sink either during sink_init, or later through sink_resolve_on_arrival under the
// ring's lock. The back end and the path must be set before either of these runs.
constexpr size_t kMaxPathChars = 259;
constexpr size_t kMaxFileBytes = 1048576;

std::string s_path;
ProbeBackend s_backend;

// A missing, unreadable or oversized file yields empty text, which callers treat as a cache
// without lines.
std::string load_file() {
  if (s_path.empty()) return "";
  std::optional<std::string> text = platform::read_file(s_path);
  if (!text || text->size() > kMaxFileBytes) return "";
  return *text;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// One unsigned decimal number at text[*pos], taken as far as it goes.
bool take_number(std::string_view text, size_t* pos, uint32_t* value) {
  size_t p = *pos;
  if (p >= text.size() || !is_digit(text[p])) return false;
  uint64_t v = 0;
  while (p < text.size() && is_digit(text[p])) {
    v = v * 10 + uint64_t(text[p] - '0');
    // Larger numbers saturate while their digits are still consumed, so parsing resumes after the
    // whole number. The clamp also keeps v * 10 from overflowing 64 bits.
    if (v > 0xFFFFFFFFu) v = 0xFFFFFFFFu;
    ++p;
  }
  *pos = p;
  *value = uint32_t(v);
  return true;
}

// Keeps what was read before the first malformed item: "44100,48000,x" gives two values. Unfilled
// slots are left as they were, so the caller zeroes the array first.
void parse_list(std::string_view field, uint32_t* out, int max_values) {
  size_t pos = 0;
  for (int i = 0; i < max_values; ++i) {
    if (!take_number(field, &pos, &out[i])) return;
    if (pos >= field.size() || field[pos] != ',') return;
    ++pos;
  }
}

void parse_table(std::string_view field, ProbeTable* t) {
  size_t pos = 0;
  while (t->count < 36) {
    uint32_t v[4];
    for (int k = 0; k < 4; ++k) {
      if (!take_number(field, &pos, &v[k])) return;
      if (k < 3) {
        if (pos >= field.size() || field[pos] != ':') return;
        ++pos;
      }
    }
    // The entry is counted only once all four numbers are read, so "44100:24:1:0;48000:24" gives
    // one entry, not a half-filled second one.
    const int i = t->count++;
    t->entry_rate[i] = v[0];
    t->entry_bits[i] = v[1];
    t->packed_ok[i] = v[2] != 0;
    t->padded_ok[i] = v[3] != 0;
    if (pos >= field.size() || field[pos] != ';') return;
    ++pos;
  }
}

// Splits at the first four tabs; false unless there are five fields.
bool split_fields(std::string_view line, std::string_view f[5]) {
  size_t start = 0;
  for (int i = 0; i < 4; ++i) {
    size_t tab = line.find('\t', start);
    if (tab == std::string_view::npos) return false;
    f[i] = line.substr(start, tab - start);
    start = tab + 1;
  }
  // The last field takes the rest of the line, including further tabs.
  f[4] = line.substr(start);
  return true;
}

}  // namespace

void probe_set_backend(const ProbeBackend& backend) { s_backend = backend; }

void probe_cache_set_path(const char* path) {
  s_path = path ? std::string(path).substr(0, kMaxPathChars) : std::string();
}

const std::string& probe_cache_path() { return s_path; }

bool probe_cache_read(const char* device, char letter, uint32_t rates[20], uint32_t bits[4],
                      ProbeTable* table) {
  auto clear = [&] {
    std::memset(rates, 0, 20 * sizeof(uint32_t));
    std::memset(bits, 0, 4 * sizeof(uint32_t));
    *table = ProbeTable{};
  };
  // The outputs are zeroed before any return, so a failed lookup leaves no stale capabilities
  // behind.
  clear();
  if (!device) return false;
  const std::string text = load_file();
  const std::string_view all(text);
  const char letter_text[2] = {letter, 0};
  size_t pos = 0;
  while (pos < all.size()) {
    size_t nl = all.find('\n', pos);
    std::string_view line = all.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? all.size() : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;  // a blank line hides nothing after it
    std::string_view f[5];
    if (!split_fields(line, f)) continue;
    if (f[0] != device || f[1] != letter_text) continue;
    // An earlier matching line may have left bits or table entries without a usable rate, so each
    // candidate starts clean.
    clear();
    // One slot fewer than the array holds, which keeps a 0 at the end as the terminator; the bit
    // depths below do the same.
    parse_list(f[2], rates, 19);
    parse_list(f[3], bits, 3);
    parse_table(f[4], table);
    if (rates[0] != 0) return true;
  }
  clear();
  return false;
}

void probe_cache_write(const char* device, char letter, const uint32_t rates[20],
                       const uint32_t bits[4], const ProbeTable& table) {
  // A result without rates is not stored, since probe_cache_read would reject such a line anyway.
  if (s_path.empty() || !device || !rates || rates[0] == 0) return;
  const std::string old = load_file();
  // The tab belongs to the prefix, so "DAC" does not also match "DAC 2". The letter does not, so a
  // new result replaces the device's lines for every back end.
  const std::string prefix = std::string(device) + "\t";
  std::string out;
  size_t pos = 0;
  while (pos < old.size()) {
    size_t nl = old.find('\n', pos);
    std::string line = old.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    pos = nl == std::string::npos ? old.size() : nl + 1;
    // Every "\r" at the end goes: a kept one would read back as the line's ending, and a
    // line of them as a blank line.
    while (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line.compare(0, prefix.size(), prefix) == 0) continue;
    out += line;
    out += '\n';
  }
  out += prefix;
  out += letter;
  out += '\t';
  for (int i = 0; i < 20 && rates[i] != 0; ++i) {
    if (i) out += ',';
    out += std::to_string(rates[i]);
  }
  out += '\t';
  for (int i = 0; bits && i < 4 && bits[i] != 0; ++i) {
    if (i) out += ',';
    out += std::to_string(bits[i]);
  }
  out += '\t';
  // The count limit keeps the loop inside the table's 36 entries, the same limit that parse_table
  // applies.
  for (int i = 0; i < table.count && i < 36; ++i) {
    char entry[64];
    snprintf(entry, sizeof entry, "%s%u:%u:%d:%d", i ? ";" : "", table.entry_rate[i],
             table.entry_bits[i], table.packed_ok[i] ? 1 : 0, table.padded_ok[i] ? 1 : 0);
    out += entry;
  }
  out += '\n';
  // a failed write leaves the old file; the probe result is still used for this run
  platform::write_file_replace(s_path, out, platform::ReplaceMode::kReplaceOnly);
}

namespace {

// A null, empty or "default" name does not identify one device, so it is neither probed nor
// cached.
bool named_device(const char* device) { return device && *device && std::strcmp(device, "default") != 0; }

// From the cache, else by the back end's probe, whose result the cache then keeps.
bool resolve_caps(const char* device, uint32_t rates[20], uint32_t bits[4], bool defer) {
  ProbeTable scratch;
  // Without a table of the back end, a local one stands in for this call and its content is gone
  // afterwards.
  ProbeTable* table = s_backend.table ? s_backend.table : &scratch;
  bool ok = false;
  // A deferred probe neither reads nor writes the cache.
  if (defer) {
    ok = s_backend.probe && s_backend.probe(device, rates, bits, true);
  } else if (probe_cache_read(device, s_backend.letter, rates, bits, table)) {
    ok = true;
  } else {
    *table = ProbeTable{};
    ok = s_backend.probe && s_backend.probe(device, rates, bits, false);
    // Only a successful probe is stored, so a device that failed is probed again next time.
    if (ok) probe_cache_write(device, s_backend.letter, rates, bits, *table);
  }
  return ok;
}

}  // namespace

bool sink_resolve_device(const char* device, uint32_t rates[20], uint32_t bits[4], bool defer) {
  // Cleared first, so a device without a usable name or with a failed probe counts as absent. No
  // lock is taken here; sink_init calls this before other threads use the sink.
  g_sink.caps_known = false;
  if (!named_device(device)) return false;
  const bool ok = resolve_caps(device, rates, bits, defer);
  g_sink.caps_known = ok;
  return ok;
}

// Returns true only when this call filled in the capabilities, and false when they were already
// known, are left to the render thread or could not be found.
bool sink_resolve_on_arrival(const char* device) {
  if (!named_device(device)) return false;
  {
    std::lock_guard<RingLock> lk(g_out_ring.lock);
    if (g_sink.caps_known) return false;
    // A WASAPI render thread that is awake refreshes the capabilities at its own open.
    if (g_sink.state != -1 && s_backend.letter != 'k') return false;
  }
  // Probing into local arrays keeps the ring's lock free during file access and the probe, so the
  // render thread is not held up. The second lock then publishes rates, bits and caps_known
  // together.
  uint32_t rates[20] = {}, bits[4] = {};
  if (!resolve_caps(device, rates, bits, false)) return false;
  std::lock_guard<RingLock> lk(g_out_ring.lock);
  std::memcpy(g_sink.rates, rates, sizeof rates);
  std::memcpy(g_sink.bits, bits, sizeof bits);
  g_sink.caps_known = true;
  return true;
}

const ProbeTable* probe_active_table() { return s_backend.table; }

// Returns 1 when the table has the rate at 24 or 32 bits, 0 when it does not, and -1 when there is
// no table to judge by.
int32_t sink_dop_ok_at(uint32_t rate) {
  const ProbeTable* t = s_backend.table;
  if (!t || t->count <= 0) return -1;
  bool any_flag = false;
  // Entries with neither flag are skipped only if some other entry has one; in a table without
  // flags every entry counts. So 176400:24:0:0 alone answers 1 for 176400, but beside 44100:24:1:0
  // it answers 0.
  for (int i = 0; i < t->count && i < 36; ++i) any_flag = any_flag || t->packed_ok[i] || t->padded_ok[i];
  for (int i = 0; i < t->count && i < 36; ++i) {
    if (any_flag && !t->packed_ok[i] && !t->padded_ok[i]) continue;
    if (t->entry_rate[i] == rate && (t->entry_bits[i] == 24 || t->entry_bits[i] == 32)) return 1;
  }
  return 0;
}
