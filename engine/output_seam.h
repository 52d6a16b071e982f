// Where the engine start and the controller meet the modules that do the streaming work:
// the output back end (WASAPI exclusive or WDM-KS) with its device list, the stream input
// (Buffer1, the net thread and the opening of a track) and the EQ. Each group forwards to
// its module; a group whose module is not built in answers as the engine does without
// it: no DAC, no stream can be opened, the EQ changes nothing.
#pragma once

#include <cstdint>

#include "engine/engine.h"
#include "engine/listing.h"

struct OutputOptions;

// ---- output back end ----

// Starts the back end (wdmks: kernel streaming, else WASAPI exclusive) with the options of
// the engine start. False only when Buffer2 + Buffer3 could not be allocated; a DAC that
// is absent or cannot be opened leaves the back end running without it.
bool seam_output_start(bool wdmks, int verbosity, const OutputOptions& options);
// Stops the back end that runs: ends its render thread and closes the DAC. True when the
// render thread ended (or none ran).
bool seam_output_stop();
// Number of listed WASAPI devices (the numbering of the device list).
uint32_t seam_wasapi_device_count();
// Gathers the device records of the listing (caller holds the DacProbe mutex).
void seam_device_listing(bool full, DeviceListing* out);

// ---- stream input ----

// Allocates Buffer1 (0 = 512 MiB) and starts the net thread. False when Buffer1 could not
// be allocated.
bool seam_net_init(int verbosity, uint64_t buffer1_bytes, bool tls_check);
// Ends the net thread (at most 15 s) and frees Buffer1 when it ended. True when it ended.
bool seam_net_shutdown();
// Closes the connection or file of the stream and empties Buffer1.
void seam_net_close();
// Opens the address for the stream in flight (start and end byte; 0, 0 = all). False when
// it cannot be opened. Controller thread, controller lock NOT held.
bool seam_open_stream(const char* address, uint64_t start, uint64_t end);

// What the controller reads of the stream under Buffer1's lock.
struct NetPoll {
  int32_t state = 0;     // NetState: 0 idle, 1 ended, 2 headers held, 3 body, 4 prebuffered,
                         // 5 queued, 6 request sent
  int32_t endCode = 0;   // valid in state 1
  uint64_t bytesReceived = 0;
  uint64_t unread = 0;   // unread bytes in Buffer1
  uint32_t rateBps = 0;
  uint32_t rateWindowTick = 0;
  uint64_t rateWindowBytes = 0;
};
// Reads the stream's state. ack_end: a state 1 is set back to 0 after it was read.
NetPoll seam_net_poll(bool ack_end);
// Controller lock held: hands the held response headers to the header handling (which
// may release, reopen or fail the stream), and chooses the decoder from the first bytes.
void seam_handle_headers();
void seam_choose_decoder();
// Asks the net thread to wake the controller once count bytes are unread (at once when
// they already are).
void seam_wait_for_bytes(uint64_t count);

// ---- EQ ----

void seam_eq_configure(const EngineConfig& config, int verbosity);
bool seam_eq_active();       // applied to the current track
uint64_t seam_eq_clip_count();
bool seam_eq_is_configured();  // the settings change the sound
bool seam_eq_is_on();
bool seam_eq_set_on(bool on);  // returns the previous switch
