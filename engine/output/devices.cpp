// WASAPI endpoints: which count as DACs, name resolution, the exclusive-mode probe and
// the WASAPI records of the device listing.
#include "engine/output/devices.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/engine_log.h"
#include "engine/output/dac_probe.h"
#include "engine/output/out.h"
#include "engine/output/probe_cache.h"

namespace {

int s_verbosity = 1;
// Rewritten in place by wasapi_probe_unlocked and handed out by reference through
// wasapi_probe_table, so a reference taken earlier shows the results of the latest probe.
ProbeTable s_table;

// The order fixes the first index of ProbeMatrix, so its array sizes and the loops to 12 must
// change together with this list.
constexpr uint32_t kProbeRates[12] = {44100,  48000,  88200,  96000,  176400,  192000,
                                      352800, 384000, 705600, 768000, 1411200, 1536000};
// Ordered from high to low because wasapi_probe_unlocked appends accepted rates in this order,
// which makes its result highest first.
constexpr uint32_t kRateCandidates[19] = {1536000, 1411200, 768000, 705600, 384000, 352800, 192000,
                                          176400,  96000,   88200,  48000,  44100,  32000,  24000,
                                          22050,   16000,   12000,  11025,  8000};
// Positions matter: listed_record uses index 1 as 24 bits and index 2 as 32 bits directly.
constexpr uint32_t kDepths[3] = {16, 24, 32};
constexpr uint32_t kDsdMultiples[4] = {64, 128, 256, 512};

// Exclusive-mode answers at every probe rate and depth: [rate][depth] packed / padded.
struct ProbeMatrix {
  // Everything starts false, so a matrix that was never filled reads the same as a device that
  // refused every format.
  bool packed[12][3] = {};
  bool padded[12][3] = {};
};

// Any result other than kAudOk counts as unsupported, errors included.
bool format_ok_on(platform::AudioClient* client, uint32_t rate, uint32_t bits, bool packed) {
  platform::WaveFormat fmt;
  out_init_format(&fmt, rate, bits, packed);
  return platform::audio_client_is_format_supported(client, fmt) == platform::kAudOk;
}

// Returns false only when the client cannot be activated, and then leaves the matrix untouched. A
// device that refuses every format still gives true.
bool probe_matrix(const Endpoint& endpoint, ProbeMatrix* m) {
  platform::AudioClient* client = nullptr;
  if (platform::audio_client_activate(endpoint.id, &client) != platform::kAudOk) return false;
  for (int d = 0; d < 3; ++d) {
    for (int r = 0; r < 12; ++r) {
      m->padded[r][d] = format_ok_on(client, kProbeRates[r], kDepths[d], false);
      // for 32 bits the packed format is the padded one
      m->packed[r][d] = kDepths[d] == 32 ? m->padded[r][d] : format_ok_on(client, kProbeRates[r], kDepths[d], true);
    }
  }
  platform::audio_client_release(client);
  return true;
}

// Step 3 of the probe: the table (by depth, then rate) and the depths accepted anywhere.
void table_from_matrix(const ProbeMatrix& m, ProbeTable* t, uint32_t bits[4]) {
  *t = ProbeTable{};
  int nbits = 0;
  for (int d = 0; d < 3; ++d) {
    bool any = false;
    for (int r = 0; r < 12; ++r) {
      if (!m.packed[r][d] && !m.padded[r][d]) continue;
      any = true;
      // 12 rates times 3 depths give at most 36 entries, so the full matrix fits.
      if (t->count < 36) {
        const int i = t->count++;
        t->entry_rate[i] = kProbeRates[r];
        t->entry_bits[i] = kDepths[d];
        t->packed_ok[i] = m.packed[r][d];
        t->padded_ok[i] = m.padded[r][d];
      }
    }
    if (any && nbits < 3) bits[nbits++] = kDepths[d];
  }
}

// Stops before the first value that would pass max_chars, so the text never ends in a partial
// number. All twelve probe rates need 81 characters, within the 95 allowed for the rates field.
std::string join(const std::vector<uint32_t>& values, size_t max_chars) {
  std::string out;
  for (uint32_t v : values) {
    std::string piece = (out.empty() ? "" : ",") + std::to_string(v);
    if (out.size() + piece.size() > max_chars) break;
    out += piece;
  }
  return out;
}

ListedDevice listed_record(const Endpoint& e, bool full) {
  ListedDevice rec;
  char name[256];
  rec.name = wasapi_device_name(e, name, sizeof name) ? name : "";
  if (!full) return rec;
  ProbeMatrix m;
  // A device that cannot be activated is still listed, with its name alone.
  if (!probe_matrix(e, &m)) return rec;
  // A local table keeps the listing from overwriting the shared one that holds the last probe's
  // results.
  ProbeTable t;
  uint32_t bits[4] = {};
  table_from_matrix(m, &t, bits);
  std::vector<uint32_t> depths, rates, dop;
  for (int i = 0; i < 3 && bits[i]; ++i) depths.push_back(bits[i]);
  for (int r = 0; r < 12; ++r) {
    bool any = false;
    for (int d = 0; d < 3; ++d) any = any || m.packed[r][d] || m.padded[r][d];
    if (any) rates.push_back(kProbeRates[r]);
  }
  for (uint32_t mult : kDsdMultiples) {
    // DoP carries 16 DSD bits per channel in each PCM frame, so DSD64 needs 64 * 44100 / 16 =
    // 176400 Hz and DSD512 needs 1411200 Hz.
    const uint32_t rate = mult * 44100 / 16;
    for (int r = 0; r < 12; ++r) {
      if (kProbeRates[r] != rate) continue;
      // A DoP sample is 24 bits wide with its marker byte, so 16-bit support does not count, while
      // either 24-bit layout or 32 bits does.
      if (m.packed[r][1] || m.padded[r][1] || m.padded[r][2]) dop.push_back(mult);
    }
  }
  rec.bits = join(depths, 15);
  rec.rates = join(rates, 95);
  rec.dop = join(dop, 255);
  for (int r = 0; r < 12; ++r) {
    std::string parts;
    for (int d = 0; d < 2; ++d) {
      if (!m.packed[r][d] && !m.padded[r][d]) continue;
      char piece[64];
      snprintf(piece, sizeof piece, "%u-bit(packed=%s,padded=%s)", kDepths[d], m.packed[r][d] ? "OK" : "fail",
               m.padded[r][d] ? "OK" : "fail");
      parts += (parts.empty() ? "" : ", ") + std::string(piece);
    }
    // 32 bits gets a single verdict because probe_matrix copies the padded answer into the packed
    // one.
    if (m.padded[r][2]) parts += (parts.empty() ? "" : ", ") + std::string("32-bit(OK)");
    if (parts.empty()) continue;
    rec.details.push_back("        " + std::to_string(kProbeRates[r]) + " Hz: " + parts);
  }
  return rec;
}

}  // namespace

