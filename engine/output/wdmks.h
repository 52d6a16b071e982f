// The kernel-streaming (WDM-KS) back end: its start and stop, the render thread that
// opens the pin at the format of the audio about to play, the WaveRT loop that refills the
// half of the hardware buffer the DAC is not playing, the WaveCyclic loop that keeps four
// stream packets in flight at the pace of the clock, and the device open and close.
// Start and stop on the engine's main thread; everything else on the render thread.
#pragma once

#include <cstdint>

#include "engine/output/out.h"

// Engine start: false when the output ring cannot be allocated or no thread can run.
bool wdmks_start(int log_level, const OutputOptions& options);
// Engine shutdown: false when the render thread did not end within 15 s.
bool wdmks_stop();

bool create_pin_at_format(const platform::WaveFormat& format);
bool wdmks_open_device(bool force_resolve);
void wdmks_close_device();

// Tests: the open stream (0 when closed) and the packets kept after a close because
// their I/O had not completed yet.
struct WdmksOpenInfo {
  bool open;
  bool wave_rt;
  uint32_t rate, valid_bits, period_frames;
  uint32_t parked_packets;
};
WdmksOpenInfo wdmks_open_info();
