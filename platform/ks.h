// Kernel streaming: the render filters of the KSCATEGORY_RENDER device class, their pins'
// properties, pin creation at a format, the WaveRT buffer with its notification events,
// position register, packet count and audio position, WaveCyclic stream writes with their
// completion records, connection states and the device-removal notification of a pin.
//
// The filters come from the same device source as the audio endpoints (audio_devices.h).
// Virtual DACs: a `[device ...]` section with a `ksPath` key is also a kernel-streaming
// filter, described by these keys (every one optional except ksPath):
//
//   ksPath=\\?\usb#vid_20b1&pid_0008#1#{6994ad04-93ef-11d0-a3cc-00a0c9223196}\wave_c_01
//                             the filter's interface path (two sections may report the same)
//   ksDescription=USB DAC     the device's friendly name (default: the section's name)
//   ksJack=0x0301             terminal type of the render pins' category (none by default)
//   ksPins=in                 the pins in order: "in" (render: data in, sink), "out" (data
//                             out), "bridge" (data in, no communication)
//   ksRanges=16-32/44100-384000,float/44100-192000
//                             the render pins' data ranges: bits min-max / rate min-max;
//                             "float" is a non-PCM range (default: from rates and formats)
//   ksInterfaces=rt,cyclic    streaming interfaces of the render pins (default rt)
//   ksPositionRegister=64     WaveRT play-position register width: 64, 32 or none
//   ksPacketCount=advance     WaveRT packet count: advance (one per half), stuck (answers,
//                             never moves) or none (not answered)
//   ksAudioPosition=1         the audio position property answers (play offset)
//   ksFraming=0               WaveCyclic allocator framing frame size in bytes (0: none)
//   ksMuteNodes=0             topology nodes whose mute can be cleared
//   ksUsbDescriptor=0902...   the DAC's USB configuration descriptor 0 in hex (none: not
//                             a USB device)
//   ksSkipNotification=0      >0: the N-th WaveRT notification of each run is not signalled
//   ksStallAfter=0            >0: the first run of the device stops after N periods (no more
//                             notifications or completions)
//   ksCompleteAtOnce=0        1: WaveCyclic packets complete as soon as they are written
//   ksCancelDelayMs=0         a cancelled packet completes this long after the cancel
//   ksRtBufferExtra=0         bytes the WaveRT buffer is larger than asked for
//   ksRefuseAcquire=0         1: the pin refuses the acquire state
//
// Pins accept exactly the formats of the section's `rates` and `formats` within a PCM
// range. A running pin plays at the device's clock (`speed`) into its `capture`; the
// device log gets "open rate=<hz> valid=<bits> container=<bits> period=<frames>" at the
// run transition (the half of a WaveRT buffer, else the first packet), "start", "stop"
// and "close", and "unmute node <n>" for a cleared mute. A WaveRT device reads each half
// progressively while it plays it, so a half filled late plays torn. Removal (present=0)
// sends the pin's removal notification; its waits then stay silent and writes fail.
//
// The machine's ALSA cards: a filter per card, a render pin per playback PCM offering
// looped streaming (WaveRT) on the PCM's memory-mapped hardware buffer, the hardware
// pointer as its 64-bit position register, and standard streaming (WaveCyclic) as period
// writes (ks_alsa.h).
//
// Results are Windows error codes (kKsOk = 0). All functions may be called from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/audio_devices.h"

