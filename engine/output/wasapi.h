// The WASAPI exclusive, event-driven back end: its render thread opens the DAC in the
// format of the audio about to play, pulls one device buffer per period from the output
// ring, closes for a format change or when told to, and reopens. Also the wait for other
// audio sessions to end, shared with the WDM-KS open.
#pragma once

#include <cstdint>
#include <string>

#include "engine/output/out.h"

namespace platform {
class RtEvent;
}

// Engine start: false when the output ring cannot be allocated.
bool wasapi_start(int log_level, const OutputOptions& options);
// Engine shutdown: false when the render thread did not end within 15 s.
bool wasapi_stop();
bool wasapi_format_ok(const platform::WaveFormat& format);
void wait_sessions_idle(const std::string& endpoint_id, uint32_t max_ms,
                        platform::RtEvent* stop_event);

bool wasapi_open_device(bool reopen);
void wasapi_release_client();
bool wasapi_render_loop();
void wasapi_render_thread();

// Tests: the 2000 ms period-event and retry waits, shortened.
void wasapi_set_wait_ms(uint32_t event_wait_ms, uint32_t retry_ms);
// Tests: the open format and buffer of the current stream (0 when none).
struct WasapiOpenInfo {
  bool open;
  uint32_t rate, valid_bits, container_bytes, buffer_frames;
};
WasapiOpenInfo wasapi_open_info();
