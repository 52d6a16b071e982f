// What the playback tests share: a test folder that stands in for ProgramData (the
// renderer's ini file, the virtual DAC's description, its capture and device log, the
// track files), the capture read back as samples, tracks whose samples encode their frame
// index, and `Halvex --engine` driven over its three pipes as the renderer's engine host
// drives it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/testing/alsa_test_dac.h"
#include "common/testing/http_test_server.h"
#include "common/testing/media_fixtures.h"
#include "engine/protocol.h"
#include "platform/pipe.h"
#include "platform/process.h"
#include "platform/system.h"

namespace playback {

inline constexpr int kPipeWaitMs = 20000;       // a bound against hangs, not a timing expectation
inline constexpr uint64_t kPlayWaitMs = 60000;  // the same for a whole track at the DAC's speed
inline constexpr const char* kDac = "Bench DAC";
std::string halvex_path();

// A folder for one test (named after it and the tag), removed at the end.
class DataDir {
 public:
  explicit DataDir(const std::string& tag = "");
  ~DataDir();
  DataDir(const DataDir&) = delete;
  DataDir& operator=(const DataDir&) = delete;
  std::string str() const { return path_.string(); }
  std::string file(const std::string& name) const { return (path_ / name).string(); }
  std::string url(const std::string& name) const { return "file://" + file(name); }
  void write(const std::string& name, const std::string& bytes) const;

 private:
  std::filesystem::path path_;
};

// The two kinds of DAC the engine plays to: a virtual DAC, and the ALSA test DAC listed as
// the machine's only sound card.
enum class DacKind { kVirtual, kAlsa };
const char* dac_kind_name(DacKind kind);

struct DacSpec {
  std::string rates = "44100";
  std::string formats = "24/32";  // 24 valid bits in 32-bit containers
  uint32_t speed = 20;            // times real time
  DacKind kind = DacKind::kVirtual;
  uint32_t busy_ms = 0;           // another program holds the DAC this long once the engine runs
  bool alsa_mmap = true;          // ALSA test DAC: offers its memory-mapped buffer
  std::string ks;                 // virtual DAC: its kernel-streaming filter keys ("ksPath=...\n");
                                  // the engine then plays to it through "wdmks:<name>"
  bool present = true;            // virtual DAC: plugged in when the engine starts
};

// The name the engine is configured with for the DAC.
std::string dac_name(DacKind kind);

// The DAC (20 times real time unless told), capturing into capture.raw, logging to
// device.log; returns the "NAME=value" entries that make a process see it.
std::vector<std::string> write_dac(const DataDir& dir, const DacSpec& dac);
// Virtual DAC: present or not (an arrival or a removal); ALSA test DAC: plugged in or
// unplugged.
void set_dac_present(const DataDir& dir, const DacSpec& dac, bool present);
// Halvex/Halvex.ini with small buffers, the engine log on and the DAC never released;
// extra holds further "key=value" lines for the main section, dac_extra for the DAC's.
void write_ini(const DataDir& dir, const std::string& extra = "", const std::string& dac_extra = "",
               const std::string& name = kDac);

// The program's listing on stdout (--list-devices or --list-devices-full), with the
// devices the env names.
std::string run_listing(const std::string& option, const DataDir& dir, const std::vector<std::string>& env);

// ---- the capture, as interleaved samples of the 24-in-32 container ----

std::vector<int32_t> capture_samples(const DataDir& dir);
// Without the silence before the first and after the last audible frame.
std::vector<int32_t> audible_span(const std::vector<int32_t>& samples);
// Without the whole silent periods the device played when the render thread missed one.
std::vector<int32_t> without_missed_periods(const std::vector<int32_t>& samples, size_t period_frames);
// Every non-silent frame, in order.
std::vector<int32_t> audible_frames(const std::vector<int32_t>& samples);
// What the DAC receives of engine frames: their top 24 bits.
std::vector<int32_t> at_dac(std::vector<int32_t> frames);
std::vector<int32_t> joined(std::vector<int32_t> a, const std::vector<int32_t>& b);
// "" when got equals want, else where and how they part.
std::string frame_difference(const std::vector<int32_t>& got, const std::vector<int32_t>& want);
// The frames of part begin at frame `at` of samples.
bool frames_at(const std::vector<int32_t>& samples, size_t at, const std::vector<int32_t>& part);
// The frame of track where the played frames, after a first run from the start, went on (a
// seek): got must be track[0..k) then track[j..end). Returns j, or npos when it is not so.
size_t resumed_at(const std::vector<int32_t>& got, const std::vector<int32_t>& track);
// "" when got is first[0..k) followed by the whole of second, for some k.
std::string cut_then_whole(const std::vector<int32_t>& got, const std::vector<int32_t>& first,
                           const std::vector<int32_t>& second);

// Bounded waits on the capture: `frames` audible frames; its last audible frames are
// `last`; it grew by `frames` frames of any kind.
bool capture_reaches(const DataDir& dir, size_t frames);
bool capture_ends_with(const DataDir& dir, const std::vector<int32_t>& last);
void capture_grows(const DataDir& dir, size_t frames);

std::string device_log(const DataDir& dir);
// The period in frames of the first open at this rate in the device log; 0 when none.
size_t period_of_open(const std::string& log, uint32_t rate);
// Where the device log tells of an open at this rate and container size; npos when none.
// (A virtual DAC's line also names the valid bits, the ALSA test DAC's does not.)
size_t open_at(const std::string& log, uint32_t rate, uint32_t container);

// ---- tracks ----

struct Track {
  std::string bytes;
  std::vector<int32_t> frames;  // the engine frames its decoder must produce
  uint32_t ms = 0;              // its duration as the header tells it
};
Track wav_track(uint32_t rate, uint32_t bits, uint32_t frames);
// 44100 Hz stereo; offset shifts the sample pattern, so two tracks of one layout differ.
Track flac_track(uint32_t bits, uint32_t frames, uint32_t offset);
// The track's WAV encoded by ffmpeg with these output arguments, its index before the
// audio (in.wav and out.m4a of dir); "" when ffmpeg failed.
std::string m4a_of(const std::string& ffmpeg, const DataDir& dir, const Track& wav,
                   const std::vector<std::string>& codec);
// The engine's DSD-to-PCM conversion of a whole stereo track (layout.data), as engine frames.
std::vector<int32_t> dsd_as_pcm(const fixtures::DsdLayout& layout);

// ---- the tracks' server ----

// Serves bytes at /<name> with Range support; returns its address.
std::string serve(testhttp::HttpTestServer& server, const std::string& name, const std::string& bytes,
                  const std::string& type);
// The Range header of every request for path, in order ("" for none).
std::vector<std::string> ranges(const testhttp::HttpTestServer& server, const std::string& path);

// ---- the engine child ----

// `Halvex --engine` with its three pipes; its log is drained on a thread of its own so
// that the engine never blocks on a full log pipe.
class EngineChild {
 public:
  EngineChild() = default;
  ~EngineChild();
  EngineChild(const EngineChild&) = delete;
  EngineChild& operator=(const EngineChild&) = delete;

