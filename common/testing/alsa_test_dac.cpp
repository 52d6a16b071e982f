// The ALSA test DAC's files (see alsa_test_dac.h).
#include "common/testing/alsa_test_dac.h"

#include <stdlib.h>

#include <filesystem>

#include "platform/fs.h"


// The plug-in's path, given by the build of the tests (the fuzz build has no plug-in).
#ifndef ORVEL_ALSA_TEST_DAC
#define ORVEL_ALSA_TEST_DAC ""
#endif

namespace fixtures {

namespace {

// Builds a folder that makes ALSA load a test plug-in as a PCM and presents it as a USB card. The
// constructor writes the ALSA configuration and a small sysfs tree, then plugs the card in. Later
// calls change its state through dac.state, which the configuration names as the plug-in's control
// file, and cards.ini. A program finds the folder through the variables from env().
constexpr const char* kPcmId = "orvel_test_dac";
// The USB device above the card's interface folder, as sysfs shows a USB DAC.
constexpr const char* kUsbDevice = "sys/devices/pci0000:00/0000:00:14.0/usb1/1-4";

}  // namespace

// "16/16,24/32,32/32" gives "S16_LE S32_LE": both 32-bit containers map to one format, which is
// added once. Unknown pairs are skipped.
std::string alsa_formats(const std::string& pairs) {
  std::string out;
  auto add = [&](const char* f) {
    if (out.find(f) == std::string::npos) out += (out.empty() ? "" : " ") + std::string(f);
  };
  size_t start = 0;
  while (start <= pairs.size()) {
    size_t comma = pairs.find(',', start);
    if (comma == std::string::npos) comma = pairs.size();
    const std::string pair = pairs.substr(start, comma - start);
    if (pair == "16/16") add("S16_LE");
    if (pair == "24/24") add("S24_3LE");
    if (pair == "24/32" || pair == "32/32") add("S32_LE");
    start = comma + 1;
  }
  return out;
}

AlsaTestDac::AlsaTestDac(const std::string& folder, const AlsaDacSpec& dac_spec, bool write_files)
    : folder_(folder), spec_(dac_spec) {
  // Without writing, the object just refers to a folder as it stands, for example to obtain env().
  if (!write_files) return;
  std::string rates = dac_spec.rates;
  // The list is separated by commas in the spec but by spaces in the configuration: "44100,48000"
  // becomes "44100 48000".
  for (char& c : rates)
    if (c == ',') c = ' ';
  write("alsa.conf", std::string("pcm_type.orveltest { lib \"") + ORVEL_ALSA_TEST_DAC + "\" }\n" +
                         "pcm." + kPcmId + " {\n  type orveltest\n  rates \"" + rates + "\"\n  formats \"" +
                         alsa_formats(dac_spec.formats) + "\"\n  speed " + std::to_string(dac_spec.speed) +
                         "\n  mmap " + (dac_spec.mmap ? "1" : "0") +
                         "\n  capture \"" + (dac_spec.capture ? capture() : "") + "\"\n  log \"" + log() + "\"\n  control \"" + folder_ +
                         "/dac.state\"\n}\n");
  const std::string usb = folder_ + "/" + kUsbDevice;
  // Creates the device folder along with the interface folder below it, so the ID files that
  // follow have a place to go.
  std::filesystem::create_directories(usb + "/1-4:1.0");
  write(std::string(kUsbDevice) + "/idVendor", "20b1\n");
  write(std::string(kUsbDevice) + "/idProduct", "0008\n");
  write(std::string(kUsbDevice) + "/serial", "T1\n");
  write("dac.state", "");
  plug();
}

std::vector<std::string> AlsaTestDac::env() const {
  return {"ALSA_CONFIG_PATH=" + folder_ + "/alsa.conf", "ORVEL_ALSA_CARDS=" + folder_ + "/cards.ini"};
}

void AlsaTestDac::set_env() const {
  for (const std::string& e : env()) {
    // Splits at the first equals sign, so a path that contains one stays whole.
    const size_t eq = e.find('=');
    setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
  }
}

void AlsaTestDac::unplug() {
  write("dac.state", "gone\n");
  write("cards.ini", "");
}

void AlsaTestDac::plug() {
  // The state is cleared before the card is listed, so a card that shows up in the list is no
  // longer marked gone.
  write("dac.state", "");
  write("cards.ini", std::string("[pcm ") + kPcmId + "]\ncard=" + spec_.card + "\nname=" + spec_.pcm +
                         "\nsysfs=" + folder_ + "/" + kUsbDevice + "/1-4:1.0\n");
}

// The file holds one state at a time: this replaces a "gone" as well, while cards.ini stays as it
// was.
void AlsaTestDac::set_busy(bool busy) { write("dac.state", busy ? "busy\n" : ""); }

void AlsaTestDac::write(const std::string& name, const std::string& text) const {
  platform::write_file_replace(folder_ + "/" + name, text, platform::ReplaceMode::kReplaceOnly);
}

}  // namespace fixtures
