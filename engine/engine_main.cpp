// The engine process main: pipes, RAM budget, configuration, core placement, the start
// report and the request loop. Also the listing and self-test entries. Main thread.
#include "engine/engine_main.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/cpu_layout.h"
#include "common/settings_file.h"
#include "engine/decode/eq_selftest.h"
#include "engine/engine.h"
#include "engine/engine_log.h"
#include "engine/selftest.h"
#include "engine/output/listing.h"
#include "engine/protocol.h"
#include "engine/ram_budget.h"
#include "engine/requests.h"
#include "platform/memory.h"
#include "platform/stdio.h"
#include "common/config/config.h"

namespace {

// Runs the engine child process from its settings to its exit, and carries the device listing and
// the two self-tests. engine_main claims the standard handles, turns the settings into an
// EngineConfig, adds buffer sizes from the RAM budget and core pinning from the processor, then
// starts the engine and reports the outcome as a frame. After that engine_serve takes one request
// at a time and answers it before reading the next, so answers leave in request order. A shutdown
// request and a closed pipe both stop the engine first and free its buffers after. Several signed
// settings are clamped to 0 on their way into unsigned engine fields.
uint32_t non_negative(int32_t v) { return v < 0 ? 0u : static_cast<uint32_t>(v); }

// Computed once per process.
const std::string& probe_cache_path_for(const std::string& ini_path) {
  // The first ini_path decides the result for the whole process: a later call with another path
  // gets the same string back.
  static const std::string path = sibling_path(ini_path, "Halvex.probe");
  return path;
}

std::string start_failed_message(int rc, const MemoryReport& report) {
  // The stream size counts twice because buffers 1 and 3 share it: 256 MB stream and 64 MB output
  // give 576 MB. The 2ull makes the sum 64-bit.
  if (rc == -2)
    return "The audio buffers (" +
           std::to_string(2ull * report.streamMb + report.outputMb) +
           " MB) could not be allocated: not enough free RAM. Make the stream and output "
           "buffers smaller, or close other programs, then save.";
  return "The audio engine could not start - see the log.";
}

// Carries out one request (not 12) and writes its answer.
void answer_request(const EngineFrame& frame) {
  // Play-now and set-next decode the whole payload themselves; seek, volume, mute and the EQ
  // switch take a single 32-bit value from this reader.
  PayloadReader r(frame.payload);
  switch (frame.type) {
    case static_cast<uint8_t>(EngineOpcode::kPlayNow):
    case static_cast<uint8_t>(EngineOpcode::kSetNext): {
      const TrackRequest t = decode_track_request(frame.payload);
      if (frame.type == static_cast<uint8_t>(EngineOpcode::kPlayNow))
        engine_local_play_now(t.address.c_str(), t.contentType.c_str(), t.durationMs);
      else
        engine_local_set_next(t.address.c_str(), t.contentType.c_str(), t.durationMs);
      // The answer is a fixed 0: it confirms that the request was carried out, not that the track
      // could be opened.
      send_answer(0);
      return;
    }
    case static_cast<uint8_t>(EngineOpcode::kPlay): send_answer(engine_local_play()); return;
    case static_cast<uint8_t>(EngineOpcode::kPause): send_answer(engine_local_pause()); return;
    case static_cast<uint8_t>(EngineOpcode::kStop): send_answer(engine_local_stop()); return;
    case static_cast<uint8_t>(EngineOpcode::kAdvance): send_answer(engine_local_advance()); return;
    case static_cast<uint8_t>(EngineOpcode::kSeek):
      send_answer(engine_local_seek(r.read_u32()));
      return;
    case static_cast<uint8_t>(EngineOpcode::kVolume):
      engine_local_set_volume(r.read_u32());
      send_answer(0);
      return;
    case static_cast<uint8_t>(EngineOpcode::kMute):
      engine_local_set_mute(r.read_u32());
      send_answer(0);
      return;
    case static_cast<uint8_t>(EngineOpcode::kStatus): {
      EngineStatus status;
      engine_local_status(&status);
      send_answer(0, encode_status(status));
      return;
    }
    case static_cast<uint8_t>(EngineOpcode::kCurrentUri): {
      char address[4096];
      engine_local_current_uri(address, sizeof address);
      send_answer(0, encode_current_uri(address));
      return;
    }
    case static_cast<uint8_t>(EngineOpcode::kSkipToNext):
      send_answer(engine_local_skip_to_next());
      return;
    case static_cast<uint8_t>(EngineOpcode::kSetEq):
      send_answer(engine_local_set_eq(r.read_u32()));
      return;
    default:
      send_answer(-1);  // unknown request: its payload was read and is ignored
      return;
  }
}

}  // namespace

