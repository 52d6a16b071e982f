// The Core Audio render endpoints (WASAPI exclusive mode) and the Configuration
// Manager's audio-interface notifications, from one of two device sources:
// - virtual DACs, when their description file is named (ORVEL_AUDIO_DEVICES) or present
//   at its default place: tests and the run script, which then never see a sound card;
// - otherwise the machine's ALSA sound cards (audio_alsa.h), opened directly.
// The source is chosen at the first call and again after audio_devices_reset.
//
// Virtual DAC devices come from a description file: the path in ORVEL_AUDIO_DEVICES, else
// "audio-devices.ini" in "$ProgramData/Orvel Audio". One section per device:
//
//   [device <friendly name>]
//   present=1                 0/1; editable while programs run: arrival / removal
//   instanceId=USB\VID_20B1&PID_3008\0001
//   formFactor=10             endpoint form factor (8 = S/PDIF, 1 = speakers, ...)
//   rates=44100,48000,96000
//   formats=16/16,24/24,24/32,32/32   valid/container bit pairs accepted in exclusive mode
//   defaultPeriodMs=10        minPeriodMs=2.667
//   alignBuffer=0             >0: a buffer whose frame count is not a multiple of this is
//                             refused with AUDCLNT_E_BUFFER_SIZE_NOT_ALIGNED
//   busyMs=0                  another audio session is active for this long after the
//                             device appears (load or arrival); exclusive opens meanwhile
//                             fail with AUDCLNT_E_DEVICE_IN_USE
//   capture=/path             receives exactly the container bytes played, appended
//   log=/path                 one line per device event (format below)
//   speed=1                   device clock: 1 real time, N = N times faster
//   invalidateAfterPeriods=0  >0: the device goes invalid after this many periods of a run
//   latePeriods=0             >0: the first N period events of each run come one period late
//
// Keys this layer does not use (kernel streaming) are kept: audio_device_key reads them.
//
// Device log lines (one per event, appended, "\n"-terminated):
//   "open rate=<hz> valid=<bits> container=<bits> period=<frames>"
//   "start", "stop", "close", "invalidated"
//
// The device clock takes the released buffer every period and then signals the client's
// event; a period with no buffer released plays silence and signals nothing (the buffer
// being filled plays at the next period).
//
// The file is watched (inotify); a change of `present` invalidates the device's open
// clients (removal) and raises the interface notifications, and every other change
// applies to the next open. All functions may be called from any thread. Results are
// Windows-style codes: kAudOk (0) or one of the error values below.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

class RtEvent;

// Windows codes of the same meaning.
inline constexpr uint32_t kAudOk = 0;
inline constexpr uint32_t kAudFalse = 1;  // S_FALSE: format not supported, no closest match
inline constexpr uint32_t kAudEFail = 0x80004005;
inline constexpr uint32_t kAudEInvalidArg = 0x80070057;
inline constexpr uint32_t kAudEPointer = 0x80004003;
inline constexpr uint32_t kAudENotFound = 0x80070490;        // E_NOTFOUND
inline constexpr uint32_t kAudNotInitialized = 0x88890001;   // AUDCLNT_E_NOT_INITIALIZED
inline constexpr uint32_t kAudAlreadyInitialized = 0x88890002;
inline constexpr uint32_t kAudDeviceInvalidated = 0x88890004;  // AUDCLNT_E_DEVICE_INVALIDATED
inline constexpr uint32_t kAudNotStopped = 0x88890005;
inline constexpr uint32_t kAudBufferTooLarge = 0x88890006;
inline constexpr uint32_t kAudOutOfOrder = 0x88890007;
inline constexpr uint32_t kAudUnsupportedFormat = 0x88890008;  // AUDCLNT_E_UNSUPPORTED_FORMAT
inline constexpr uint32_t kAudInvalidSize = 0x88890009;
inline constexpr uint32_t kAudDeviceInUse = 0x8889000A;        // AUDCLNT_E_DEVICE_IN_USE
inline constexpr uint32_t kAudEventHandleNotSet = 0x88890014;
inline constexpr uint32_t kAudBufferSizeNotAligned = 0x88890019;  // ..._BUFFER_SIZE_NOT_ALIGNED
inline constexpr uint32_t kAudInvalidDevicePeriod = 0x88890020;

// Endpoint states (DEVICE_STATE_*).
inline constexpr uint32_t kEndpointActive = 1;
inline constexpr uint32_t kEndpointNotPresent = 4;
inline constexpr uint32_t kEndpointUnplugged = 8;
inline constexpr uint32_t kEndpointAll = 0xF;

// Stream flags of audio_client_initialize and the silent buffer flag.
inline constexpr uint32_t kStreamFlagsEventCallback = 0x40000;
inline constexpr uint32_t kStreamFlagsNoPersist = 0x80000;
inline constexpr uint32_t kBufferFlagsSilent = 0x2;

