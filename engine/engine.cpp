// Engine start and shutdown, and the engine-wide values the modules read.
#include "engine/engine.h"

#include <algorithm>
#include <array>
#include <atomic>

#include "common/cpu_layout.h"
#include "common/text.h"
#include "engine/controller.h"
#include "engine/decode/decode.h"
#include "engine/output/devices.h"
#include "engine/engine_log.h"
#include "engine/decode/eq.h"
#include "engine/input/net_input.h"
#include "engine/output/out.h"
#include "engine/output/output_ring.h"
#include "engine/output/probe_cache.h"
#include "engine/output/wasapi.h"
#include "engine/output/wdmks.h"

namespace {

// Brings the engine up in order of dependency and takes it down in two halves. engine_local_init
// derives the shared values from the configuration, installs the hooks that connect the modules,
// then starts the stream input, the output, the decoder and, last, the controller.
// engine_local_shutdown stops the controller and the output; engine_local_release_memory, which
// does nothing while the engine runs, then ends the decode and net threads. The flags saved by the
// first half decide whether the second may free the output buffers.
constexpr uint64_t kMiB = 1048576;
constexpr uint32_t kShutdownWaitMs = 15000;

// Written by engine_local_init before any engine thread runs; read-only afterwards.
int verbosity = 1;
uint32_t rate_list[kRateListSize] = {};
uint64_t buffer3_bytes = 0;
uint32_t adaptive_limit_sec = 15;
bool pin_render_thread = false;

// Main thread only (running is also read by other threads): what the start and the two
// shutdown halves need to know of each other.
std::atomic<bool> running{false};
bool memory_held = false;  // the buffers of a start have not been freed yet
// Results of the stop calls in engine_local_shutdown, kept because Buffer2 and Buffer3 may be
// freed only once these threads are gone.
bool controller_ended = true;
bool render_ended = true;
bool wdmks_active = false;  // the back end of this start

// Must stay in descending order: engine_build_rate_list compares each entry only with the last one
// it stored.
constexpr uint32_t kStandardRates[] = {1536000, 1411200, 768000, 705600, 384000, 352800, 192000,
                                       176400,  96000,   88200,  48000,  44100,  32000,  24000,
                                       22050,   16000,   12000,  11025,  8000};

// The CRC-8 table of FLAC frame headers: each byte shifted left eight times, XORing 0x07
// after a shift whenever the top bit was set before it.
constexpr std::array<uint8_t, 256> make_crc8_table() {
  std::array<uint8_t, 256> t{};
  for (int v = 0; v < 256; ++v) {
    uint32_t c = static_cast<uint32_t>(v);
    // Bits shifted above bit 7 stay in c but never come back to the tested bit, so one mask at the
    // end is enough. For v = 1, seven shifts give 0x80 and the eighth gives 0x100 ^ 0x07, stored
    // as 0x07.
    for (int i = 0; i < 8; ++i) c = (c & 0x80) ? ((c << 1) ^ 0x07) : (c << 1);
    t[static_cast<size_t>(v)] = static_cast<uint8_t>(c & 0xFF);
  }
  return t;
}
constexpr std::array<uint8_t, 256> crc8_table = make_crc8_table();

// Given to the output as its placement hook when cores are pinned. If the placement fails it
// returns false and leaves words unchanged; otherwise words receives the core list as text.
bool place_render_thread(std::string* words, std::string* reason) {
  const CpuInfo& info = cpu_info();
  if (!place_thread_on_core(info, info.render, reason)) return false;
  char text[160];
  format_core_list(info, info.render, text, sizeof text);
  *words = text;
  return true;
}

bool output_start(bool wdmks, int verbosity, const OutputOptions& options) {
  return wdmks ? wdmks_start(verbosity, options) : wasapi_start(verbosity, options);
}

// True when the render thread ended (or none ran).
bool output_stop(bool wdmks) { return wdmks ? wdmks_stop() : wasapi_stop(); }

}  // namespace

void engine_build_rate_list(uint32_t max_sample_rate, uint32_t out[kRateListSize]) {
  std::fill(out, out + kRateListSize, 0u);
  if (max_sample_rate == 0) return;
  int n = 0;
  out[n++] = max_sample_rate;
  for (uint32_t rate : kStandardRates) {
    if (n >= kRateListSize - 1) break;  // stays zero-terminated
    // A cap of 96000 skips the higher rates and 96000 itself, then goes on with 88200. A cap above
    // 1536000 takes one of the 19 usable places and 18 standard rates fill the rest, so 8000 is
    // left out.
    if (rate < out[n - 1]) out[n++] = rate;
  }
}