namespace platform {

class RtEvent;

inline constexpr uint32_t kKsOk = 0;
inline constexpr uint32_t kKsFileNotFound = 2;
inline constexpr uint32_t kKsGenFailure = 31;
inline constexpr uint32_t kKsInvalidParameter = 87;
inline constexpr uint32_t kKsOperationAborted = 995;
inline constexpr uint32_t kKsIoIncomplete = 996;
inline constexpr uint32_t kKsIoPending = 997;
inline constexpr uint32_t kKsDeviceNotConnected = 1167;
inline constexpr uint32_t kKsNotFound = 1168;   // property not answered
inline constexpr uint32_t kKsNoMatch = 1169;    // format not accepted
inline constexpr uint32_t kKsStatusPending = 0x103;

// Connection states.
inline constexpr uint32_t kKsStateStop = 0;
inline constexpr uint32_t kKsStateAcquire = 1;
inline constexpr uint32_t kKsStatePause = 2;
inline constexpr uint32_t kKsStateRun = 3;

// Device-handle notification actions delivered for a pin's device.
inline constexpr uint32_t kKsQueryRemove = 2;
inline constexpr uint32_t kKsRemovePending = 4;
inline constexpr uint32_t kKsRemoveComplete = 5;

// One present interface of the render class, in enumeration order (duplicates possible).
struct KsInterface {
  std::string path;
  std::string friendly_name;  // SPDRP_FRIENDLYNAME, else the device description
};
uint32_t ks_enumerate_render_interfaces(std::vector<KsInterface>* out);

struct KsFilter;
uint32_t ks_filter_open(const std::string& path, KsFilter** out);
void ks_filter_close(KsFilter* filter);  // null is ignored

struct KsDataRange {
  bool audio_pcm = false;  // major format audio and sub-format PCM
  uint32_t min_bits = 0, max_bits = 0, min_rate = 0, max_rate = 0;
};
uint32_t ks_pin_count(KsFilter* f, uint32_t* count);
uint32_t ks_pin_dataflow(KsFilter* f, uint32_t pin, uint32_t* flow);           // 1 in, 2 out
uint32_t ks_pin_communication(KsFilter* f, uint32_t pin, uint32_t* comm);      // 0 none, 1 sink, 3 both
uint32_t ks_pin_data_ranges(KsFilter* f, uint32_t pin, std::vector<KsDataRange>* out);
uint32_t ks_pin_interfaces(KsFilter* f, uint32_t pin, bool* looped, bool* standard);
// The low 16 bits of the category GUID's first field.
uint32_t ks_pin_category(KsFilter* f, uint32_t pin, uint32_t* category_low16);
uint32_t ks_topology_node_count(KsFilter* f, uint32_t* count);
uint32_t ks_node_set_mute(KsFilter* f, uint32_t node, bool mute);
// The configuration descriptor 0 of the USB device behind the filter, as its hub returns
// it (at most 16384 bytes); false when the device is not a USB device or cannot be asked.
bool ks_usb_config_descriptor(const std::string& path, std::vector<uint8_t>* out);

// --- pins ---
struct KsPin;
// Creates a render pin on the filter (looped: WaveRT, else standard streaming).
// kKsNoMatch when the pin does not take the format.
uint32_t ks_create_pin(KsFilter* f, uint32_t pin_id, bool looped, const WaveFormat& format, KsPin** out);
void ks_pin_close(KsPin* pin);  // null is ignored; pending writes complete later, cancelled
uint32_t ks_pin_set_state(KsPin* pin, uint32_t state);
uint32_t ks_pin_allocator_framing(KsPin* pin, uint32_t* frames, uint32_t* frame_size);

// WaveRT. The buffer belongs to the pin.
uint32_t ks_rt_buffer_with_notification(KsPin* pin, uint32_t requested_bytes, uint32_t notifications,
                                        uint8_t** buffer, uint32_t* actual_bytes);
uint32_t ks_rt_register_notification_event(KsPin* pin, RtEvent* event);
// The register's address (bytes played so far) and width.
uint32_t ks_rt_position_register(KsPin* pin, const volatile void** reg, uint32_t* bits);
uint32_t ks_rt_packet_count(KsPin* pin, uint32_t* count);
uint32_t ks_audio_position(KsPin* pin, uint64_t* play_offset);

// WaveCyclic. The record is the OVERLAPPED of one write: its status is kKsStatusPending
// until the device completes (or cancels) the write, then its event is set.
struct KsIo {
  std::atomic<uint32_t> status{0};
  std::atomic<uint32_t> information{0};
  RtEvent* event = nullptr;  // manual-reset
};
// The device side of a write taken on: the record pending, its event clear.
inline void ks_io_arm(KsIo* io) {
  io->information = 0;
  io->status = kKsStatusPending;
}
// kKsIoPending (the write is under way) or an error. data and io must stay valid until
// io's status is no longer pending.
uint32_t ks_write_stream(KsPin* pin, const uint8_t* data, uint32_t bytes, KsIo* io);
// GetOverlappedResult without waiting: kKsIoIncomplete while pending, else its status.
uint32_t ks_io_result(const KsIo* io, uint32_t* bytes);
void ks_cancel_io(KsPin* pin);

// The device-handle notification of a pin, on a layer thread.
using KsRemovalFn = void (*)(uint32_t action, void* context);
uint32_t ks_register_removal(KsPin* pin, KsRemovalFn fn, void* context, uint64_t* handle);
void ks_unregister_removal(uint64_t handle);

}  // namespace platform
