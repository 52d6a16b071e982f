// The WASAPI back end under load: a 192 kHz / 32-bit stereo stream plays through a DAC
// running at speed N while a feeder thread keeps the output ring topped up as the decode
// thread would. Prints the render thread's CPU time per second of audio (from the
// kernel's per-thread run time, the thread found through the render-placement hook) and
// the back end's session report (periods, late periods, longest gap, longest output-lock
// wait, underruns), once on an idle machine and once while busy threads load the other
// cores, each through a virtual DAC and through ALSA (the ALSA test DAC as the only
// sound card), with the ratio of the two.
//
//   output_bench [--seconds S] [--speed N] [--load K]
//     S: seconds of audio per run (default 60), N: DAC speed (default 10),
//     K: busy threads in the loaded run (default: all cores but two)
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/testing/alsa_test_dac.h"
#include "engine/engine_log.h"
#include "engine/output/out.h"
#include "engine/output/output_ring.h"
#include "engine/output/probe_cache.h"
#include "engine/output/wasapi.h"
#include "platform/audio_devices.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/stdio.h"
#include "platform/system.h"

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kRate = 192000;

std::atomic<int> g_render_tid{0};
std::atomic<bool> g_feeding{false};

// Runs on the render thread at its start: remembers which kernel thread it is.
bool note_render_thread(std::string* words, std::string* reason) {
  // "<pid>/task/<tid>"; the render thread's stack is too small for a file read here
  std::error_code ec;
  const std::string self = fs::read_symlink("/proc/thread-self", ec).string();
  const size_t slash = self.rfind('/');
  if (!ec && slash != std::string::npos) g_render_tid = std::atoi(self.c_str() + slash + 1);
  *words = "(not moved: measured by the benchmark)";
  return true;
}

// Nanoseconds the thread has run so far; -1 when the kernel does not say. The scheduler's
// run time when it keeps one, else user + system time in clock ticks (USER_HZ, 100 on Linux:
// 10 ms steps).
int64_t thread_run_ns(int tid) {
  if (tid <= 0) return -1;
  const std::string task = "/proc/self/task/" + std::to_string(tid);
  const std::optional<std::string> sched = platform::read_file(task + "/schedstat");
  if (sched && std::atoll(sched->c_str()) > 0) return std::atoll(sched->c_str());
  const std::optional<std::string> stat = platform::read_file(task + "/stat");
  if (!stat) return -1;
  const size_t paren = stat->rfind(')');
  if (paren == std::string::npos) return -1;
  // fields after the name: state (3) ... utime (14), stime (15)
  const char* p = stat->c_str() + paren + 1;
  long long field[16] = {};
  for (int f = 3; f <= 15 && *p; ++f) {
    while (*p == ' ') ++p;
    field[f] = std::atoll(p);
    while (*p && *p != ' ') ++p;
  }
  return (field[14] + field[15]) * 10000000ll;
}

double now_s() { return double(platform::monotonic_us()) / 1e6; }

struct RunResult {
  bool ok = false;
  double wall = 0;
  int64_t render_ns = -1;
  uint64_t played = 0;
};

// Keeps about two seconds of audio ahead of the play position until total frames were written.
void feed(uint64_t total) {
  uint64_t written = 0;
  const uint64_t ahead = 2ull * kRate * kFrameBytes;
  while (written < total) {
    {
      std::lock_guard<RingLock> lk(g_out_ring.lock);
      uint64_t want = ahead > ring_unread(&g_out_ring) ? ahead - ring_unread(&g_out_ring) : 0;
      while (want > 0 && written < total) {
        const uint64_t run = std::min({ring_writable_run(&g_out_ring), want, (total - written) * kFrameBytes});
        if (run == 0) break;
        int32_t* out = reinterpret_cast<int32_t*>(g_out_ring.write);
        for (uint64_t i = 0; i < run / kFrameBytes; ++i) {
          const uint32_t s = uint32_t(written + i + 1) * 2654435761u;
          out[2 * i] = int32_t(s | 1);
          out[2 * i + 1] = int32_t(~s | 1);
        }
        ring_commit_write(&g_out_ring, run);
        written += run / kFrameBytes;
        want -= run;
      }
    }
    platform::sleep_ms(1);
  }
  g_feeding = false;
}