BackendChoice engine_choose_backend(const std::string& device, uint32_t wasapi_count) {
  BackendChoice c;
  // The cut comes before the prefix test, so at most 249 characters remain after "wdmks:".
  std::string name = device.empty() ? std::string("default") : device.substr(0, 255);
  if (name.rfind("wdmks:", 0) == 0) {
    c.wdmks = true;
    c.name = name.substr(6);
    return c;
  }
  size_t pos = 0;
  uint64_t index = 0;
  // A device number of the listing: the WDM-KS devices are numbered after the WASAPI ones.
  if (read_digits(name, &pos, &index)) c.wdmks = index > wasapi_count;
  // The number stays as written and is not renumbered for the back end. With three WASAPI devices,
  // "4" selects WDM-KS and "3" stays with WASAPI.
  c.name = name;
  return c;
}

const uint8_t* engine_crc8_table() { return crc8_table.data(); }
int engine_verbosity() { return verbosity; }
const uint32_t* engine_rate_list() { return rate_list; }
uint64_t engine_buffer3_bytes() { return buffer3_bytes; }
uint32_t engine_adaptive_limit_sec() { return adaptive_limit_sec; }
bool engine_pins_render_thread() { return pin_render_thread; }
bool engine_is_running() { return running.load(); }

int engine_local_init(const EngineConfig& config, EngineEventCallback callback, void* context) {
  if (running) return -1;
  // kMiB is 64 bits wide, so large sizes do not wrap: 4096 MB gives 4294967296 bytes.
  const uint64_t buffer1_bytes = config.buffer1Mb ? config.buffer1Mb * kMiB : 536870912ull;
  const uint64_t buffer2_bytes = config.buffer2Mb ? config.buffer2Mb * kMiB : 1073741824ull;
  verbosity = engine_verbosity_of(config.logLevel);
  engine_log_set_quiet(config.logLevel < 0);
  controller_reset_state(callback, context);

  const int wasapi_count = wasapi_count_devices();
  // A negative count is passed as 0; cast to unsigned it would be larger than any real device
  // number, and no number could select WDM-KS.
  const BackendChoice backend =
      engine_choose_backend(config.device, static_cast<uint32_t>(wasapi_count > 0 ? wasapi_count : 0));
  engine_build_rate_list(config.maxSampleRate, rate_list);
  const bool resampling = config.maxSampleRate != 0 || config.resampleWhenNeeded;
  buffer3_bytes = uint64_t{config.buffer3Mb} * kMiB;
  pin_render_thread = config.pinCores;

  NetHooks net_hooks;
  net_hooks.controller_wake = controller_wake;
  net_hooks.decoder_wake = dec_wake;
  net_hooks.decoder_wait = dec_wait;
  net_hooks.decoding = dec_decoding;
  // Installed before net_init, so the stream input has its links to the controller and decoder
  // from the start.
  net_set_hooks(net_hooks);
  if (!net_init(verbosity, buffer1_bytes, config.tlsVerify)) return -2;
  probe_cache_set_path(config.probeCachePath.c_str());

  SinkHooks sink_hooks;
  sink_hooks.controller_wake = controller_wake;
  sink_hooks.decoder_wake = dec_wake;
  sink_hooks.decoding = dec_decoding;
  sink_hooks.format_pending = dec_format_pending;
  sink_set_hooks(sink_hooks);
  sink_set_buffer3_bytes(buffer3_bytes);
  out_set_render_placement(pin_render_thread ? place_render_thread : nullptr);

  OutputOptions options;
  options.device = backend.name;
  options.buffer2_bytes = buffer2_bytes;
  options.latency_ms = config.latencyMs;
  options.max_valid_bits = config.maxBitDepth;
  options.native_bits = config.nativeBitDepth;
  // Without a cap the first entry is 0, and the output gets a null pointer instead of an empty
  // list.
  options.rates = rate_list[0] ? rate_list : nullptr;
  options.idle_close_ms = config.idleCloseSec * 1000;
  // Remembered so that engine_local_shutdown stops the same back end that is started here.
  wdmks_active = backend.wdmks;
  if (!output_start(backend.wdmks, verbosity, options)) {
    // Neither the decoder nor the controller has been started yet, so only the stream input is
    // shut down.
    net_shutdown();
    return -2;
  }
  sink_set_dop_allowed(config.dsdAsDoP);
  // An unset wait becomes 15 s and a long one is cut: 1000 gives 300.
  adaptive_limit_sec =
      config.bufferMaxWaitSec ? std::min<uint32_t>(config.bufferMaxWaitSec, 300) : 15;
  {
    // The output back end has already been started, so shared sink state is changed under the ring
    // lock.
    std::lock_guard<RingLock> lock(g_out_ring.lock);
    g_sink.reprefill_tenths = 50;
  }

  eq_configure(config, verbosity);
  DecodeHooks decode_hooks;
  decode_hooks.controller_wake = controller_wake;
  decode_hooks.eq_start_track = eq_start_track;
  decode_hooks.eq_process = eq_process;
  decode_hooks.eq_request_reset = eq_request_reset;
  decode_hooks.read_some = input_read_some;
  dec_set_hooks(decode_hooks);
  const bool decoder_ok = dec_init(verbosity) == 0;
  if (decoder_ok && resampling) dec_enable_resampling();
  {
    std::lock_guard<std::mutex> lock(g_ctl_lock);
    apply_volume();
  }
  // The controller comes last, when the parts it works with are up, and is not started at all if
  // the decoder failed.
  if (!decoder_ok || controller_start() != 0) {
    if (decoder_ok)
      ENGINE_LOG(verbosity, 0, "unable to start controller thread");
    // Nothing may keep running after a failed start.
    output_stop(backend.wdmks);
    if (decoder_ok) dec_shutdown();
    net_shutdown();
    sink_free();
    return -1;
  }
  // Set only after every step has succeeded, so a failed start leaves nothing for
  // engine_local_shutdown to do.
  running = true;
  memory_held = true;
  controller_ended = render_ended = true;
  ENGINE_LOG(verbosity, 2, "engine started: device '%s' (%s)", backend.name.c_str(),
             backend.wdmks ? "WDM-KS" : "WASAPI exclusive");
  return 0;
}