void wasapi_devices_set_log_level(int level) { s_verbosity = level; }

ProbeTable& wasapi_probe_table() { return s_table; }

bool wasapi_device_name(const Endpoint& endpoint, char* out, size_t size) {
  if (!out || size == 0 || endpoint.friendly_name.empty()) return false;
  size_t n = std::min(endpoint.friendly_name.size(), size - 1);
  // never cut inside a UTF-8 sequence
  while (n > 0 && n < endpoint.friendly_name.size() && (uint8_t(endpoint.friendly_name[n]) & 0xC0) == 0x80) --n;
  std::memcpy(out, endpoint.friendly_name.data(), n);
  out[n] = 0;
  return true;
}

bool wasapi_is_usb(const Endpoint& endpoint) {
  return endpoint.instance_id.empty() || endpoint.instance_id.rfind("USB\\", 0) == 0;
}

bool wasapi_is_spdif(const Endpoint& endpoint) { return endpoint.form_factor == 8; }

bool wasapi_is_listed(const Endpoint& endpoint) {
  return endpoint.state == platform::kEndpointActive && (wasapi_is_usb(endpoint) || wasapi_is_spdif(endpoint));
}

std::optional<Endpoint> wasapi_find_device(const char* name) {
  // Only the first seven characters are compared, so any name beginning with "default" selects the
  // default endpoint, which need not pass wasapi_is_listed.
  if (!name || !*name || std::strncmp(name, "default", 7) == 0) {
    Endpoint e;
    if (platform::audio_default_endpoint(&e) != platform::kAudOk) return std::nullopt;
    return e;
  }
  std::vector<Endpoint> active;
  if (platform::audio_enumerate_endpoints(platform::kEndpointActive, &active) != platform::kAudOk)
    return std::nullopt;
  const size_t len = std::strlen(name);
  // One or two characters starting with a digit are taken as a number, never as a name prefix.
  if (len <= 2 && name[0] >= '0' && name[0] <= '9') {
    const unsigned long n = std::strtoul(name, nullptr, 10);
    unsigned long k = 0;
    for (const Endpoint& e : active) {
      // Counts with the same filter and order as wasapi_listing, so the numbers agree with the
      // listing as long as the endpoints are unchanged. "0" matches nothing because k is already 1
      // at the first comparison.
      if (wasapi_is_listed(e) && ++k == n) return e;
    }
    return std::nullopt;
  }
  for (const Endpoint& e : active) {
    // Searches all active endpoints, including those the listing leaves out.
    if (e.friendly_name.compare(0, len, name) == 0) return e;
  }
  return std::nullopt;
}