RunResult play(double seconds) {
  RunResult r;
  OutputOptions oo;
  oo.device = "Bench DAC";
  oo.buffer2_bytes = 8ull << 20;
  oo.latency_ms = 10;
  g_render_tid = 0;
  if (!wasapi_start(0, oo)) return r;
  const uint64_t total = uint64_t(seconds * kRate);
  {
    std::lock_guard<RingLock> lk(g_out_ring.lock);
    g_sink.boundary = g_out_ring.write;
    g_sink.pend_rate = kRate;
    g_sink.pend_bits = 32;
    g_sink.pend_dop = 0;
  }
  g_feeding = true;
  std::thread feeder(feed, total);
  // wait until the first second is buffered, then play
  for (int i = 0; i < 5000; ++i) {
    {
      std::lock_guard<RingLock> lk(g_out_ring.lock);
      if (ring_unread(&g_out_ring) >= uint64_t(kRate) * kFrameBytes && g_render_tid > 0) break;
    }
    platform::sleep_ms(1);
  }
  const int64_t run0 = thread_run_ns(g_render_tid);
  const double t0 = now_s();
  {
    std::lock_guard<RingLock> lk(g_out_ring.lock);
    g_sink.state = 2;
  }
  sink_wake_render();
  const double limit = t0 + 60 + 2 * seconds;
  for (;;) {
    platform::sleep_ms(1);
    std::lock_guard<RingLock> lk(g_out_ring.lock);
    if (!g_feeding && ring_unread(&g_out_ring) == 0) break;
    if (now_s() > limit) break;
  }
  r.wall = now_s() - t0;
  const int64_t run1 = thread_run_ns(g_render_tid);
  if (run0 >= 0 && run1 >= 0) r.render_ns = run1 - run0;
  feeder.join();
  {
    std::lock_guard<RingLock> lk(g_out_ring.lock);
    r.played = g_sink.frames_played;
  }
  r.ok = wasapi_stop();
  sink_free();
  return r;
}

// The session report lines written to the log file since offset.
std::string report_lines(const std::string& log_path, size_t* offset) {
  const std::string text = platform::read_file(log_path).value_or("");
  std::string out;
  size_t at = std::min(*offset, text.size());
  *offset = text.size();
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    const size_t p = line.find("session report");
    if (p != std::string::npos) out += "      " + line.substr(line.find("WASAPI")) + "\n";
    else if (line.find("underrun") != std::string::npos) out += "      " + line + "\n";
    at = end + 1;
  }
  return out.empty() ? "      (no session report line)\n" : out;
}

// The device source for the next runs: the virtual DAC, or ALSA with the test DAC.
void use_source(bool alsa, const fs::path& dir, const std::string& ini, const fixtures::AlsaTestDac& dac) {
  if (alsa) {
    unsetenv("ORVEL_AUDIO_DEVICES");
    setenv("ProgramData", dir.c_str(), 1);  // no virtual device file there
    dac.set_env();
  } else {
    setenv("ORVEL_AUDIO_DEVICES", ini.c_str(), 1);
  }
  platform::audio_devices_reset();
}

