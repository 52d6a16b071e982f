// AAC through FAAD2. The library is opened once per process; its entry points are resolved
// by name. FAAD2 gives no output for the first access unit: that frame is handed on as
// silence, so the timeline (encoder delay, seek pre-roll) stays the stream's own. SBR,
// signalled or implicit, plays at its own rate: FAAD2 reports it in the decoded frames
// (the configuration's rate is only the core's), and the caller follows it.
#include "engine/decode/aac.h"

#include <neaacdec.h>

#include <algorithm>
#include <mutex>
#include <new>
#include <vector>

#include "platform/dynlib.h"

namespace {

struct Faad {
  bool available = false;
  NeAACDecHandle (*open)() = nullptr;
  NeAACDecConfigurationPtr (*get_config)(NeAACDecHandle) = nullptr;
  unsigned char (*set_config)(NeAACDecHandle, NeAACDecConfigurationPtr) = nullptr;
  char (*init2)(NeAACDecHandle, unsigned char*, unsigned long, unsigned long*, unsigned char*) = nullptr;
  void* (*decode)(NeAACDecHandle, NeAACDecFrameInfo*, unsigned char*, unsigned long) = nullptr;
  void (*close)(NeAACDecHandle) = nullptr;
};

std::mutex faad_mutex;  // guards the two values below
Faad faad;
bool faad_loaded = false;
const char* faad_library = "libfaad.so.2";

template <typename F>
bool resolve(void* lib, const char* name, F* out) {
  *out = reinterpret_cast<F>(platform::dynlib_symbol(lib, name));
  return *out != nullptr;
}

const Faad& faad_load() {
  std::lock_guard<std::mutex> lock(faad_mutex);
  if (faad_loaded) return faad;
  faad_loaded = true;
  faad = Faad{};
  void* lib = platform::dynlib_open(faad_library);
  faad.available = lib && resolve(lib, "NeAACDecOpen", &faad.open) &&
                   resolve(lib, "NeAACDecGetCurrentConfiguration", &faad.get_config) &&
                   resolve(lib, "NeAACDecSetConfiguration", &faad.set_config) &&
                   resolve(lib, "NeAACDecInit2", &faad.init2) &&
                   resolve(lib, "NeAACDecDecode", &faad.decode) &&
                   resolve(lib, "NeAACDecClose", &faad.close);
  return faad;
}

int32_t to_int32(float x) {
  const double v = double{x} * 2147483648.0;
  if (v >= 2147483647.0) return 2147483647;
  if (v <= -2147483648.0) return INT32_MIN;
  return static_cast<int32_t>(v);
}

}  // namespace

struct AacDecoder {
  const Faad* lib;
  NeAACDecHandle handle;
  uint32_t output_rate;
  bool produced = false;   // some unit gave output
  uint64_t silent_units = 0;  // 1 when the library gave nothing for the leading units
  std::vector<int32_t> frames;
};

void aac_set_library_for_tests(const char* name) {
  std::lock_guard<std::mutex> lock(faad_mutex);
  faad_library = name;
  faad_loaded = false;
}

AacDecoder* aac_new(const uint8_t* config, uint64_t len, uint32_t rate, uint32_t channels,
                    const char** reason) {
  const Faad& lib = faad_load();
  if (!lib.available) {
    *reason = "the AAC decoder library FAAD2 is not installed (install the libfaad2 package)";
    return nullptr;
  }
  NeAACDecHandle h = lib.open();
  if (!h) {
    *reason = "the AAC decoder could not be started";
    return nullptr;
  }
  NeAACDecConfigurationPtr c = lib.get_config(h);
  c->outputFormat = FAAD_FMT_FLOAT;
  c->downMatrix = 0;
  c->dontUpSampleImplicitSBR = 0;
  c->defSampleRate = rate;
  lib.set_config(h, c);
  unsigned long out_rate = 0;
  unsigned char out_channels = 0;
  std::vector<unsigned char> asc(config, config + len);
  if (len == 0 || lib.init2(h, asc.data(), static_cast<unsigned long>(len), &out_rate, &out_channels) < 0) {
    lib.close(h);
    *reason = "the AAC decoder does not accept this stream";
    return nullptr;
  }
  (void)channels;
  AacDecoder* d = new (std::nothrow) AacDecoder{&lib, h, out_rate ? uint32_t(out_rate) : rate};
  if (!d) lib.close(h);
  return d;
}

int64_t aac_decode(AacDecoder* d, const uint8_t* unit, uint64_t len, const int32_t** frames) {
  d->frames.clear();
  *frames = d->frames.data();
  if (len == 0) return 0;
  NeAACDecFrameInfo info{};
  const auto* out = static_cast<const float*>(
      d->lib->decode(d->handle, &info, const_cast<uint8_t*>(unit), static_cast<unsigned long>(len)));
  if (info.error != 0 || !out) return 0;  // a rejected unit: nothing from it
  const uint32_t channels = std::max<uint32_t>(info.channels, 1);
  const uint64_t count = info.samples / channels;
  if (count == 0) {
    if (!d->produced) d->silent_units = 1;  // FAAD2 withholds one unit, however many gave nothing
    return 0;
  }
  if (info.samplerate) d->output_rate = static_cast<uint32_t>(info.samplerate);
  try {
    d->frames.reserve(2 * count * (1 + d->silent_units));
    if (!d->produced) d->frames.assign(2 * count * d->silent_units, 0);  // the unit FAAD2 kept back
    d->produced = true;
    d->silent_units = 0;
    for (uint64_t i = 0; i < count; ++i) {
      const float* f = out + i * channels;
      const int32_t left = to_int32(f[0]);
      d->frames.push_back(left);
      d->frames.push_back(channels >= 2 ? to_int32(f[1]) : left);
    }
  } catch (const std::bad_alloc&) {
    return -1;
  }
  *frames = d->frames.data();
  return static_cast<int64_t>(d->frames.size() / 2);
}

int64_t aac_drain(AacDecoder* d, const int32_t** frames) {
  d->frames.clear();
  *frames = d->frames.data();
  return 0;  // FAAD2 holds no frames back at the end
}

uint32_t aac_output_rate(const AacDecoder* d) { return d->output_rate; }

void aac_free(AacDecoder* d) {
  if (!d) return;
  d->lib->close(d->handle);
  delete d;
}

bool adts_sync(const uint8_t* h) {
  if (h[0] != 0xFF || (h[1] & 0xF6) != 0xF0) return false;
  const AdtsHeader a = adts_header(h);
  return a.frame_length > a.header_length && a.freq_index <= 12;
}

AdtsHeader adts_header(const uint8_t* h) {
  AdtsHeader a;
  a.profile = h[2] >> 6;
  a.freq_index = (h[2] >> 2) & 0x0F;
  a.channel_config = ((h[2] & 1) << 2) | (h[3] >> 6);
  a.frame_length = ((h[3] & 3u) << 11) | (uint32_t{h[4]} << 3) | (h[5] >> 5);
  a.header_length = (h[1] & 1) ? 7 : 9;
  return a;
}

void adts_config(const AdtsHeader& a, uint8_t out[2]) {
  out[0] = static_cast<uint8_t>(((a.profile + 1) << 3) | (a.freq_index >> 1));
  out[1] = static_cast<uint8_t>(((a.freq_index & 1) << 7) | (a.channel_config << 3));
}