int wasapi_count_devices() {
  std::vector<Endpoint> active;
  if (platform::audio_enumerate_endpoints(platform::kEndpointActive, &active) != platform::kAudOk) return 0;
  int n = 0;
  for (const Endpoint& e : active) n += wasapi_is_listed(e) ? 1 : 0;
  return n;
}

bool wasapi_probe(const char* name, uint32_t rates[20], uint32_t bits[4], bool defer) {
  // Taken even when defer is set, so such a call can still wait for the mutex. A caller already
  // holding it uses wasapi_probe_unlocked.
  dac_probe_lock();
  const bool ok = wasapi_probe_unlocked(name, rates, bits, defer);
  dac_probe_unlock();
  return ok;
}

bool wasapi_probe_unlocked(const char* name, uint32_t rates[20], uint32_t bits[4], bool defer) {
  if (defer) return true;
  const char* shown = name ? name : "";
  std::optional<Endpoint> e = wasapi_find_device(name);
  if (!e) {
    ENGINE_LOG(s_verbosity, 2, "device %s not found", shown);
    return false;
  }
  ProbeMatrix m;
  const bool activated = probe_matrix(*e, &m);
  // Runs even after a failed activation: the matrix is then all false, which empties the shared
  // table instead of leaving another device's results in it.
  table_from_matrix(m, &s_table, bits);
  ENGINE_LOG(s_verbosity, 2, "probed valid bits on %s: %u,%u,%u", shown, bits[0], bits[1], bits[2]);

  platform::AudioClient* client = nullptr;
  // probe_matrix has released its own client, so the rate pass needs a new one.
  const uint32_t hr = activated ? platform::audio_client_activate(e->id, &client) : platform::kAudENotFound;
  if (hr != platform::kAudOk || !client) {
    ENGINE_LOG(s_verbosity, 1, "unable to activate audio client on %s: 0x%x", shown, hr);
    return false;
  }
  int n = 0;
  for (uint32_t rate : kRateCandidates) {
    if (n >= 19) break;
    // One accepted format is enough for the rate to count. This pass also covers rates below 44100
    // Hz, which the matrix does not test.
    if (format_ok_on(client, rate, 24, false) || format_ok_on(client, rate, 32, false) ||
        format_ok_on(client, rate, 24, true) || format_ok_on(client, rate, 16, true)) {
      // At most 19 of the 20 entries are written, so a list passed in zeroed keeps a closing 0.
      rates[n++] = rate;
    }
  }
  platform::audio_client_release(client);
  if (n == 0) {
    ENGINE_LOG(s_verbosity, 1, "no exclusive-mode rate supported by %s", shown);
    return false;
  }
  return true;
}

bool wasapi_listing(bool full, std::vector<ListedDevice>* out) {
  // Cleared first, so a failed enumeration leaves an empty list. The return value tells that apart
  // from a machine with no listed device.
  out->clear();
  std::vector<Endpoint> active;
  if (platform::audio_enumerate_endpoints(platform::kEndpointActive, &active) != platform::kAudOk) return false;
  for (const Endpoint& e : active) {
    if (wasapi_is_listed(e)) out->push_back(listed_record(e, full));
  }
  return true;
}
