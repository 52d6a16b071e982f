// Kernel streaming on the machine's ALSA cards, behind ks.h (used by ks_virtual.cpp only):
// a filter per card ("alsa:<card name>"), a render pin per playback PCM offering looped
// streaming (when it maps its buffer) and standard streaming, data ranges from the PCM's
// hardware parameters (one per rate it takes), and WaveRT as the PCM's
// memory-mapped hardware buffer of two periods: the pin's thread waits for each period
// the hardware finishes, publishes the hardware pointer as the position register and the
// periods done as the packet count, signals the notification, and three quarters of a
// period later (the period as the device's own clock runs it) commits the half the
// engine has refilled meanwhile. WaveCyclic packets are period writes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/audio_alsa.h"
#include "platform/ks.h"

namespace platform {

struct KsAlsaPin;

inline constexpr const char* kKsAlsaPrefix = "alsa:";

// The cards as render interfaces, in card-list order.
void ks_alsa_interfaces(std::vector<KsInterface>* out);
// The playback PCMs of the card an "alsa:" path names; false when none.
bool ks_alsa_card_pcms(const std::string& path, std::vector<AlsaPcm>* out);
// One range per standard rate the PCM takes (tried exactly, no resampling), with the
// sample depths it takes at that rate; kKsNotFound when none.
uint32_t ks_alsa_data_ranges(const std::string& open_name, std::vector<KsDataRange>* out);
// The PCM offers the memory-mapped buffer (looped streaming); every PCM takes writes.
bool ks_alsa_mmap_ok(const std::string& open_name);
uint32_t ks_alsa_create_pin(const std::string& open_name, bool looped, const WaveFormat& format, KsAlsaPin** out);
// WaveCyclic: a packet is written to the PCM in order and completes once the PCM has
// taken it (the stream starts when its buffer of four packets is full).
uint32_t ks_alsa_write(KsAlsaPin* pin, const uint8_t* data, uint32_t bytes, KsIo* io);
void ks_alsa_cancel(KsAlsaPin* pin);
void ks_alsa_pin_close(KsAlsaPin* pin);
uint32_t ks_alsa_set_state(KsAlsaPin* pin, uint32_t state);
uint32_t ks_alsa_rt_buffer(KsAlsaPin* pin, uint32_t requested_bytes, uint8_t** buffer, uint32_t* actual);
void ks_alsa_set_notify(KsAlsaPin* pin, RtEvent* event);
const volatile void* ks_alsa_register(KsAlsaPin* pin);
uint32_t ks_alsa_packet_count(KsAlsaPin* pin);
uint64_t ks_alsa_play_offset(KsAlsaPin* pin);
// The configuration descriptor of the card's USB device, from its sysfs "descriptors"
// file (after the 18-byte device descriptor); false when the card is not on USB.
bool ks_alsa_usb_descriptor(const std::string& path, std::vector<uint8_t>* out);
// The device is gone: the pin's thread ends and its waits stay silent.
void ks_alsa_mark_gone(KsAlsaPin* pin);

}  // namespace platform