void eq_channel_for_engine(const EqChannel& settings, EngineEqChannel* out) {
  *out = EngineEqChannel{};
  // Index of the next free slot and, at the end, the band count. Bands that are off leave no gap:
  // with bands 1, 3 and 7 and 3 switched off, slots 0 and 1 are filled.
  uint32_t count = 0;
  for (const auto& [number, band] : settings.bands) {  // the map is ordered by band number
    if (!band.on) continue;
    // At the cap the remaining bands, those with the highest numbers, are dropped.
    if (count >= kEngineMaxBands) break;
    EngineEqBand& b = out->bands[count++];
    b.type = static_cast<int32_t>(band.type);
    b.freq = band.freq;
    b.gain = band.gain;
    b.q = band.q;
  }
  out->bandCount = count;
  out->subsonicOn = settings.subsonicOn;
  out->subsonicHz = settings.subsonicHz;
  out->subsonicSlope = non_negative(settings.subsonicSlope);
}

// Resets *out to defaults first, so the buffer sizes and pinCores must be filled in after this
// call, as engine_main does; earlier values would be lost.
void engine_config_from(const Config& c, EngineConfig* out) {
  *out = EngineConfig{};
  out->device = c.outputDevice;
  out->latencyMs = non_negative(c.latencyMs);
  out->maxBitDepth = non_negative(c.maxBitDepth);
  out->nativeBitDepth = c.bitDepthMode;
  out->idleCloseSec = non_negative(c.idleTimeoutSec);
  out->maxSampleRate = non_negative(c.maxSampleRate);
  out->resampleWhenNeeded = c.autoDownsample;
  out->dsdAsDoP = c.dsdAsDoP;
  // Without a log file the level is -1, which engine_verbosity_of turns into the lowest verbosity,
  // 1.
  out->logLevel = c.logFile.empty() ? -1 : c.engineLogLevel;
  out->tlsVerify = c.tlsVerify;
  out->probeCachePath = probe_cache_path_for(c.iniPath);
  out->bufferMaxWaitSec = c.bufferMaxWaitSec;
  out->eqEnabled = c.eqEnabled;
  eq_channel_for_engine(c.eqLeft, &out->eqLeft);
  // With separate channels off, the right side gets the left settings and the stored right ones
  // have no effect.
  eq_channel_for_engine(c.eqSeparate ? c.eqRight : c.eqLeft, &out->eqRight);
  out->eqPreamp = c.eqPreamp;
}

int engine_serve(platform::PipeHandle requests) {
  for (;;) {
    EngineFrame frame;
    // Failed or empty read, oversized length, unreadable payload: the end of the pipe.
    if (read_frame(requests, &frame) != 0) break;
    // Handled here and not in answer_request because the answer must go out between stopping the
    // engine and freeing its buffers, and the loop must end afterwards.
    if (frame.type == static_cast<uint8_t>(EngineOpcode::kShutdown)) {
      engine_local_shutdown();
      send_answer(0);  // the DAC is closed now
      engine_local_release_memory();
      return 0;
    }
    answer_request(frame);
  }
  // The pipe ended without a shutdown request: the same order of steps, but there is no request to
  // answer.
  engine_local_shutdown();
  engine_local_release_memory();
  return 0;
}

