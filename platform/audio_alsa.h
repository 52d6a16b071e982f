// The machine's ALSA sound cards behind the audio endpoint calls of audio_devices.h (used
// by audio_devices.cpp when no virtual device file is present; nothing else includes it).
//
// An endpoint is one playback PCM of a card: its id is the PCM's open name
// ("hw:CARD=D90,DEV=0"), its friendly name "<PCM name> (<card name>)", its instance id
// "USB\VID_xxxx&PID_xxxx\<serial or bus path>" from sysfs for a USB device, else
// "PCI\<bus address>" or "PLATFORM\<device>". The card's hw device is opened directly
// (never plug, dmix or a sound server), non-blocking, so a PCM that another program holds
// answers at once with "in use". Formats are exact: 16 in 16 bits is S16_LE, 24 in 24
// S24_3LE, 24 or 32 in 32 S32_LE with at least that many significant bits; anything the
// hardware does not take is refused, never converted.
//
// Playback: a poll thread per started client waits on the PCM's descriptors and signals
// the client's event once a whole period is free; the period released by the client is
// written straight to the PCM. An underrun is recovered (prepare, write, start) and
// counted; ENODEV and the like make the client invalid (the device is gone).
//
// Arrivals and removals: an inotify watch on /dev/snd (a card's PCM nodes come and go).
//
// Form factor: from the PCM's name and the card's IEC958 controls (alsa_form_factor).
//
// Test seam: ORVEL_ALSA_CARDS names a card list file that replaces the machine's cards
// (one section per playback PCM, see parse_card_list in audio_alsa_cards.cpp); the watch then
// follows that file instead of /dev/snd. Everything else runs as for a card.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/audio_devices.h"

typedef struct _snd_pcm snd_pcm_t;
typedef struct _snd_pcm_hw_params snd_pcm_hw_params_t;

namespace platform {

struct AlsaClient;

uint32_t alsa_enumerate_endpoints(uint32_t state_mask, std::vector<EndpointInfo>* out);
uint32_t alsa_default_endpoint(EndpointInfo* out);
uint32_t alsa_endpoint_state(const std::string& id, uint32_t* state);
uint32_t alsa_sessions_active(const std::string& id, bool* active);
uint32_t alsa_client_activate(const std::string& id, AlsaClient** out);
void alsa_client_release(AlsaClient* c);
uint32_t alsa_client_is_format_supported(AlsaClient* c, const WaveFormat& format);
uint32_t alsa_client_device_period(AlsaClient* c, int64_t* default_period, int64_t* min_period);
uint32_t alsa_client_initialize(AlsaClient* c, int64_t buffer_duration, int64_t periodicity,
                                const WaveFormat& format);
uint32_t alsa_client_buffer_size(AlsaClient* c, uint32_t* frames);
uint32_t alsa_client_set_event(AlsaClient* c, RtEvent* event);
uint32_t alsa_client_start(AlsaClient* c);
uint32_t alsa_client_stop(AlsaClient* c);
uint32_t alsa_client_underruns(AlsaClient* c, uint32_t* count);
uint32_t alsa_render_get_buffer(AlsaClient* c, uint32_t frames, uint8_t** data);
uint32_t alsa_render_release_buffer(AlsaClient* c, uint32_t frames, uint32_t flags);
// Starts the device watch once; it hands each arrival and removal to deliver. False when
// no watch can run.
bool alsa_watch_start(void (*deliver)(uint32_t action));
// Stops the watch and forgets the endpoints seen (clients must have been released).
void alsa_reset();

// What ALSA tells of a playback PCM beyond its name, for its endpoint form factor.
struct AlsaPcmFacts {
  std::string pcm_name;       // "ALC892 Digital"
  bool iec958_pcm = false;    // an "IEC958 Playback ..." control of the PCM interface names this device
  bool iec958_mixer = false;  // the card has "IEC958 Playback ..." mixer controls (not tied to a device)
  std::string instance_id;    // as the endpoint gives it ("USB\..." for a USB device)
};
// 9 digital display (HDMI, DisplayPort), 8 S/PDIF (its name says so, an IEC958 control of
// its own, or the card's IEC958 controls with a PCM named "... Digital"), 10 a USB DAC,
// else 1 (an analogue output of the machine).
uint32_t alsa_form_factor(const AlsaPcmFacts& facts);

// Between the two files of the source: the card list has an endpoint of this id now
// (audio_alsa_cards.cpp); every client of this endpoint becomes invalid, for a removal
// (audio_alsa.cpp).
bool alsa_endpoint_exists(const std::string& id);
void alsa_invalidate_clients(const std::string& id);

// One playback PCM of the card list (the machine's cards or the test card list).
struct AlsaPcm {
  std::string card_name, pcm_name, open_name;
  std::string usb_device;  // the USB device folder in sysfs above the card; empty when none
};
std::vector<AlsaPcm> alsa_playback_pcms();
// The device source is the machine's ALSA cards (no virtual DAC file).
bool audio_source_is_alsa();
// Narrows hw to exactly this format with interleaved writes, or the mapped buffer (mmap).
bool alsa_restrict_format(snd_pcm_t* pcm, snd_pcm_hw_params_t* hw, const WaveFormat& f, bool mmap);
// Kernel streaming on the ALSA cards (ks_alsa.cpp, used by the ks.h layer): a filter per
// card, a pin per playback PCM, WaveRT as the mapped hardware buffer.
struct KsFilter;
struct KsPin;
struct KsDataRange;

// Shared with the virtual DACs: the format is a well-formed stereo extensible PCM format;
// wakes the thread that polls an eventfd (a negative fd is ignored).
bool audio_format_well_formed(const WaveFormat& f);
void audio_signal_fd(int fd);

}  // namespace platform