// WAVEFORMATEXTENSIBLE as the device sees it.
struct WaveFormat {
  uint16_t format_tag = 0;  // 0xFFFE extensible
  uint16_t channels = 0;
  uint32_t samples_per_sec = 0;
  uint32_t avg_bytes_per_sec = 0;
  uint16_t block_align = 0;
  uint16_t bits_per_sample = 0;  // container bits
  uint16_t cb_size = 0;          // 22
  uint16_t valid_bits_per_sample = 0;
  uint32_t channel_mask = 0;
  uint8_t sub_format[16] = {};
};
inline constexpr uint16_t kWaveFormatExtensible = 0xFFFE;
// KSDATAFORMAT_SUBTYPE_PCM 00000001-0000-0010-8000-00aa00389b71, in memory order.
extern const uint8_t kSubFormatPcm[16];

struct EndpointInfo {
  std::string id;             // stable endpoint id (the friendly name)
  std::string friendly_name;  // UTF-8
  std::string instance_id;    // empty when the file gives none
  uint32_t form_factor = 0;
  uint32_t state = 0;         // kEndpointActive or kEndpointNotPresent
};

// Render endpoints in file order whose state matches state_mask. kAudOk (also for none).
uint32_t audio_enumerate_endpoints(uint32_t state_mask, std::vector<EndpointInfo>* out);
// The default render endpoint (console role): the first active one. kAudENotFound if none.
uint32_t audio_default_endpoint(EndpointInfo* out);
// State of one endpoint by id; kAudENotFound when the file no longer has it.
uint32_t audio_endpoint_state(const std::string& id, uint32_t* state);
// A key of the device's section ("" when missing); for the kernel-streaming layer.
std::string audio_device_key(const std::string& id, const std::string& key);

// True while another audio session on the endpoint is active (busyMs).
uint32_t audio_sessions_active(const std::string& id, bool* active);

// --- Audio client (one exclusive stream on one endpoint) ---
struct AudioClient;

// kAudOk, kAudENotFound, kAudDeviceInvalidated (endpoint not present).
uint32_t audio_client_activate(const std::string& endpoint_id, AudioClient** out);
// Releases the client (stops it first); null is ignored.
void audio_client_release(AudioClient* client);
// kAudOk when the device accepts the format in exclusive mode, else kAudUnsupportedFormat.
uint32_t audio_client_is_format_supported(AudioClient* client, const WaveFormat& format);
// Default and minimum device period in 100-ns units.
uint32_t audio_client_device_period(AudioClient* client, int64_t* default_period,
                                    int64_t* min_period);
// Exclusive, event-driven initialisation. Codes: kAudOk, kAudUnsupportedFormat,
// kAudBufferSizeNotAligned (audio_client_buffer_size then tells the aligned frames),
// kAudInvalidDevicePeriod (below the minimum), kAudDeviceInUse (a session is active or
// another client holds the device), kAudAlreadyInitialized, kAudDeviceInvalidated.
uint32_t audio_client_initialize(AudioClient* client, uint32_t stream_flags,
                                 int64_t buffer_duration, int64_t periodicity,
                                 const WaveFormat& format);
// Buffer size in frames (after an alignment refusal: the next aligned size).
uint32_t audio_client_buffer_size(AudioClient* client, uint32_t* frames);
// The event the device signals once per period (and when it becomes invalid).
uint32_t audio_client_set_event(AudioClient* client, RtEvent* event);
uint32_t audio_client_start(AudioClient* client);
uint32_t audio_client_stop(AudioClient* client);
// Render client: the whole period buffer (frames must equal the buffer size).
// kAudBufferTooLarge while the previous buffer has not been played yet.
uint32_t audio_render_get_buffer(AudioClient* client, uint32_t frames, uint8_t** data);
// flags kBufferFlagsSilent: the device plays silence whatever the buffer holds.
uint32_t audio_render_release_buffer(AudioClient* client, uint32_t frames, uint32_t flags);
// Device underruns recovered since the client was activated (for a virtual DAC: the
// periods it played as silence because no buffer was released).
uint32_t audio_client_underruns(AudioClient* client, uint32_t* count);

// --- Interface notifications (Configuration Manager) ---
inline constexpr uint32_t kInterfaceArrival = 0;
inline constexpr uint32_t kInterfaceRemoval = 1;
using AudioNotifyFn = uint32_t (*)(uint32_t action, void* context);
// Calls fn(action, context) on a layer thread for each device that arrives or leaves.
// Returns kAudOk and a handle (> 0), or kAudEFail when the watch cannot run.
uint32_t audio_register_notification(AudioNotifyFn fn, void* context, uint64_t* handle);
void audio_unregister_notification(uint64_t handle);

// Tests: reads the description file again now (as the watch would) and delivers the
// resulting notifications before returning.
void audio_devices_reload();
// Tests: forgets all devices and clients and re-reads the path from the environment.
void audio_devices_reset();

}  // namespace platform
