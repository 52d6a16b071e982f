// The playback tests' folder, capture, tracks and engine child (see playback_support.h).
#include "engine/tests/playback_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "common/testing/audio_fixtures.h"
#include "common/testing/tools.h"
#include "engine/decode/decode.h"
#include "engine/decode/dsd_convert.h"
#include "platform/fs.h"

namespace fs = std::filesystem;

namespace playback {

std::string halvex_path() { return std::string(ORVEL_BINARY_DIR) + "/renderer/Halvex"; }

DataDir::DataDir(const std::string& tag) {
  // Outside a test (the benchmarks) the folder is named after the tag alone.
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string name = "orvel-playback-" + std::to_string(platform::current_process_id()) + "-" +
                           (test ? test->name() : "run") + tag;
  path_ = fs::temp_directory_path() / name;
  fs::remove_all(path_);
  fs::create_directories(path_ / "Halvex");
}

DataDir::~DataDir() { fs::remove_all(path_); }

void DataDir::write(const std::string& name, const std::string& bytes) const {
  ASSERT_TRUE(platform::write_file_replace(file(name), bytes, platform::ReplaceMode::kReplaceOnly));
}

const char* dac_kind_name(DacKind kind) { return kind == DacKind::kAlsa ? "alsa" : "virtual"; }

fixtures::AlsaDacSpec alsa_spec(const DacSpec& dac) {
  return {.card = "Orvel Test Card",
          .pcm = kDac,
          .rates = dac.rates,
          .formats = dac.formats,
          .speed = dac.speed,
          .mmap = dac.alsa_mmap};
}

std::string dac_name(DacKind kind) {
  return kind == DacKind::kAlsa ? std::string(kDac) + " (Orvel Test Card)" : std::string(kDac);
}

void write_virtual_dac(const DataDir& dir, const DacSpec& dac, bool present) {
  dir.write("audio-devices.ini",
            "[device " + std::string(kDac) + "]\npresent=" + (present ? "1" : "0") +
                "\ninstanceId=USB\\VID_20B1&PID_0008\\1\nformFactor=10\nrates=" + dac.rates +
                "\nformats=" + dac.formats + "\nspeed=" + std::to_string(dac.speed) +
                "\ndefaultPeriodMs=10\nminPeriodMs=1\nbusyMs=" + std::to_string(dac.busy_ms) +
                "\ncapture=" + dir.file("capture.raw") + "\nlog=" + dir.file("device.log") + "\n" + dac.ks);
}

// The DAC at the given speed, capturing into capture.raw.
std::vector<std::string> write_dac(const DataDir& dir, const DacSpec& dac) {
  if (dac.kind == DacKind::kAlsa) return fixtures::AlsaTestDac(dir.str(), alsa_spec(dac)).env();
  write_virtual_dac(dir, dac, dac.present);
  return {"ORVEL_AUDIO_DEVICES=" + dir.file("audio-devices.ini")};
}

void set_dac_present(const DataDir& dir, const DacSpec& dac, bool present) {
  if (dac.kind == DacKind::kVirtual) return write_virtual_dac(dir, dac, present);
  fixtures::AlsaTestDac alsa(dir.str(), alsa_spec(dac), false);
  if (present)
    alsa.plug();
  else
    alsa.unplug();
}

// Small buffers, the engine log on, the DAC never released, and the DAC's own section:
// WASAPI exclusive, long periods (the device runs 20 times faster than real time), every
// source depth played in the DAC's 24 valid bits (so a bit-depth change is no format
// change).
void write_ini(const DataDir& dir, const std::string& extra, const std::string& dac_extra, const std::string& name) {
  const bool wdmks = name.rfind("wdmks:", 0) == 0;
  const std::string section = wdmks ? name.substr(6) : name, backend = wdmks ? "wdmks" : "wasapi";
  dir.write("Halvex/Halvex.ini", "logFile=" + dir.file("Halvex/Halvex.log") +
                                     "\nengineLogLevel=2\nstreamBufMb=4\noutputBufMb=4\noutputDevice=" + name +
                                     "\nidleTimeoutSec=0\npinCores=0\n" + extra + "\n[DAC " + section +
                                     "]\nbackendPriority=" + backend + "\nlatencyMs=200\nbitDepthMode=0\n" +
                                     dac_extra);
}

// The capture as interleaved samples of the 24-in-32 container.
std::vector<int32_t> capture_samples(const DataDir& dir) {
  const std::string bytes = platform::read_file(dir.file("capture.raw")).value_or("");
  std::vector<int32_t> out(bytes.size() / 4);
  if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * 4);
  return out;
}

