// An ALSA test DAC for the tests and benchmarks: the files that make the test plug-in
// (platform/tests/alsa_dac) appear as a USB sound card to the ALSA device source: an
// ALSA configuration with the plug-in's PCM, the card list that stands in for the
// machine's cards, a sysfs device folder with the DAC's USB ids, and the control file
// that makes the DAC busy or gone. Each test folder gets its own; nothing reaches the
// machine's cards.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace fixtures {

struct AlsaDacSpec {
  std::string card = "Orvel Test DAC";  // card name
  std::string pcm = "USB Audio";        // PCM name
  std::string rates = "44100";          // "44100,96000"
  std::string formats = "24/32";        // valid/container pairs, as the virtual DACs take them
  uint32_t speed = 20;                  // times real time
  bool capture = true;                  // false: the bytes received are not kept
  bool mmap = true;                     // false: interleaved writes only, no mapped buffer
};

// The plug-in's sample formats for valid/container pairs: 16/16 S16_LE, 24/24 S24_3LE,
// 24/32 and 32/32 S32_LE ("S16_LE S32_LE").
std::string alsa_formats(const std::string& pairs);

class AlsaTestDac {
 public:
  // Writes the files into folder (which must exist); with write_files false it only takes
  // over a DAC made there before.
  AlsaTestDac(const std::string& folder, const AlsaDacSpec& dac_spec, bool write_files = true);
  // "NAME=value" entries that make a process see this DAC as its only card.
  std::vector<std::string> env() const;
  // The same for this process.
  void set_env() const;
  // The friendly name the device source gives it: "USB Audio (Orvel Test DAC)".
  std::string friendly_name() const { return spec_.pcm + " (" + spec_.card + ")"; }
  std::string capture() const { return folder_ + "/capture.raw"; }
  std::string log() const { return folder_ + "/device.log"; }
  // Unplugged: a running stream is disconnected and the card leaves the card list.
  void unplug();
  // Plugged in again.
  void plug();
  // Another program holds the PCM (opens fail with EBUSY) until set back.
  void set_busy(bool busy);

 private:
  void write(const std::string& name, const std::string& text) const;
  std::string folder_;
  AlsaDacSpec spec_;
};

}  // namespace fixtures