  // Spawns it with the folder as ProgramData (and the "NAME=value" entries of env; the
  // folder's virtual DAC unless env names the ALSA test DAC) and waits for its ready frame.
  void start(const DataDir& dir, const std::vector<std::string>& env = {});
  // One request and its answer; the events that come before the answer are collected.
  EngineAnswer ask(EngineOpcode op, const std::string& payload = {});
  int32_t request(EngineOpcode op, const std::string& payload = {}) { return ask(op, payload).result; }
  void play_now(const std::string& address, const std::string& type = "", uint32_t ms = 0);
  void set_next(const std::string& address, const std::string& type = "", uint32_t ms = 0);
  EngineStatus status();
  std::string current_uri();

  // Asks for the status until cond holds for it (bounded); every status seen is kept.
  template <typename F>
  bool status_until(F cond, uint64_t bound_ms = kPlayWaitMs) {
    const uint64_t end = platform::monotonic_ms() + bound_ms;
    for (;;) {
      // Counted before asking: events the controller sends while the answer is on its way
      // may overtake it, and the answer then still shows the state before them.
      const size_t events_before = events_.size();
      const EngineStatus s = status();
      seen_.push_back({s, events_before});
      if (cond(s)) return true;
      if (platform::monotonic_ms() > end) return false;
      platform::sleep_ms(2);
    }
  }
  // Events may follow the answer that showed their change: waits (bounded) for n of them.
  bool events_reach(size_t n) {
    return status_until([&](const EngineStatus&) { return events_.size() >= n; });
  }
  // Request 12, then the exit code 0.
  void shutdown();
  std::string log();

  std::vector<uint32_t> events_;
  struct Seen {
    EngineStatus status;
    size_t events_before;  // events received before this status was asked for
  };
  std::vector<Seen> seen_;

 private:
  void drain_log();

  platform::Process process_;
  platform::PipeHandle requests_ = platform::kInvalidPipe;
  platform::PipeHandle frames_ = platform::kInvalidPipe;
  platform::PipeHandle log_ = platform::kInvalidPipe;
  std::thread log_thread_;
  std::mutex log_mutex_;  // guards log_text_
  std::string log_text_;
};

inline bool stopped(const EngineStatus& s) { return s.state == 0; }

// The first frame at or after frame `from` of samples that is not silent; npos when none.
size_t first_audible_frame(const std::vector<int32_t>& samples, size_t from = 0);

// What a session is made with beyond its DAC.
struct SessionOptions {
  std::string ini_extra;                // further lines for Halvex.ini's main section
  std::string dac_ini_extra;            // further lines for the DAC's section of it
  std::vector<std::string> env;         // further "NAME=value" entries for the engine
  const testhttp::TestPki* tls = nullptr;  // the server speaks HTTPS with these
};

struct Session;
// The engine's logs reach the test on their own thread: waits (bounded) for the text.
bool logs_show(Session& t, const std::string& text);

// One engine with its folder, its DAC and an HTTP server for the queued tracks.
struct Session {
  explicit Session(const DacSpec& dac = {}, const std::string& tag = "", const SessionOptions& options = {});
  // Serves bytes at /<name>; returns its address.
  std::string serve(const std::string& name, const std::string& bytes, const std::string& type);
  // Writes the file; returns its "file:" address.
  std::string file(const std::string& name, const std::string& bytes);
  std::vector<int32_t> audible() { return audible_frames(capture_samples(dir)); }
  void set_dac_present(bool present) { playback::set_dac_present(dir, dac, present); }
  // The engine's log pipe and its log file together.
  std::string logs();

  DacSpec dac;
  DataDir dir;
  testhttp::HttpTestServer server;
  EngineChild engine;
  std::thread holder;  // lets go of a busy ALSA test DAC
  ~Session();
};

}  // namespace playback