// Without the silence before the first and after the last audible frame.
std::vector<int32_t> audible_span(const std::vector<int32_t>& s) {
  size_t first = 0, last = s.size() / 2;
  while (first < last && s[2 * first] == 0 && s[2 * first + 1] == 0) ++first;
  while (last > first && s[2 * last - 2] == 0 && s[2 * last - 1] == 0) --last;
  return std::vector<int32_t>(s.begin() + 2 * first, s.begin() + 2 * last);
}

// The device plays a period of silence whenever the render thread misses one (a busy test
// machine); those periods are whole and lie on the period grid of a single open, unlike
// silence the engine itself writes between two tracks.
std::vector<int32_t> without_missed_periods(const std::vector<int32_t>& s, size_t period_frames) {
  std::vector<int32_t> out;
  const size_t n = 2 * period_frames;
  for (size_t at = 0; at < s.size(); at += n) {
    const auto from = s.begin() + at, to = s.begin() + std::min(s.size(), at + n);
    if (to - from == static_cast<ptrdiff_t>(n) && std::all_of(from, to, [](int32_t v) { return v == 0; })) continue;
    out.insert(out.end(), from, to);
  }
  return out;
}

// Every non-silent frame, in order.
std::vector<int32_t> audible_frames(const std::vector<int32_t>& s) {
  std::vector<int32_t> out;
  for (size_t f = 0; f + 1 < s.size(); f += 2)
    if (s[f] != 0 || s[f + 1] != 0) out.insert(out.end(), {s[f], s[f + 1]});
  return out;
}

// What the DAC receives of engine frames: the top 24 bits.
std::vector<int32_t> at_dac(std::vector<int32_t> frames) {
  for (int32_t& v : frames) v = static_cast<int32_t>(static_cast<uint32_t>(v) & 0xFFFFFF00u);
  return frames;
}

