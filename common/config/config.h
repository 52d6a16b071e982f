// The renderer's whole configuration as plain values: settings of the ini file, the audio
// settings of the DAC in use, the saved settings of every DAC and the command-line members.
// Every thread works on its own copy; changes travel through the ini file and restarts.
#pragma once

#include <cmath>
#include <cstdint>
#include <map>
#include <string>

// One EQ filter band. Defaults are those of a band the ini reader creates.
struct EqBand {
  uint32_t type = 0;  // 0 peak, 1 low shelf, 2 high shelf
  double freq = 1000.0;
  double gain = 0.0;
  double q = 0.7071;
  bool on = true;  // a band that is off is kept and written but not applied
};

// The EQ of one channel: bands by number (1 to 20) and the subsonic filter.
struct EqChannel {
  std::map<int32_t, EqBand> bands;
  bool subsonicOn = false;
  double subsonicHz = 18.0;
  int32_t subsonicSlope = 24;
};

// The saved audio settings of one DAC.
struct DacSettings {
  bool wdmksFirst = true;
  int32_t latencyMs = 80;
  int32_t maxBitDepth = 0;
  bool bitDepthMode = true;
  int32_t maxSampleRate = 0;
  bool autoDownsample = false;  // differs from Config's default on purpose
  bool dsdAsDoP = false;
  bool olderDopKey = false;  // read from a section that still used "enableDoP"
  bool eqGiven = false;  // the entry carries its own EQ; only then are EQ lines written
  bool eqEnabled = false;
  bool eqSeparate = false;
  EqChannel eqLeft;
  EqChannel eqRight;
  double eqPreamp = -3.0;
};

// Saved DAC entries keyed by dac_key(), ordered by byte order of the key.
using DacMap = std::map<std::string, DacSettings>;

struct Config {
  std::string friendlyName;
  std::string udn;
  uint32_t httpPort = 8300;
  uint32_t eventPort = 8301;
  std::string bindIp;
  bool compatibleProtocolInfo = false;
  bool tlsVerify = true;
  bool openHome = false;
  std::string updateMode = "ask";
  std::string logFile;
  bool debug = false;
  int32_t engineLogLevel = 1;
  std::string imagesDir;
  std::string outputDevice = "default";
  int32_t latencyMs = 80;        // active DAC value
  int32_t maxBitDepth = 0;       // active DAC value
  bool bitDepthMode = true;      // active DAC value
  int32_t idleTimeoutSec = 3;
  int32_t maxSampleRate = 0;     // active DAC value
  bool autoDownsample = true;    // active DAC value
  bool pinCores = true;
  bool dsdAsDoP = false;         // active DAC value
  DacMap dacs;
  uint32_t streamBufMb = 512;
  uint32_t outputBufMb = 1024;
  uint32_t bufferMaxWaitSec = 15;
  bool eqEnabled = false;        // active DAC value
  bool eqSeparate = false;       // active DAC value
  EqChannel eqLeft;              // active DAC value; serves both channels while linked
  EqChannel eqRight;             // active DAC value; used only while separate
  double eqPreamp = -3.0;        // active DAC value
  bool eqInGeneralSection = false;  // an EQ key stood outside every DAC section
  // Set from the command line only.
  bool listDevices = false;
  bool listDevicesFull = false;
  uint32_t selftestRate = 0;
  uint32_t selftestContainer = 4;
  bool selftestDop = false;
  uint32_t selftestSeek = 0;
  std::string engineSelftest;
  bool eqSelftest = false;
  bool engineMode = false;
  bool installService = false;
  bool uninstallService = false;
  uint32_t restartServiceAfter = 0;
  uint32_t waitPid = 0;
  int32_t volume = -1;
  bool mute = false;
  std::string iniPath;  // the file this record was read from and is written back to
};

// True when the two records agree on everything that only a full renderer restart can change;
// then restarting the audio engine is enough after a save.
inline bool same_host_settings(const Config& a, const Config& b) {
  return a.friendlyName == b.friendlyName && a.udn == b.udn && a.httpPort == b.httpPort &&
         a.eventPort == b.eventPort && a.bindIp == b.bindIp &&
         a.compatibleProtocolInfo == b.compatibleProtocolInfo && a.openHome == b.openHome &&
         a.pinCores == b.pinCores && a.logFile == b.logFile && a.debug == b.debug;
}

// Round to one or three decimals the way every EQ value is stored (halfway away from zero).
inline double round_eq_1(double value) { return std::round(value * 10.0) / 10.0; }
inline double round_eq_3(double value) { return std::round(value * 1000.0) / 1000.0; }

// Rounds freq and gain to one decimal and q to three, in place.
inline void round_eq_band(EqBand& band) {
  band.freq = round_eq_1(band.freq);
  band.gain = round_eq_1(band.gain);
  band.q = round_eq_3(band.q);
}

// Inclusive range test that a NaN fails.
inline bool eq_in_range(double value, double low, double high) {
  return value >= low && value <= high;
}

// Validators: empty when valid, else the bare reason (callers add the context).
inline std::string check_eq_band(const EqBand& band) {
  if (band.type > 2) return "type must be peak, lowshelf or highshelf";
  if (!eq_in_range(band.freq, 20.0, 20000.0)) return "frequency must be 20 to 20000 Hz";
  if (!eq_in_range(band.gain, -20.0, 6.0)) return "gain must be -20 to +6 dB";
  if (!eq_in_range(band.q, 0.1, 30.0)) return "Q must be 0.1 to 30";
  return {};
}

inline std::string check_eq_preamp(double db) {
  if (!eq_in_range(db, -12.0, 0.0)) return "preamp must be -12 to 0 dB";
  return {};
}

inline std::string check_eq_subsonic(double hz, int32_t slope) {
  if (!eq_in_range(hz, 1.0, 20.0)) return "subsonic filter frequency must be 1 to 20 Hz";
  // unsigned, so a negative slope fails
  const auto s = static_cast<uint32_t>(slope);
  if (s == 12 || s == 24 || s == 36 || s == 48) return {};
  return "subsonic filter slope must be 12, 24, 36 or 48 dB/octave";
}
