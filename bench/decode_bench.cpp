// FLAC decode throughput: a stereo track made in code (16-bit/44.1 kHz and 24-bit/192 kHz)
// is written to a temporary file, then decoded by our FLAC decoder (registry lookup, step
// loop, frames committed into the output ring and taken out again) and by the reference
// decoder `flac -d -f -o /dev/null <file>` in the same run. Prints both times and the ratio.
// Then plays each track on the engine's path (net thread, decode thread, WASAPI back end)
// through a virtual DAC running at speed N, and prints the wall time against the ideal
// length / N and the underruns.
//
//   decode_bench [--seconds S] [--repeat R] [--speed N] [--no-render]
//     S: track length (default 60), R: best of R runs each (default 3), N: DAC speed (10)
//   BENCH_LOG=1 in the environment shows the engine's log of the render runs.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>

#include "engine/decode/decode.h"
#include "engine/decode/decoders.h"
#include "engine/engine_log.h"
#include "engine/input/net_input.h"
#include "engine/output/output_ring.h"
#include "engine/output/probe_cache.h"
#include "engine/decode/tests/decoder_harness.h"
#include "engine/output/wasapi.h"
#include "platform/audio_devices.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/system.h"

namespace fs = std::filesystem;
using namespace fixtures;

namespace {

struct Options {
  double seconds = 60;
  int repeat = 3;
  uint32_t speed = 10;
  bool render = true;
};

double now_s() { return double(platform::monotonic_us()) / 1e6; }

// Our decode of the file: read it, run the FLAC decoder's steps, drain the ring after
// every step. Returns seconds, or a negative value when the decode went wrong.
double ours_once(const std::string& path, uint64_t expect_frames) {
  TestRing ring(8ull << 20);
  const double t0 = now_s();
  std::optional<std::string> text = platform::read_file(path);
  if (!text) return -1;
  memory_input_set(Bytes(text->begin(), text->end()));
  DecodeHooks hooks;
  hooks.read_some = memory_input_read;
  dec_set_hooks(hooks);
  decoders_register();
  const DecoderOps* ops = decoders_find('f');
  if (!ops) return -1;
  dec_select('f', nullptr);
  {
    std::lock_guard<std::mutex> lock(dec_lock());
    if (dec_state() == DECODE_SELECTED) dec_set_state(DECODE_RUNNING);
  }
  uint64_t frames = 0;
  int32_t result = DEC_AGAIN;
  while (dec_decoding()) {
    result = ops->step();
    {
      std::lock_guard<RingLock> lock(g_out_ring.lock);
      const uint64_t n = ring_unread(&g_out_ring);
      frames += n / kFrameBytes;
      ring_advance_read(&g_out_ring, n);
    }
    if (result == DEC_FINISHED || result == DEC_FAILED) break;
  }
  const double t = now_s() - t0;
  dec_stop();
  if (result != DEC_FINISHED || frames != expect_frames) {
    std::fprintf(stderr, "our decode: result %d, %llu of %llu frames\n", result, (unsigned long long)frames,
                 (unsigned long long)expect_frames);
    return -1;
  }
  return t;
}

double flac_once(const std::string& path) {
  platform::SpawnOptions so;
  so.program = "/usr/bin/flac";
  so.args = {"-d", "-f", "-o", "/dev/null", path};
  platform::Process p;
  const double t0 = now_s();
  if (platform::process_spawn(so, &p) != platform::kProcessOk) return -1;
  if (platform::process_wait(p, 300000) != platform::kProcessOk) {
    platform::process_terminate(p);
    platform::process_wait(p, 5000);
    platform::process_close(p);
    return -1;
  }
  const double t = now_s() - t0;
  const int code = p.exit_code;
  platform::process_close(p);
  return code == 0 ? t : -1;
}

// Decode while the back end plays, on the engine's own path: the net thread reads the file
// into Buffer1, the decode thread runs the FLAC decoder into the output ring, and the
// render thread pulls periods at the DAC's speed. This thread only starts the stream as
// the controller would, then waits. Returns the wall time from the release of the stream
// to the last frame taken by the device.
double decode_and_render(const fs::path& dir, const std::string& path, uint32_t rate, uint32_t bits,
                         uint32_t speed, uint32_t* underruns) {
  const std::string ini = (dir / "audio-devices.ini").string();
  const std::string text = "[device Bench DAC]\npresent=1\ninstanceId=USB\\VID_20B1&PID_0008\\1\nrates=" +
                           std::to_string(rate) + "\nformats=" + std::to_string(bits) + "/32\nspeed=" +
                           std::to_string(speed) + "\ndefaultPeriodMs=10\nminPeriodMs=1\n";
  if (!platform::write_file_replace(ini, text, platform::ReplaceMode::kReplaceOnly)) return -1;
  setenv("ORVEL_AUDIO_DEVICES", ini.c_str(), 1);
  setenv("ORVEL_LOCK_DIR", dir.c_str(), 1);
  platform::audio_devices_reset();
  probe_cache_set_path("");
  SinkHooks sh;
  sh.decoder_wake = dec_wake;
  sh.decoding = dec_decoding;
  sh.format_pending = dec_format_pending;
  sink_set_hooks(sh);
  sink_set_buffer3_bytes(0);
  OutputOptions oo;
  oo.device = "Bench DAC";
  oo.buffer2_bytes = 16ull << 20;
  oo.latency_ms = 10;
  engine_log_set_quiet(getenv("BENCH_LOG") == nullptr);

  const std::string url = "file://" + path;
  net_open_file(url.c_str(), 0, 0, kNetPrebufferBytes, true);
  char headers[kNetHeaderBytes];
  bool held = false;
  for (int waited = 0; waited < 15000 && !(held = net_copy_headers(headers, sizeof headers)); waited += 2)
    platform::sleep_ms(2);
  double t = -1;
  if (held) {
    TrackFormat format;
    format.url = url.c_str();
    // Selected before the back end starts, as in the engine: its first open waits for the
    // track's format instead of guessing it.
    dec_select('f', &format);
    if (!wasapi_start(getenv("BENCH_LOG") ? 2 : 1, oo)) {
      net_close();
      return -1;
    }
    const double t0 = now_s();
    net_release_held();
    {
      std::lock_guard<std::mutex> lock(dec_lock());
      dec_set_state(DECODE_RUNNING);
    }
    dec_wake();
    // As the controller does once decoding runs: the output waits for the track's format.
    {
      std::lock_guard<RingLock> lk(g_out_ring.lock);
      g_sink.state = 1;
      g_sink.prefill_tenths = 1;
    }
    sink_wake_render();
    const double limit = t0 + 600;
    int32_t state = DECODE_RUNNING;
    for (;;) {
      state = dec_state();
      bool drained = false;
      {
        std::lock_guard<RingLock> lk(g_out_ring.lock);
        drained = ring_unread(&g_out_ring) == 0;
      }
      if ((state == DECODE_FINISHED || state == DECODE_FAILED) && drained) break;
      if (now_s() > limit) break;
      platform::sleep_ms(1);
    }
    if (state == DECODE_FINISHED) t = now_s() - t0;
  }
  {
    std::lock_guard<RingLock> lk(g_out_ring.lock);
    *underruns = g_sink.underruns;
  }
  net_close();
  net_empty_buffer();
  dec_stop();
  wasapi_stop();
  sink_free();
  sink_set_hooks(SinkHooks{});
  platform::audio_devices_reset();
  return t;
}

// The engine's input and decode thread, once for the render runs.
bool start_engine_path() {
  NetHooks nh;
  nh.decoder_wake = dec_wake;
  nh.decoder_wait = dec_wait;
  nh.decoding = dec_decoding;
  net_set_hooks(nh);
  if (!net_init(1, 64ull << 20, false)) return false;
  DecodeHooks dh;
  dh.read_some = input_read_some;
  dec_set_hooks(dh);
  return dec_init(1) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) o.seconds = std::atof(argv[++i]);
    else if (std::strcmp(argv[i], "--repeat") == 0 && i + 1 < argc) o.repeat = std::atoi(argv[++i]);
    else if (std::strcmp(argv[i], "--speed") == 0 && i + 1 < argc) o.speed = uint32_t(std::atoi(argv[++i]));
    else if (std::strcmp(argv[i], "--no-render") == 0) o.render = false;
  }
  if (o.seconds <= 0) o.seconds = 1;
  if (o.repeat < 1) o.repeat = 1;
  if (o.speed < 1) o.speed = 1;
  engine_log_set_quiet(true);
  const fs::path dir = fs::temp_directory_path() / ("orvel-decode-bench-" + std::to_string(platform::current_process_id()));
  fs::remove_all(dir);
  fs::create_directories(dir);

  struct Case {
    uint32_t rate, bits;
    std::string path;  // empty: the fixture could not be made or decoded
  };
  Case cases[] = {{44100, 16, ""}, {192000, 24, ""}};
  int failures = 0;
  std::printf("FLAC decode, stereo, %.0f s tracks, best of %d\n", o.seconds, o.repeat);
  for (Case& c : cases) {
    FlacLayout layout;
    layout.rate = c.rate;
    layout.bits = c.bits;
    layout.frames = uint32_t(o.seconds * c.rate);
    const Bytes flac = make_flac(layout);
    const std::string path = (dir / (std::to_string(c.bits) + "-" + std::to_string(c.rate) + ".flac")).string();
    if (flac.empty() ||
        !platform::write_file_replace(path, std::string_view(reinterpret_cast<const char*>(flac.data()), flac.size()),
                                      platform::ReplaceMode::kReplaceOnly)) {
      std::printf("  %u-bit/%u Hz: fixture could not be made\n", c.bits, c.rate);
      ++failures;
      continue;
    }
    double ours = 1e30, ref = 1e30;
    for (int r = 0; r < o.repeat; ++r) {
      const double a = ours_once(path, layout.frames);
      const double b = flac_once(path);
      if (a < 0 || b < 0) {
        ours = ref = -1;
        break;
      }
      ours = std::min(ours, a);
      ref = std::min(ref, b);
    }
    if (ours < 0) {
      std::printf("  %2u-bit/%6u Hz: FAILED (see above)\n", c.bits, c.rate);
      ++failures;
      continue;
    }
    c.path = path;
    std::printf("  %2u-bit/%6u Hz (%.1f MB): ours %.3f s (%.0f x real time), flac -d %.3f s (%.0f x), "
                "ratio ours/flac %.2f\n",
                c.bits, c.rate, double(flac.size()) / 1e6, ours, o.seconds / ours, ref, o.seconds / ref, ours / ref);
  }
  // After the decoder-only runs: from here the engine's decode thread runs the steps.
  if (o.render && !start_engine_path()) {
    std::printf("  decode+render: the engine's input or decode thread could not start\n");
    ++failures;
    o.render = false;
  }
  for (const Case& c : cases) {
    if (!o.render || c.path.empty()) continue;
    uint32_t underruns = 0;
    const double t = decode_and_render(dir, c.path, c.rate, c.bits, o.speed, &underruns);
    if (t < 0) {
      std::printf("  %2u-bit/%6u Hz decode+render at speed %u: FAILED\n", c.bits, c.rate, o.speed);
      ++failures;
    } else {
      const double ideal = o.seconds / o.speed;
      std::printf("  %2u-bit/%6u Hz decode+render at speed %u (engine input, decode thread, render thread): "
                  "%.3f s (ideal %.3f s, ratio %.3f), %u underrun(s)\n",
                  c.bits, c.rate, o.speed, t, ideal, t / ideal, underruns);
    }
  }
  if (o.render) {
    dec_shutdown();
    net_shutdown();
  }
  fs::remove_all(dir);
  return failures ? 1 : 0;
}