void engine_local_shutdown() {
  if (!running) return;
  // Taken before the controller is stopped, so the DAC time logged below includes the wait for
  // that thread.
  const uint64_t t0 = engine_tick_ms();
  ENGINE_LOG(verbosity, 2, "shutdown: started");
  controller_ended = controller_stop(kShutdownWaitMs);
  if (!controller_ended)
    ENGINE_LOG(verbosity, 1, "shutdown: the controller thread did not end within 15 s");
  render_ended = output_stop(wdmks_active);
  ENGINE_LOG(verbosity, 2, "shutdown: DAC closed in %u ms",
             static_cast<unsigned>(engine_tick_ms() - t0));
  {
    // The lock is needed even after the stop, because a controller thread that missed the deadline
    // may still be running.
    std::lock_guard<std::mutex> lock(g_ctl_lock);
    close_pipeline();
  }
  running = false;
}

void engine_local_release_memory() {
  // Clearing memory_held makes a second call do nothing, and a call before engine_local_shutdown
  // is refused because running is still true.
  if (!memory_held || running) return;
  memory_held = false;
  uint64_t t0 = engine_tick_ms();
  // The decoder goes before the net input, since it reads its data through input_read_some.
  const bool decoder_ended = dec_shutdown();
  if (decoder_ended)
    ENGINE_LOG(verbosity, 2, "shutdown: decoder ended in %u ms",
               static_cast<unsigned>(engine_tick_ms() - t0));
  else
    ENGINE_LOG(verbosity, 1, "shutdown: the decode thread did not end within 15 s");
  if (net_shutdown())
    ENGINE_LOG(verbosity, 2, "shutdown: stream reader ended, Buffer1 freed in %u ms",
               static_cast<unsigned>(engine_tick_ms() - t0));
  else
    ENGINE_LOG(verbosity, 1,
               "shutdown: the stream thread did not end within 15 s - Buffer1 left for Windows "
               "to free");
  // Buffer2 and Buffer3 are shared by several threads. One that did not end could still touch
  // them, so leaving them allocated avoids a use after free.
  if (decoder_ended && render_ended && controller_ended) {
    sink_free();
    ENGINE_LOG(verbosity, 2, "shutdown: Buffer2 + Buffer3 freed in %u ms",
               static_cast<unsigned>(engine_tick_ms() - t0));
  } else {
    ENGINE_LOG(verbosity, 1,
               "shutdown: a thread still uses Buffer2 - Buffer2 + Buffer3 left for Windows to "
               "free");
  }
  ENGINE_LOG(verbosity, 2, "shutdown: done in %u ms, the engine exits",
             static_cast<unsigned>(engine_tick_ms() - t0));
}