void print(const char* label, double seconds, uint32_t speed, const RunResult& r) {
  if (!r.ok) {
    std::printf("  %s: FAILED\n", label);
    return;
  }
  std::printf("  %s: %.1f s of audio in %.3f s wall (ideal %.3f s), %llu frames played\n", label, seconds, r.wall,
              seconds / speed, (unsigned long long)r.played);
  if (r.render_ns >= 0)
    std::printf("      render CPU %.3f ms per second of audio (%.2f%% of one core at speed %u)\n",
                double(r.render_ns) / 1e6 / seconds, 100.0 * double(r.render_ns) / 1e9 / r.wall, speed);
  else
    std::printf("      render CPU: not available (render thread not found)\n");
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 60;
  uint32_t speed = 10;
  int load = std::max(1, int(std::thread::hardware_concurrency()) - 2);
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) seconds = std::atof(argv[++i]);
    else if (std::strcmp(argv[i], "--speed") == 0 && i + 1 < argc) speed = uint32_t(std::atoi(argv[++i]));
    else if (std::strcmp(argv[i], "--load") == 0 && i + 1 < argc) load = std::atoi(argv[++i]);
  }
  if (seconds <= 0) seconds = 1;
  if (speed < 1) speed = 1;
  if (load < 0) load = 0;

  const fs::path dir = fs::temp_directory_path() / ("orvel-output-bench-" + std::to_string(platform::current_process_id()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string ini = (dir / "audio-devices.ini").string();
  const std::string text = "[device Bench DAC]\npresent=1\ninstanceId=USB\\VID_20B1&PID_0008\\1\nrates=192000\n"
                           "formats=32/32\nspeed=" + std::to_string(speed) + "\ndefaultPeriodMs=10\nminPeriodMs=1\n";
  if (!platform::write_file_replace(ini, text, platform::ReplaceMode::kReplaceOnly)) return 1;
  fs::create_directories(dir / "alsa");
  const fixtures::AlsaTestDac alsa_dac((dir / "alsa").string(),
                                       {.card = "Bench Card", .pcm = "Bench DAC", .rates = "192000", .formats = "32/32",
                                        .speed = speed, .capture = false});
  setenv("ORVEL_LOCK_DIR", dir.c_str(), 1);
  probe_cache_set_path("");
  sink_set_hooks(SinkHooks{.decoding = [] { return g_feeding.load(); }});
  sink_set_buffer3_bytes(0);
  out_set_render_placement(note_render_thread);
  // the engine log (with the session reports) goes to a file this program reads back
  const std::string log_path = (dir / "engine.log").string();
  std::fflush(stderr);
  if (!platform::reopen_stream_append(stderr, log_path)) return 1;
  engine_log_set_quiet(false);
  size_t log_offset = 0;

  std::printf("WASAPI back end, 192000 Hz 32/32 stereo, 10 ms periods, DAC at speed %u, %.0f s of audio\n",
              speed, seconds);
  std::fflush(stdout);
  // one run per device source; the ratio compares the render thread's CPU per second
  auto pair = [&](const char* machine) {
    RunResult r[2];
    for (int alsa = 0; alsa < 2; ++alsa) {
      use_source(alsa != 0, dir, ini, alsa_dac);
      r[alsa] = play(seconds);
      char label[96];
      std::snprintf(label, sizeof label, "%s, %s", alsa ? "ALSA test DAC" : "virtual DAC", machine);
      print(label, seconds, speed, r[alsa]);
      std::fputs(report_lines(log_path, &log_offset).c_str(), stdout);
      std::fflush(stdout);
    }
    if (r[0].render_ns > 0 && r[1].render_ns >= 0)
      std::printf("  %s: ALSA / virtual render CPU ratio %.2f\n", machine, double(r[1].render_ns) / double(r[0].render_ns));
    return r[0].ok && r[1].ok;
  };
  const bool idle_ok = pair("idle machine");

  std::atomic<bool> stop{false};
  const double deadline = now_s() + 60 + 3 * seconds;  // the load ends by itself
  std::vector<std::thread> busy;
  for (int i = 0; i < load; ++i) {
    busy.emplace_back([&stop, deadline] {
      volatile uint64_t x = 1;
      while (!stop.load(std::memory_order_relaxed)) {
        for (int k = 0; k < 100000; ++k) x = x * 6364136223846793005ull + 1442695040888963407ull;
        if (now_s() > deadline) break;
      }
    });
  }
  char machine[64];
  std::snprintf(machine, sizeof machine, "with %d busy threads", load);
  const bool loaded_ok = pair(machine);
  stop = true;
  for (std::thread& t : busy) t.join();
  std::printf("  (late = a period event over 1.5 nominal periods (15 ms) after the previous one; at speed %u a\n"
              "   period lasts %.2f ms, so only the longest gap shows a scheduling delay at this speed)\n",
              speed, 10.0 / speed);
  platform::audio_devices_reset();
  if (!std::getenv("ORVEL_BENCH_KEEP")) fs::remove_all(dir);
  return idle_ok && loaded_ok ? 0 : 1;
}