int engine_main(const Config& config) {
  const platform::PipeHandle requests = platform::standard_input_handle();
  // Both handles are tested before anything is taken over or started, so code 2 never leaves a
  // running engine behind.
  if (requests == platform::kInvalidPipe ||
      platform::standard_output_handle() == platform::kInvalidPipe)
    return 2;
  platform::PipeHandle frames = platform::kInvalidPipe;
  if (platform::take_standard_output(&frames) != 0) return 2;
  platform::unbuffer_standard_error();
  // Must come before the first send_frame below and before engine_local_init receives send_event
  // as its callback.
  protocol_set_output(frames);

  EngineConfig ec;
  engine_config_from(config, &ec);
  const RamBudget budget = ram_budget(ram_figures_of(platform::physical_memory()),
                                      config.streamBufMb, config.outputBufMb);
  ec.buffer1Mb = ec.buffer3Mb = budget.buffer1Mb;
  ec.buffer2Mb = budget.buffer2Mb;
  const bool logging = !config.logFile.empty();
  // engine_log tests neither the quiet flag nor a verbosity, so the log-file setting guards this
  // and the other start lines.
  if (logging) {
    engine_log("%s RAM: %llu MB installed, %llu MB free; the buffers may use %llu MB (%llu MB kept free)\n",
               log_timestamp(), static_cast<unsigned long long>(budget.totalMb),
               static_cast<unsigned long long>(budget.freeMb),
               static_cast<unsigned long long>(budget.usableMb),
               static_cast<unsigned long long>(budget.keptMb));
    if (budget.reduced)
      engine_log("%s WARNING: buffers reduced to %u / %u / %u MB (set: %d / %d / %d MB) - not enough free RAM%s\n",
                 log_timestamp(), budget.buffer1Mb, budget.buffer2Mb, budget.buffer1Mb,
                 static_cast<int>(config.streamBufMb), static_cast<int>(config.outputBufMb),
                 static_cast<int>(config.streamBufMb),
                 budget.belowMinimum
                     ? "; even the minimum sizes leave less than a quarter of the RAM free"
                     : "");
  }
  const CpuInfo& cpu = cpu_info();
  // Needs both the setting and a processor that meets the minimum; otherwise the process is not
  // placed and the engine is told not to pin.
  ec.pinCores = config.pinCores && cpu.meets_minimum;
  if (logging)
    engine_log("%s network streams: auto-pause on; adaptive buffering waits at most %d s\n",
               log_timestamp(), static_cast<int>(config.bufferMaxWaitSec));
  if (ec.pinCores) {
    std::string reason;
    // A failed placement is logged with its reason and the start goes on.
    const bool placed = place_process_on_cores(cpu, cpu.engine, &reason);
    if (logging) {
      if (placed) {
        char list[160];
        format_core_list(cpu, cpu.engine, list, sizeof list);
        engine_log("%s audio engine placed on %s\n", log_timestamp(), list);
      } else {
        engine_log("%s audio engine not placed on a core: %s\n", log_timestamp(),
                   reason.empty() ? "unknown" : reason.c_str());
      }
    }
  }

  const MemoryReport report = memory_report_of(budget);
  const int rc = engine_local_init(ec, send_event, nullptr);
  if (rc != 0) {
    // The frame carries the same memory report the message was built from, so the figures in both
    // agree.
    send_frame(kFrameStartFailed, encode_start_failed(report, start_failed_message(rc, report)));
    std::fflush(stderr);
    return 1;
  }
  // Sent before the request loop begins, so it precedes the answer to any request.
  send_frame(kFrameReady, encode_memory_report(report));
  // The result is not needed: both ways out of the loop return 0, the code the process ends with
  // below.
  engine_serve(requests);
  // std::_Exit is not bound to flush the standard streams, so it is done by hand first.
  std::fflush(stderr);
  // Threads that did not end in time may still run: end here without static destructors.
  std::_Exit(0);
}

int list_output_devices(bool full) {
  list_devices(full);
  std::fflush(stdout);
  return 0;
}

int run_eq_selftest(const Config& config) {
  // Just the EQ members are filled and the rest keep their defaults; the test needs no pipes, RAM
  // budget or started engine.
  EngineConfig ec;
  ec.eqEnabled = config.eqEnabled;
  eq_channel_for_engine(config.eqLeft, &ec.eqLeft);
  eq_channel_for_engine(config.eqSeparate ? config.eqRight : config.eqLeft, &ec.eqRight);
  ec.eqPreamp = config.eqPreamp;
  return eq_selftest(&ec);
}

int run_engine_selftest(const std::string& file, uint32_t rate, uint32_t container, bool dop, uint32_t seek_ms) {
  return engine_selftest(file, rate, container, dop, seek_ms);
}
