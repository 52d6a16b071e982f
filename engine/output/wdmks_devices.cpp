// Kernel-streaming discovery (see wdmks_devices.h).
#include "engine/output/wdmks_devices.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "engine/engine_log.h"
#include "engine/output/dac_probe.h"
#include "engine/output/devices.h"
#include "engine/output/out.h"
#include "engine/output/probe_cache.h"
#include "platform/ks.h"

// Finds the kernel-streaming filters that can render, gives them display names and picks one as
// the output device. Listing and selection share wdmks_enum_filters, which walks the enumerated
// interfaces, drops repeats and filters unrelated to an active WASAPI endpoint, then either
// appends a record or stores the chosen path in g_wdmks_dev. A probe runs in a fixed order
// (select, find the pin, clear mutes, test formats) because later steps read the path and pin that
// earlier ones left in g_wdmks_dev. Candidate formats come from the data ranges a pin advertises,
// while ks_try_format checks one by really creating a pin.
WdmksDevice g_wdmks_dev;

namespace {

int s_verbosity = 1;
// Refilled in place by wdmks_resolve_for_probe, so a reference taken through wdmks_probe_table
// also sees the results of later probes.
ProbeTable s_table;

// Ascending; the listed rates and the packing lines come out in this order.
constexpr uint32_t kKsRates[12] = {44100,  48000,  88200,  96000,  176400,  192000,
                                   352800, 384000, 705600, 768000, 1411200, 1536000};
constexpr uint32_t kKsBits[3] = {16, 24, 32};
// 12 rates times 3 bit depths. ks_pin_formats skips pairs it already holds, so an array of this
// size has room for the full set.
constexpr int kMaxPairs = 36;
// Bounds the two duplicate lists in wdmks_enum_filters, not the number of devices it can list.
constexpr size_t kMaxRemembered = 64;

// terminal is the low 16 bits of a pin's category less 0x19E0, as ks_jack_name computes it.
struct Jack {
  uint32_t terminal;
  const char* name;
};
constexpr Jack kJacks[] = {{0x0301, "Speakers"},
                           {0x0302, "Headphones"},
                           {0x0303, "Head Mounted Display Audio"},
                           {0x0304, "Desktop Speaker"},
                           {0x0305, "Room Speaker"},
                           {0x0306, "Communication Speaker"},
                           {0x0307, "LFE Speakers"},
                           {0x0601, "Analog"},
                           {0x0602, "Digital"},
                           {0x0603, "Line"},
                           {0x0604, "Audio"},
                           {0x0605, "SPDIF Interface"}};

std::string lower(std::string s) {
  // The cast matters for UTF-8 names: tolower is undefined for the negative values a plain char
  // can hold.
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool contains_nocase(const std::string& text, const std::string& word) {
  return lower(text).find(lower(word)) != std::string::npos;
}

// Either text holds the other, case-insensitively.
bool related(const std::string& a, const std::string& b) {
  // Empty texts are refused because find succeeds for an empty word, which would make a nameless
  // endpoint match whatever it is compared with.
  return !a.empty() && !b.empty() && (contains_nocase(a, b) || contains_nocase(b, a));
}

// At most max bytes, never cut inside a UTF-8 sequence.
std::string cut(const std::string& s, size_t max) {
  if (s.size() <= max) return s;
  // s[n] is the first byte to be dropped. While it is a continuation byte the cut moves back: with
  // max 255 and a two-byte character at offsets 254 and 255, n becomes 254 and the whole character
  // goes.
  size_t n = max;
  while (n > 0 && (uint8_t(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

// A render pin takes data into the filter (flow 1) and can be connected as a sink (communication
// 1, or 3 for both directions). A property that cannot be read counts as a no.
bool is_render_pin(platform::KsFilter* f, uint32_t pin) {
  uint32_t flow = 0, comm = 0;
  return platform::ks_pin_dataflow(f, pin, &flow) == platform::kKsOk && flow == 1 &&
         platform::ks_pin_communication(f, pin, &comm) == platform::kKsOk && (comm == 1 || comm == 3);
}

// The first rendering pin of the filter, or -1.
int first_render_pin(const std::string& path) {
  platform::KsFilter* f = nullptr;
  if (platform::ks_filter_open(path, &f) != platform::kKsOk) return -1;
  uint32_t count = 0;
  int found = -1;
  if (platform::ks_pin_count(f, &count) == platform::kKsOk)
    for (uint32_t p = 0; p < count && found < 0; ++p)
      if (is_render_pin(f, p)) found = int(p);
  platform::ks_filter_close(f);
  return found;
}

std::string join(const std::vector<uint32_t>& values, size_t max_chars) {
  std::string out;
  for (uint32_t v : values) {
    const std::string piece = (out.empty() ? "" : ",") + std::to_string(v);
    // Stops before the first value that would not fit, so the text ends on a whole number: 44100
    // and 48000 with max_chars 8 give "44100", because ",48000" would make 11 characters.
    if (out.size() + piece.size() > max_chars) break;
    out += piece;
  }
  return out;
}

bool has_pair(const KsFormatPair* pairs, int count, uint32_t rate, uint32_t bits) {
  for (int i = 0; i < count; ++i)
    if (pairs[i].rate == rate && pairs[i].bits == bits) return true;
  return false;
}

// The exclusive-mode formats of the active endpoint of exactly this name (any case).
int wasapi_formats_of(const std::string& name, KsFormatPair* pairs, int capacity) {
  std::vector<platform::EndpointInfo> active;
  if (platform::audio_enumerate_endpoints(platform::kEndpointActive, &active) != platform::kAudOk) return 0;
  for (const platform::EndpointInfo& e : active) {
    if (lower(e.friendly_name) != lower(name)) continue;
    platform::AudioClient* client = nullptr;
    // The first endpoint of that name decides: if it cannot be activated the result is 0 formats,
    // and a later endpoint with the same name is not tried.
    if (platform::audio_client_activate(e.id, &client) != platform::kAudOk) return 0;
    int n = 0;
    for (uint32_t rate : kKsRates)
      for (uint32_t bits : kKsBits) {
        platform::WaveFormat fmt;
        // The packed layout is requested for 16-bit alone; 24 and 32 bits are asked for with
        // packed false.
        out_init_format(&fmt, rate, bits, bits == 16);
        if (n < capacity && platform::audio_client_is_format_supported(client, fmt) == platform::kAudOk)
          pairs[n++] = {rate, bits};
      }
    platform::audio_client_release(client);
    return n;
  }
  return 0;
}

// Returns 0 for an empty set, which display_name_of takes as "nothing to compare".
uint32_t highest_rate(const KsFormatPair* pairs, int count) {
  uint32_t r = 0;
  for (int i = 0; i < count; ++i) r = std::max(r, pairs[i].rate);
  return r;
}

// The name shown for a filter (the naming rules).
std::string display_name_of(const std::string& path, const std::string& friendly,
                            const std::vector<std::string>& names) {
  std::string jack;
  // A jack name goes in front unless the friendly name already has it: "USB DAC" on a speaker pin
  // becomes "Speakers (USB DAC)", while a friendly name that contains "Speakers" falls through to
  // the rules below.
  if (ks_jack_name(path, &jack) && friendly.find(jack) == std::string::npos)
    return cut(jack + " (" + friendly + ")", 255);
  KsFormatPair pairs[kMaxPairs];
  const int count = ks_pin_formats(path, pairs, kMaxPairs, nullptr, nullptr);
  const uint32_t r = highest_rate(pairs, count);
  if (r > 0 && !names.empty()) {
    // Containing the friendly name is not enough, since several endpoints of one device can do so.
    // The top rates must agree as well: a filter reaching 384000 Hz passes over an endpoint that
    // stops at 192000 Hz.
    for (const std::string& name : names) {
      if (!contains_nocase(name, friendly)) continue;
      KsFormatPair theirs[kMaxPairs];
      if (highest_rate(theirs, wasapi_formats_of(name, theirs, kMaxPairs)) == r) return cut(name, 255);
    }
  }
  // With no endpoint matched, the channel number from the path keeps sibling filters of one device
  // apart, as in "USB DAC (ch2)".
  const int c = path_channel(path);
  if (c >= 0) return cut(friendly + " (ch" + std::to_string(c) + ")", 255);
  return cut(friendly, 255);
}

// The packing lines of the full listing.
std::vector<std::string> packing_lines(const KsFormatPair* pairs, int count, const std::string& path,
                                       bool wave_rt) {
  const int pin = first_render_pin(path);
  if (pin < 0) return {"        (could not re-open filter to probe packed/padded - skipped)"};
  std::vector<std::string> lines;
  for (uint32_t rate : kKsRates) {
    std::string text;
    auto add = [&](const std::string& part) { text += (text.empty() ? "" : ", ") + part; };
    // 16 and 24 bits are tried in both layouts; 32 bits fill their container, so one attempt is
    // enough. Attempts are limited to the advertised pairs because each one opens the filter and
    // creates a pin.
    for (uint32_t bits : {16u, 24u}) {
      if (!has_pair(pairs, count, rate, bits)) continue;
      const bool packed = ks_try_format(path, uint32_t(pin), wave_rt, rate, bits, true);
      const bool padded = ks_try_format(path, uint32_t(pin), wave_rt, rate, bits, false);
      add(std::to_string(bits) + "-bit(packed=" + (packed ? "OK" : "fail") + ",padded=" + (padded ? "OK" : "fail") +
          ")");
    }
    if (has_pair(pairs, count, rate, 32))
      add(std::string("32-bit(") + (ks_try_format(path, uint32_t(pin), wave_rt, rate, 32, false) ? "OK" : "fail") +
          ")");
    if (!text.empty()) lines.push_back("        " + std::to_string(rate) + " Hz: " + cut(text, 255));
  }
  return lines;
}

// Builds one listing row from the advertised formats. The character limits passed to join and cut
// bound the columns; all twelve rates joined take 81 characters, within the 95 allowed.
ListedDevice listed_record(const std::string& path, const std::string& name, bool full) {
  ListedDevice rec;
  rec.name = name;
  KsFormatPair pairs[kMaxPairs];
  bool rt = false, cyclic = false;
  const int count = ks_pin_formats(path, pairs, kMaxPairs, &rt, &cyclic);
  std::vector<uint32_t> bits, rates;
  for (uint32_t b : kKsBits)
    if (std::any_of(pairs, pairs + count, [b](const KsFormatPair& p) { return p.bits == b; })) bits.push_back(b);
  for (uint32_t r : kKsRates)
    if (std::any_of(pairs, pairs + count, [r](const KsFormatPair& p) { return p.rate == r; })) rates.push_back(r);
  rec.bits = join(bits, 15);
  rec.rates = join(rates, 95);
  rec.backend = rt && cyclic ? "waveRT,waveCyclic" : rt ? "waveRT" : cyclic ? "waveCyclic" : "";
  rec.dop = cut(dop_rates_text(pairs, count), 23);
  // These two columns need the USB descriptor and a series of trial pins, so the short listing
  // leaves them at their defaults.
  if (full) {
    const int dsd = usb_dsd_raw_support(path);
    rec.dsd = dsd == 1 ? '1' : dsd == 0 ? '0' : '?';
    rec.details = packing_lines(pairs, count, path, rt);
  }
  return rec;
}

}  // namespace

void wdmks_devices_set_log_level(int level) { s_verbosity = level; }
ProbeTable& wdmks_probe_table() { return s_table; }

// Looks for an alternate setting that is a USB Audio 2.0 streaming interface, offers the raw-data
// format and has an isochronous OUT endpoint. Returns 1 when one setting has all three, 0 when
// none does, and -1 when the bytes are not a complete configuration descriptor.
int usb_descriptor_raw_stream(const uint8_t* d, size_t size) {
  if (!d || size < 9 || d[1] != 2) return -1;
  // The total length is little-endian: bytes 0x2C 0x01 give 300. The buffer may be longer than
  // that, but not shorter, and the walk stays within the total.
  const size_t total = size_t(d[2]) | size_t(d[3]) << 8;
  if (total < 9 || total > 16384 || size < total) return -1;
  bool streaming = false, raw = false, iso_out = false;
  for (size_t i = 0; i + 2 <= total;) {
    const size_t len = d[i];
    const uint8_t type = d[i + 1];
    // A length under 2 would stall the walk or misalign it, and one past the end would read
    // outside the descriptor. The walk ends there and the setting gathered so far still counts.
    if (len < 2 || i + len > total) break;
    // Descriptors belong to the interface descriptor before them, so the finished setting is
    // judged here and the flags restart. Otherwise raw support from one setting could be combined
    // with an endpoint from another.
    if (type == 4) {  // a new alternate setting ends the previous one
      if (streaming && raw && iso_out) return 1;
      streaming = len >= 9 && d[i + 5] == 1 && d[i + 6] == 2 && d[i + 7] == 0x20;
      raw = iso_out = false;
    } else if (streaming && type == 0x24 && len >= 16 && d[i + 2] == 1 && (d[i + 9] & 0x80)) {
      raw = true;
    } else if (streaming && type == 5 && len >= 7 && !(d[i + 2] & 0x80) && (d[i + 3] & 3) == 1) {
      iso_out = true;
    }
    i += len;
  }
  // The last setting has no interface descriptor after it, so it is judged here.
  return streaming && raw && iso_out ? 1 : 0;
}

// Returns -1 too when no descriptor can be fetched, which the listing shows as '?'.
int usb_dsd_raw_support(const std::string& path) {
  std::vector<uint8_t> bytes;
  if (!platform::ks_usb_config_descriptor(path, &bytes)) return -1;
  return usb_descriptor_raw_stream(bytes.data(), bytes.size());
}

// Reads the two digits after a "_c_" marker: "_c_02" gives 2. A marker without two digits is
// passed over and the search goes on; -1 means no channel.
int path_channel(const std::string& path) {
  for (size_t at = path.find("_c_"); at != std::string::npos; at = path.find("_c_", at + 1)) {
    if (at + 5 <= path.size() && std::isdigit(static_cast<unsigned char>(path[at + 3])) &&
        std::isdigit(static_cast<unsigned char>(path[at + 4])))
      return (path[at + 3] - '0') * 10 + (path[at + 4] - '0');
  }
  return -1;
}

// DoP carries 16 DSD bits in each PCM frame, so 176400 Hz holds 2822400 bits per second, which is
// 64 times 44100. It needs at least 24-bit samples, hence 16-bit pairs do not count.
std::string dop_rates_text(const KsFormatPair* pairs, int count) {
  static constexpr uint32_t kDop[4][2] = {{176400, 64}, {352800, 128}, {705600, 256}, {1411200, 512}};
  std::vector<uint32_t> out;
  for (const auto& d : kDop)
    if (has_pair(pairs, count, d[0], 24) || has_pair(pairs, count, d[0], 32)) out.push_back(d[1]);
  return join(out, 255);
}

// wdmks_enum_filters also uses the size of this list as the offset for numeric device choices, so
// the filter and the cap of 64 affect which device a number means.
std::vector<std::string> wasapi_render_names() {
  std::vector<platform::EndpointInfo> active;
  std::vector<std::string> names;
  if (platform::audio_enumerate_endpoints(platform::kEndpointActive, &active) != platform::kAudOk) return names;
  for (const platform::EndpointInfo& e : active)
    if (wasapi_is_listed(e) && names.size() < 64) names.push_back(e.friendly_name);
  return names;
}

std::optional<std::string> wasapi_name_for(const std::string& display_name) {
  if (display_name.empty()) return std::nullopt;
  for (const std::string& name : wasapi_render_names())
    if (related(name, display_name)) return name;
  return std::nullopt;
}

// Searches all active endpoints, without the wasapi_is_listed filter that wasapi_name_for goes
// through, and takes the first related name.
std::optional<platform::EndpointInfo> wasapi_device_for(const std::string& name) {
  std::vector<platform::EndpointInfo> active;
  if (platform::audio_enumerate_endpoints(platform::kEndpointActive, &active) != platform::kAudOk)
    return std::nullopt;
  for (const platform::EndpointInfo& e : active)
    if (related(e.friendly_name, name)) return e;
  return std::nullopt;
}

// Expands the PCM ranges of the first render pin that yields a format into rate and bit pairs. A
// range of 44100 to 96000 Hz and 16 to 24 bits gives four rates times two depths, 8 pairs. Returns
// the number written, 0 if the filter cannot be opened; the flags are optional and describe that
// same pin.
int ks_pin_formats(const std::string& path, KsFormatPair* pairs, int capacity, bool* has_rt, bool* has_cyclic) {
  if (has_rt) *has_rt = false;
  if (has_cyclic) *has_cyclic = false;
  platform::KsFilter* f = nullptr;
  if (platform::ks_filter_open(path, &f) != platform::kKsOk) return 0;
  uint32_t count = 0;
  int n = 0;
  if (platform::ks_pin_count(f, &count) != platform::kKsOk) count = 0;
  for (uint32_t pin = 0; pin < count && n == 0; ++pin) {
    if (!is_render_pin(f, pin)) continue;
    std::vector<platform::KsDataRange> ranges;
    if (platform::ks_pin_data_ranges(f, pin, &ranges) != platform::kKsOk) continue;
    for (const platform::KsDataRange& r : ranges) {
      if (!r.audio_pcm) continue;
      for (uint32_t rate : kKsRates) {
        if (rate < r.min_rate || rate > r.max_rate) continue;
        for (uint32_t bits : kKsBits) {
          // Ranges may overlap, so a pair already stored is skipped; pairs beyond capacity are
          // dropped.
          if (bits < r.min_bits || bits > r.max_bits || n >= capacity || has_pair(pairs, n, rate, bits)) continue;
          pairs[n++] = {rate, bits};
        }
      }
    }
    if (n > 0 && (has_rt || has_cyclic)) {
      bool looped = false, standard = false;
      if (platform::ks_pin_interfaces(f, pin, &looped, &standard) == platform::kKsOk) {
        if (has_rt) *has_rt = looped;
        if (has_cyclic) *has_cyclic = standard;
      }
    }
  }
  platform::ks_filter_close(f);
  return n;
}

bool ks_jack_name(const std::string& path, std::string* out) {
  platform::KsFilter* f = nullptr;
  if (platform::ks_filter_open(path, &f) != platform::kKsOk) return false;
  uint32_t count = 0;
  bool found = false;
  if (platform::ks_pin_count(f, &count) != platform::kKsOk) count = 0;
  for (uint32_t pin = 0; pin < count && !found; ++pin) {
    uint32_t low = 0;
    if (!is_render_pin(f, pin) || platform::ks_pin_category(f, pin, &low) != platform::kKsOk) continue;
    // The low half of the category holds the terminal type plus 0x19E0: 0x1CE1 gives 0x0301,
    // "Speakers". The mask drops the upper half.
    const uint32_t terminal = (low - 0x19E0) & 0xFFFF;
    for (const Jack& j : kJacks)
      if (j.terminal == terminal) {
        *out = j.name;
        found = true;
        break;
      }
  }
  platform::ks_filter_close(f);
  return found;
}

// Tests a format by creating a pin with it and closing it at once, without streaming. A false
// result can also mean that the filter did not open or the pin was busy, not just that the format
// is unsupported.
bool ks_try_format(const std::string& path, uint32_t pin_id, bool wave_rt, uint32_t rate, uint32_t bits,
                   bool packed) {
  platform::WaveFormat fmt;
  out_init_format(&fmt, rate, bits, packed);
  platform::KsFilter* f = nullptr;
  if (platform::ks_filter_open(path, &f) != platform::kKsOk) return false;
  platform::KsPin* pin = nullptr;
  const bool ok = platform::ks_create_pin(f, pin_id, wave_rt, fmt, &pin) == platform::kKsOk && pin;
  // The pin was created on this filter, so it is closed first.
  platform::ks_pin_close(pin);
  platform::ks_filter_close(f);
  return ok;
}

// With listed set, appends a record per device and returns true even if there are none;
// g_wdmks_dev is left alone. Otherwise stores the path of the device picked by want, or by index
// when want is empty, and returns whether one was found.
bool wdmks_enum_filters(int index, const char* want, std::vector<ListedDevice>* listed, std::string* name_out,
                        bool full) {
  const std::vector<std::string> names = wasapi_render_names();
  const int n = int(names.size());
  std::vector<platform::KsInterface> interfaces;
  platform::ks_enumerate_render_interfaces(&interfaces);
  std::vector<std::string> paths, taken;
  bool chosen = false;
  int chosen_channel = -1;
  std::string chosen_name;
  const std::string wanted = want ? want : "";
  int i = 0;
  for (const platform::KsInterface& itf : interfaces) {
    if (std::find(paths.begin(), paths.end(), itf.path) != paths.end()) continue;
    if (paths.size() < kMaxRemembered) paths.push_back(itf.path);
    const std::string friendly = cut(itf.friendly_name, 255);
    // Keeps filters whose name relates to an active endpoint. With no endpoint names at all the
    // test is skipped, so devices can still be found.
    if (n > 0 && std::none_of(names.begin(), names.end(), [&](const std::string& w) { return related(w, friendly); }))
      continue;
    const std::string display = display_name_of(itf.path, friendly, names);
    const bool dup = std::any_of(taken.begin(), taken.end(), [&](const std::string& t) { return lower(t) == lower(display); });
    if (dup) {
      const int c = path_channel(itf.path);
      // Filters with the same display name count as one device, and the lowest channel should
      // represent it. If channel 2 was chosen and channel 0 turns up later, the path moves to
      // channel 0. This is why the loop runs on after a pick.
      if (!listed && chosen && lower(display) == lower(chosen_name) && c >= 0 && (chosen_channel < 0 || chosen_channel > c)) {
        g_wdmks_dev.filter_path = itf.path;
        if (name_out) *name_out = display;
        chosen_channel = c;
      }
      continue;
    }
    if (taken.size() < kMaxRemembered) taken.push_back(display);
    if (listed) {
      listed->push_back(listed_record(itf.path, display, full));
    } else if (!chosen) {
      bool pick;
      if (!wanted.empty()) {
        // One or two characters starting with a digit are a position in a list that numbers the
        // WASAPI names first, from 1: with n = 3, "5" picks i = 1, the second filter. Longer text
        // must match the start of the display name, case included.
        if (wanted.size() <= 2 && std::isdigit(static_cast<unsigned char>(wanted[0])))
          pick = i == std::atoi(wanted.c_str()) - n - 1;
        else
          pick = display.compare(0, wanted.size(), wanted) == 0;
      } else {
        pick = i == (index < 0 ? 0 : index);
      }
      if (pick) {
        chosen = true;
        g_wdmks_dev.filter_path = itf.path;
        if (name_out) *name_out = display;
        chosen_name = display;
        chosen_channel = path_channel(itf.path);
      }
    }
    // Skipped and duplicate filters do not reach this, so i counts the devices as they are listed.
    ++i;
  }
  return listed ? true : chosen;
}

// Empty text, or text that starts with "default", takes the first device; the rest is matched as a
// number or name.
bool wdmks_select(const std::string& device_text, std::string* name_out) {
  const bool by_text = !device_text.empty() && device_text.compare(0, 7, "default") != 0;
  return by_text ? wdmks_enum_filters(-1, device_text.c_str(), nullptr, name_out, false)
                 : wdmks_enum_filters(0, nullptr, nullptr, name_out, false);
}

// Chooses the pin on the selected filter and records its kind in wave_rt. A WaveRT pin wins
// wherever it stands in the list, with the first WaveCyclic pin as the fallback. When neither
// exists, pin_id and wave_rt keep their previous values.
bool find_render_pin() {
  WdmksDevice& d = g_wdmks_dev;
  platform::KsFilter* f = nullptr;
  const uint32_t err = platform::ks_filter_open(d.filter_path, &f);
  if (err != platform::kKsOk) {
    ENGINE_LOG(s_verbosity, 1, "could not open KS filter \"%s\": %lu", d.display_name.c_str(), (unsigned long)err);
    d.resolved = false;
    return false;
  }
  uint32_t count = 0;
  const uint32_t cerr = platform::ks_pin_count(f, &count);
  if (cerr != platform::kKsOk) {
    ENGINE_LOG(s_verbosity, 1, "KSPROPERTY_PIN_CTYPES failed: %lu", (unsigned long)cerr);
    platform::ks_filter_close(f);
    return false;
  }
  int rt = -1, cyclic = -1;
  for (uint32_t pin = 0; pin < count; ++pin) {
    bool looped = false, standard = false;
    if (!is_render_pin(f, pin) || platform::ks_pin_interfaces(f, pin, &looped, &standard) != platform::kKsOk)
      continue;
    // A pin offering both interfaces is taken as WaveRT while none has been found yet.
    if (looped && rt < 0) rt = int(pin);
    else if (standard && cyclic < 0) cyclic = int(pin);
  }
  platform::ks_filter_close(f);
  if (rt >= 0) {
    d.pin_id = uint32_t(rt);
    d.wave_rt = true;
    ENGINE_LOG(s_verbosity, 2, "selected pin %lu (WaveRT) on \"%s\"", (unsigned long)rt, d.display_name.c_str());
    return true;
  }
  if (cyclic >= 0) {
    d.pin_id = uint32_t(cyclic);
    d.wave_rt = false;
    ENGINE_LOG(s_verbosity, 2,
               "no WaveRT-capable pin - using WaveCyclic pin %lu on \"%s\" (expected for most USB Audio Class drivers)",
               (unsigned long)cyclic, d.display_name.c_str());
    return true;
  }
  ENGINE_LOG(s_verbosity, 1, "no WaveRT- or WaveCyclic-capable render pin found on \"%s\"", d.display_name.c_str());
  return false;
}

// Tries to unmute the first 128 topology nodes without asking which ones have a mute control;
// nodes that refuse are passed over. Failures are not reported, so the caller goes on either way.
void clear_topology_mute() {
  platform::KsFilter* f = nullptr;
  if (platform::ks_filter_open(g_wdmks_dev.filter_path, &f) != platform::kKsOk) return;
  uint32_t nodes = 0;
  if (platform::ks_topology_node_count(f, &nodes) == platform::kKsOk) {
    for (uint32_t i = 0; i < std::min<uint32_t>(nodes, 128); ++i)
      if (platform::ks_node_set_mute(f, i, false) == platform::kKsOk)
        ENGINE_LOG(s_verbosity, 2, "cleared mute on topology node %lu of \"%s\"", (unsigned long)i,
                   g_wdmks_dev.display_name.c_str());
  }
  platform::ks_filter_close(f);
}

void wdmks_listing(bool full, std::vector<ListedDevice>* out) {
  out->clear();
  wdmks_enum_filters(-1, nullptr, out, nullptr, full);
}

// Takes no lock itself: wdmks_probe holds the probe lock around it, hence the call to the unlocked
// WASAPI probe. With defer set it returns true at once and leaves rates and bits untouched.
bool wdmks_resolve_for_probe(const char* device_text, uint32_t rates[20], uint32_t bits[4], bool defer) {
  if (defer) return true;
  WdmksDevice& d = g_wdmks_dev;
  const std::string text = device_text ? device_text : "";
  if (!wdmks_select(text, &d.display_name)) {
    ENGINE_LOG(s_verbosity, 2, "WDM-KS device %s not found", text.c_str());
    return false;
  }
  if (!find_render_pin()) {
    ENGINE_LOG(s_verbosity, 1, "could not find a render pin on WDM-KS device %s", d.display_name.c_str());
    return false;
  }
  clear_topology_mute();
  // Set before the WASAPI lookup, so a device without a live endpoint name stays resolved even
  // though the probe returns false.
  d.resolved = true;
  const std::optional<std::string> name = wasapi_name_for(d.display_name);
  if (!name) {
    ENGINE_LOG(s_verbosity, 1, "could not find a live WASAPI name matching WDM-KS device %s - no rates to report",
               d.display_name.c_str());
    return false;
  }
  d.endpoint = wasapi_device_for(*name);
  uint32_t wasapi_bits[4] = {};
  // The reported rates come from WASAPI; the pin's own pairs add bit depths and fill the probe
  // table.
  if (!wasapi_probe_unlocked(name->c_str(), rates, wasapi_bits, false)) return false;
  KsFormatPair pairs[kMaxPairs];
  const int count = ks_pin_formats(d.filter_path, pairs, kMaxPairs, nullptr, nullptr);
  int nb = 0;
  for (uint32_t b : kKsBits) {
    const bool in_wasapi = std::find(wasapi_bits, wasapi_bits + 4, b) != wasapi_bits + 4;
    const bool in_pairs = std::any_of(pairs, pairs + count, [b](const KsFormatPair& p) { return p.bits == b; });
    // A depth counts if either source has it. At most three are written, so the fourth slot ends
    // as 0.
    if (in_wasapi || in_pairs) bits[nb++] = b;
  }
  for (int k = nb; k < 4; ++k) bits[k] = 0;
  s_table = ProbeTable{};
  // Entry k of the table matches pair k. A 32-bit sample has no padding, so one trial sets both
  // flags; the other depths get a trial for each layout.
  for (int k = 0; k < count; ++k) {
    s_table.entry_rate[k] = pairs[k].rate;
    s_table.entry_bits[k] = pairs[k].bits;
    if (pairs[k].bits == 32) {
      s_table.packed_ok[k] = s_table.padded_ok[k] =
          ks_try_format(d.filter_path, d.pin_id, d.wave_rt, pairs[k].rate, 32, false);
    } else {
      s_table.padded_ok[k] = ks_try_format(d.filter_path, d.pin_id, d.wave_rt, pairs[k].rate, pairs[k].bits, false);
      s_table.packed_ok[k] = ks_try_format(d.filter_path, d.pin_id, d.wave_rt, pairs[k].rate, pairs[k].bits, true);
    }
  }
  s_table.count = count;
  return true;
}

// Holds the probe lock for the whole resolve, because it rewrites g_wdmks_dev and the probe table
// step by step.
bool wdmks_probe(const char* device_text, uint32_t rates[20], uint32_t bits[4], bool defer) {
  dac_probe_lock();
  const bool ok = wdmks_resolve_for_probe(device_text, rates, bits, defer);
  dac_probe_unlock();
  return ok;
}