std::vector<int32_t> joined(std::vector<int32_t> a, const std::vector<int32_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// "" when got equals want, else where and how they part.
std::string frame_difference(const std::vector<int32_t>& got, const std::vector<int32_t>& want) {
  const size_t n = std::min(got.size(), want.size());
  for (size_t i = 0; i < n; ++i) {
    if (got[i] != want[i])
      return "frame " + std::to_string(i / 2) + " differs (" + std::to_string(got.size() / 2) +
             " frames captured, " + std::to_string(want.size() / 2) + " expected)";
  }
  if (got.size() != want.size())
    return std::to_string(got.size() / 2) + " frames captured, " + std::to_string(want.size() / 2) +
           " expected";
  return "";
}

// The frames of `part` begin at `at` in `s` (frame indices).
bool frames_at(const std::vector<int32_t>& s, size_t at, const std::vector<int32_t>& part) {
  return 2 * at + part.size() <= s.size() && std::equal(part.begin(), part.end(), s.begin() + 2 * at);
}

// got is track[0..k) then track[j..end); j, or npos.
size_t resumed_at(const std::vector<int32_t>& got, const std::vector<int32_t>& track) {
  size_t k = 0;
  while (2 * k + 1 < got.size() && 2 * k + 1 < track.size() && got[2 * k] == track[2 * k] &&
         got[2 * k + 1] == track[2 * k + 1])
    ++k;
  if (2 * k >= got.size()) return std::string::npos;
  const size_t rest = got.size() / 2 - k;
  if (rest > track.size() / 2) return std::string::npos;
  const size_t j = track.size() / 2 - rest;
  if (!std::equal(got.begin() + 2 * k, got.end(), track.begin() + 2 * j)) return std::string::npos;
  return j;
}

// got is first[0..k) followed by the whole of second, for some k <= first's length.
std::string cut_then_whole(const std::vector<int32_t>& got, const std::vector<int32_t>& first,
                           const std::vector<int32_t>& second) {
  if (got.size() < second.size()) return "only " + std::to_string(got.size() / 2) + " frames captured";
  const size_t k = got.size() - second.size();
  if (k > first.size()) return std::to_string(k / 2) + " frames before the second track, more than the first has";
  const std::string head = frame_difference(std::vector<int32_t>(got.begin(), got.begin() + k),
                                            std::vector<int32_t>(first.begin(), first.begin() + k));
  if (!head.empty()) return "first track: " + head;
  const std::string tail = frame_difference(std::vector<int32_t>(got.begin() + k, got.end()), second);
  return tail.empty() ? "" : "second track: " + tail;
}

Track wav_track(uint32_t rate, uint32_t bits, uint32_t frames) {
  const fixtures::PcmLayout layout{.rate = rate, .bits = bits, .frames = frames};
  const fixtures::Bytes b = fixtures::make_wav(layout);
  return {std::string(b.begin(), b.end()), fixtures::expected_frames(layout),
          static_cast<uint32_t>(uint64_t{frames} * 1000 / rate)};
}

// Sample patterns start again at frame 0 in every track; the offset keeps two tracks of
// the same layout apart, so a frame of one cannot pass for the other's.
Track flac_track(uint32_t bits, uint32_t frames, uint32_t offset) {
  const fixtures::FlacLayout layout{.bits = bits, .frames = frames};
  std::vector<int32_t> samples(size_t{frames} * 2);
  for (uint32_t f = 0; f < frames; ++f)
    for (uint32_t c = 0; c < 2; ++c) samples[2 * f + c] = fixtures::pattern_sample(f + offset, c, bits);
  const fixtures::Bytes b = fixtures::make_flac(layout, samples);
  return {std::string(b.begin(), b.end()), fixtures::frames_of(samples, 2, bits),
          static_cast<uint32_t>(uint64_t{frames} * 1000 / 44100)};
}

std::string m4a_of(const std::string& ffmpeg, const DataDir& dir, const Track& wav, const std::vector<std::string>& codec) {
  dir.write("in.wav", wav.bytes);
  std::vector<std::string> args = {"-v", "error", "-y", "-i", dir.file("in.wav")};
  args.insert(args.end(), codec.begin(), codec.end());
  args.insert(args.end(), {"-movflags", "+faststart", dir.file("out.m4a")});
  EXPECT_TRUE(fixtures::run_tool(ffmpeg, args));
  const auto bytes = platform::read_file(dir.file("out.m4a"));
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

// Each channel through a converter of its own, from a fresh history, as the engine does.
std::vector<int32_t> dsd_as_pcm(const fixtures::DsdLayout& layout) {
  dsd_conv_tables();
  const size_t n = layout.data[0].size();
  std::vector<int32_t> frames(2 * n);
  std::vector<float> out(n);
  for (int c = 0; c < 2; ++c) {
    DsdConverter conv = dsd_conv_new();
    dsd_conv_translate(&conv, static_cast<uint32_t>(n), layout.data[c].data(), 1, false, out.data(), 1);
    for (size_t i = 0; i < n; ++i) frames[2 * i + c] = dec_float_sample(out[i]);
  }
  return frames;
}

// Waits (bounded) until the capture holds at least `frames` audible frames.
bool capture_reaches(const DataDir& dir, size_t frames) {
  const uint64_t end = platform::monotonic_ms() + kPlayWaitMs;
  while (audible_frames(capture_samples(dir)).size() < 2 * frames) {
    if (platform::monotonic_ms() > end) return false;
    platform::sleep_ms(5);
  }
  return true;
}

// Waits (bounded) until the last audible frames of the capture are `last`.
bool capture_ends_with(const DataDir& dir, const std::vector<int32_t>& last) {
  const uint64_t end = platform::monotonic_ms() + kPlayWaitMs;
  for (;;) {
    const std::vector<int32_t> got = audible_frames(capture_samples(dir));
    if (got.size() >= last.size() && std::equal(last.begin(), last.end(), got.end() - last.size())) return true;
    if (platform::monotonic_ms() > end) return false;
    platform::sleep_ms(5);
  }
}

// Waits (bounded) until the capture grew by `frames` frames of any kind.
void capture_grows(const DataDir& dir, size_t frames) {
  const size_t target = capture_samples(dir).size() + 2 * frames;
  const uint64_t end = platform::monotonic_ms() + kPlayWaitMs;
  while (capture_samples(dir).size() < target && platform::monotonic_ms() < end) platform::sleep_ms(2);
}

std::string device_log(const DataDir& dir) { return platform::read_file(dir.file("device.log")).value_or(""); }

// The period in frames of the first open at this rate in the device log; 0 when none.
size_t period_of_open(const std::string& log, uint32_t rate) {
  const size_t at = log.find("open rate=" + std::to_string(rate) + " ");
  if (at == std::string::npos) return 0;
  const size_t p = log.find("period=", at);
  return p == std::string::npos ? 0 : std::stoul(log.substr(p + 7));
}

size_t open_at(const std::string& log, uint32_t rate, uint32_t container) {
  const std::string head = "open rate=" + std::to_string(rate) + " ";
  const std::string want = "container=" + std::to_string(container) + " ";
  for (size_t at = log.find(head); at != std::string::npos; at = log.find(head, at + 1)) {
    const std::string line = log.substr(at, log.find('\n', at) - at);
    if (line.find(want) != std::string::npos) return at;
  }
  return std::string::npos;
}

// The program's listing on stdout, with the devices the env names.
std::string run_listing(const std::string& option, const DataDir& dir, const std::vector<std::string>& env) {
  dir.write("Halvex/Halvex.ini", "streamBufMb=4\noutputBufMb=4\n");
  platform::PipeHandle out_r, out_w;
  EXPECT_EQ(platform::pipe_create(&out_r, &out_w), 0);
  platform::SpawnOptions o;
  o.program = halvex_path();
  o.args = {option};
  o.stdout_fd = out_w;
  o.env = {"ProgramData=" + dir.str(), "ORVEL_LOCK_DIR=" + dir.str()};
  o.env.insert(o.env.end(), env.begin(), env.end());
  platform::Process p;
  EXPECT_EQ(platform::process_spawn(o, &p), platform::kProcessOk);
  platform::pipe_close(out_w);
  std::string text;
  char buf[4096];
  for (;;) {
    size_t got = 0;
    const int rc = platform::pipe_read_exact(out_r, buf, sizeof buf, kPipeWaitMs, &got);
    text.append(buf, got);
    if (rc != platform::kPipeOk) break;
  }
  platform::pipe_close(out_r);
  EXPECT_EQ(platform::process_wait(p, kPipeWaitMs), platform::kProcessOk);
  EXPECT_EQ(p.exit_code, 0);
  platform::process_close(p);
  return text;
}

// ---------------------------------------------------------------- the engine child

EngineChild::~EngineChild() {
  if (platform::process_running(process_)) platform::process_terminate(process_);
  platform::process_wait(process_, kPipeWaitMs);
  platform::process_close(process_);
  platform::pipe_close(requests_);
  if (log_thread_.joinable()) log_thread_.join();
  platform::pipe_close(frames_);
  platform::pipe_close(log_);
}

void EngineChild::start(const DataDir& dir, const std::vector<std::string>& env) {
  platform::PipeHandle in_r, in_w, out_r, out_w, err_r, err_w;
  ASSERT_EQ(platform::pipe_create(&in_r, &in_w), 0);
  ASSERT_EQ(platform::pipe_create(&out_r, &out_w), 0);
  ASSERT_EQ(platform::pipe_create(&err_r, &err_w), 0);
  platform::SpawnOptions o;
  o.program = halvex_path();
  o.args = {"--engine"};
  o.stdin_fd = in_r;
  o.stdout_fd = out_w;
  o.stderr_fd = err_w;
  o.env = {"ProgramData=" + dir.str(), "ORVEL_LOCK_DIR=" + dir.str(), "ORVEL_NO_REALTIME=1"};
  const bool alsa = std::any_of(env.begin(), env.end(),
                                [](const std::string& e) { return e.rfind("ORVEL_ALSA_CARDS=", 0) == 0; });
  if (!alsa) o.env.push_back("ORVEL_AUDIO_DEVICES=" + dir.file("audio-devices.ini"));
  o.env.insert(o.env.end(), env.begin(), env.end());
  ASSERT_EQ(platform::process_spawn(o, &process_), platform::kProcessOk);
  platform::pipe_close(in_r);
  platform::pipe_close(out_w);
  platform::pipe_close(err_w);
  requests_ = in_w;
  frames_ = out_r;
  log_ = err_r;
  log_thread_ = std::thread([this] { drain_log(); });
  EngineFrame ready;
  ASSERT_EQ(read_frame(frames_, &ready, kPipeWaitMs), 0);
  ASSERT_EQ(ready.type, kFrameReady) << log();
}

EngineAnswer EngineChild::ask(EngineOpcode op, const std::string& payload) {
  EngineAnswer a;
  EXPECT_EQ(write_frame(requests_, static_cast<uint8_t>(op), payload, kPipeWaitMs), 0);
  for (;;) {
    EngineFrame f;
    if (read_frame(frames_, &f, kPipeWaitMs) != 0) {
      ADD_FAILURE() << "no answer to request " << int(op) << "\n" << log();
      return a;
    }
    if (f.type == kFrameEvent) {
      events_.push_back(decode_event(f.payload));
      continue;
    }
    EXPECT_EQ(f.type, kFrameAnswer);
    EXPECT_TRUE(decode_answer(f.payload, &a));
    return a;
  }
}

void EngineChild::play_now(const std::string& address, const std::string& type, uint32_t ms) {
  EXPECT_EQ(request(EngineOpcode::kPlayNow, encode_track_request(address, type, ms)), 0);
}

void EngineChild::set_next(const std::string& address, const std::string& type, uint32_t ms) {
  EXPECT_EQ(request(EngineOpcode::kSetNext, encode_track_request(address, type, ms)), 0);
}

EngineStatus EngineChild::status() {
  EngineStatus s;
  EXPECT_TRUE(decode_status(ask(EngineOpcode::kStatus).extra, &s));
  return s;
}

std::string EngineChild::current_uri() { return decode_current_uri(ask(EngineOpcode::kCurrentUri).extra); }

void EngineChild::shutdown() {
  EXPECT_EQ(request(EngineOpcode::kShutdown), 0);
  EXPECT_EQ(platform::process_wait(process_, kPipeWaitMs), platform::kProcessOk);
  EXPECT_EQ(process_.exit_code, 0);
}

std::string EngineChild::log() {
  std::lock_guard<std::mutex> lock(log_mutex_);
  return log_text_;
}

// A byte at a time: a read of a whole block would hold back the last lines until the
// block fills, and a test may wait for one of those.
void EngineChild::drain_log() {
  char buf[1];
  for (;;) {
    size_t got = 0;
    const int rc = platform::pipe_read_exact(log_, buf, sizeof buf, -1, &got);
    {
      std::lock_guard<std::mutex> lock(log_mutex_);
      log_text_.append(buf, got);
    }
    if (rc != platform::kPipeOk) return;
  }
}

size_t first_audible_frame(const std::vector<int32_t>& s, size_t from) {
  for (size_t f = from; 2 * f + 1 < s.size(); ++f)
    if (s[2 * f] != 0 || s[2 * f + 1] != 0) return f;
  return std::string::npos;
}

// The ALSA test DAC takes 32 valid bits wherever it takes a 32-bit container: a cap of 24
// makes it play what the virtual DAC of the same DacSpec plays.
Session::Session(const DacSpec& dac_spec, const std::string& tag, const SessionOptions& options)
    : dac(dac_spec), dir(tag + (dac_spec.kind == DacKind::kAlsa ? "-alsa" : "")), server(options.tls) {
  std::vector<std::string> env = write_dac(dir, dac);
  const bool alsa = dac.kind == DacKind::kAlsa;
  write_ini(dir, options.ini_extra, (alsa ? "maxBitDepth=24\n" : "") + options.dac_ini_extra,
            (dac.ks.empty() ? "" : "wdmks:") + dac_name(dac.kind));
  env.insert(env.end(), options.env.begin(), options.env.end());
  engine.start(dir, env);
  // the virtual DAC is busy from its load on; the ALSA test DAC from now, once the engine
  // has probed it
  if (alsa && dac.busy_ms) {
    fixtures::AlsaTestDac held(dir.str(), alsa_spec(dac), false);
    held.set_busy(true);
    holder = std::thread([held, ms = dac.busy_ms]() mutable {
      platform::sleep_ms(ms);
      held.set_busy(false);
    });
  }
}

Session::~Session() {
  if (holder.joinable()) holder.join();
}

std::string Session::logs() {
  return engine.log() + platform::read_file(dir.file("Halvex/Halvex.log")).value_or("");
}

bool logs_show(Session& t, const std::string& text) {
  const uint64_t end = platform::monotonic_ms() + kPipeWaitMs;
  while (t.logs().find(text) == std::string::npos) {
    if (platform::monotonic_ms() > end) return false;
    platform::sleep_ms(5);
  }
  return true;
}

std::string serve(testhttp::HttpTestServer& server, const std::string& name, const std::string& bytes,
                  const std::string& type) {
  server.route("/" + name, [bytes, type](const testhttp::Request& r) { return testhttp::ranged_reply(r, bytes, type); });
  return server.base_url() + "/" + name;
}

std::vector<std::string> ranges(const testhttp::HttpTestServer& server, const std::string& path) {
  std::vector<std::string> out;
  for (const testhttp::Request& r : server.requests()) {
    if (r.path != path) continue;
    const auto it = r.headers.find("range");
    out.push_back(it == r.headers.end() ? "" : it->second);
  }
  return out;
}

std::string Session::serve(const std::string& name, const std::string& bytes, const std::string& type) {
  return playback::serve(server, name, bytes, type);
}

std::string Session::file(const std::string& name, const std::string& bytes) {
  dir.write(name, bytes);
  return dir.url(name);
}

}  // namespace playback
