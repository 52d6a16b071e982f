// Kernel streaming on the virtual DACs (see ks.h): filters from the `[device ...]`
// sections that carry a ksPath, pins whose device clock runs on a thread per running pin,
// the WaveRT buffer read progressively half by half, WaveCyclic packets completed in
// order, and the removal notifications.
#include "platform/ks.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/audio_alsa.h"
#include "platform/ks_alsa.h"
#include "platform/rt_thread.h"

namespace platform {

namespace {

// Puts one kernel-streaming interface over two kinds of device: pins with alsa set pass their
// calls on to the ALSA code, and the others are simulated from configuration keys. Opening a
// filter reads the keys into a Config, and creating a pin copies it, so the filter may be closed
// first. Setting a pin running starts a clock thread that either loops over the pin's buffer or
// works through its queued writes, and leaving the run state joins it. Each simulated pin has its
// own mutex, while a global list of open pins lets a device-removal notice find the ones affected,
// fail their writes and run the registered callbacks.
struct Config {
  std::string device;  // the section's name
  std::string path, description;
  uint32_t jack = 0;
  // The index is the pin id. "in" marks a render pin, "out" changes the reported data flow and
  // "bridge" the reported communication.
  std::vector<std::string> pins;
  std::vector<KsDataRange> ranges;
  // Whether render pins offer looped and standard streaming; ks_create_pin refuses the kind that
  // is off.
  bool rt = true, cyclic = false;
  uint32_t register_bits = 64;  // 0: none
  // "none" makes ks_rt_packet_count fail and "stuck" keeps the count from moving; with any other
  // text it advances.
  std::string packet_count = "advance";
  bool audio_position = true;
  uint32_t framing = 0;
  uint32_t mute_nodes = 0;
  std::string usb_descriptor;  // hex
  // The number, counted from 1, of the one notification rt_clock leaves out. With 0 none is left
  // out.
  uint32_t skip_notification = 0;
  // Halves or packets after which the device's first run falls silent; 0 means it does not stall.
  uint32_t stall_after = 0;
  bool complete_at_once = false;
  uint32_t cancel_delay_ms = 0;
  uint32_t rt_extra_bytes = 0;
  bool refuse_acquire = false;
  std::vector<uint32_t> rates;
  // A format has to match one of these pairs exactly, as well as a listed rate and a range.
  std::vector<std::pair<uint32_t, uint32_t>> formats;  // valid, container
  std::string capture, log;
  // Divides playing times: at 2.0, a period of 10 ms takes 5 ms.
  double speed = 1.0;
};

std::string trim(const std::string& s) {
  // Text made only of spaces and tabs has no first character to keep and gives an empty string.
  const size_t a = s.find_first_not_of(" \t");
  if (a == std::string::npos) return "";
  return s.substr(a, s.find_last_not_of(" \t") - a + 1);
}

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  // Empty parts are dropped, so "44100, ,48000" gives two entries. The last part moves start past
  // the size, which ends the loop.
  while (start <= s.size()) {
    size_t p = s.find(sep, start);
    if (p == std::string::npos) p = s.size();
    const std::string part = trim(s.substr(start, p - start));
    if (!part.empty()) out.push_back(part);
    start = p + 1;
  }
  return out;
}

uint32_t num(const std::string& s, uint32_t fallback = 0) {
  if (s.empty()) return fallback;
  char* end = nullptr;
  // Base 0 takes decimal, 0x hex and octal with a leading 0. Text after the digits is ignored, no
  // digits at all give the fallback, and values beyond 32 bits are held at the maximum.
  const unsigned long v = std::strtoul(s.c_str(), &end, 0);
  return end == s.c_str() ? fallback : uint32_t(std::min<unsigned long>(v, 0xFFFFFFFFul));
}

// "16-32/44100-384000" or "float/44100-192000".
bool parse_range(const std::string& text, KsDataRange* r) {
  const size_t slash = text.find('/');
  if (slash == std::string::npos) return false;
  const std::string bits = text.substr(0, slash), rates = text.substr(slash + 1);
  // Without a dash both ends are the same: "24" becomes 24 to 24.
  auto pair = [](const std::string& t, uint32_t* lo, uint32_t* hi) {
    const size_t dash = t.find('-');
    *lo = num(t.substr(0, dash));
    *hi = dash == std::string::npos ? *lo : num(t.substr(dash + 1));
  };
  // A float range is kept with 32 bits but audio_pcm false, so format_taken passes over it.
  r->audio_pcm = bits != "float";
  if (r->audio_pcm) pair(bits, &r->min_bits, &r->max_bits);
  else r->min_bits = r->max_bits = 32;
  pair(rates, &r->min_rate, &r->max_rate);
  return true;
}

// Reads the keys once into a snapshot; an open filter and its pins keep these values if the
// configuration changes later.
Config config_of(const std::string& device) {
  auto key = [&](const char* k) { return audio_device_key(device, k); };
  Config c;
  c.device = device;
  c.path = key("ksPath");
  c.description = key("ksDescription").empty() ? device : key("ksDescription");
  c.jack = num(key("ksJack"));
  c.pins = split(key("ksPins").empty() ? "in" : key("ksPins"), ',');
  for (const std::string& r : split(key("rates"), ','))
    if (uint32_t v = num(r)) c.rates.push_back(v);
  for (const std::string& f : split(key("formats"), ',')) {
    const size_t slash = f.find('/');
    if (slash != std::string::npos) c.formats.emplace_back(num(f.substr(0, slash)), num(f.substr(slash + 1)));
  }
  // Explicit ranges win. Otherwise one range is built around the lists: rates 44100 and 192000
  // with formats 16/16 and 24/32 give 16 to 24 bits and 44100 to 192000 Hz. That span also covers
  // rates not listed, so format_taken checks the list as well.
  if (!key("ksRanges").empty()) {
    for (const std::string& t : split(key("ksRanges"), ',')) {
      KsDataRange r;
      if (parse_range(t, &r)) c.ranges.push_back(r);
    }
  } else if (!c.rates.empty() && !c.formats.empty()) {
    KsDataRange r;
    r.audio_pcm = true;
    r.min_bits = r.max_bits = c.formats[0].first;
    for (auto [valid, container] : c.formats) {
      r.min_bits = std::min(r.min_bits, valid);
      r.max_bits = std::max(r.max_bits, valid);
    }
    r.min_rate = *std::min_element(c.rates.begin(), c.rates.end());
    r.max_rate = *std::max_element(c.rates.begin(), c.rates.end());
    c.ranges.push_back(r);
  }
  // Once the key is set it decides both flags, so "cyclic" alone switches looped streaming off.
  if (!key("ksInterfaces").empty()) {
    const std::vector<std::string> ifs = split(key("ksInterfaces"), ',');
    c.rt = std::find(ifs.begin(), ifs.end(), "rt") != ifs.end();
    c.cyclic = std::find(ifs.begin(), ifs.end(), "cyclic") != ifs.end();
  }
  const std::string reg = key("ksPositionRegister");
  // A missing key means 64 bits; any text other than "32" or "64" means there is no register.
  c.register_bits = reg.empty() ? 64 : reg == "32" ? 32 : reg == "64" ? 64 : 0;
  if (!key("ksPacketCount").empty()) c.packet_count = key("ksPacketCount");
  c.audio_position = key("ksAudioPosition") != "0";
  c.framing = num(key("ksFraming"));
  c.mute_nodes = num(key("ksMuteNodes"));
  c.usb_descriptor = key("ksUsbDescriptor");
  c.skip_notification = num(key("ksSkipNotification"));
  c.stall_after = num(key("ksStallAfter"));
  c.complete_at_once = key("ksCompleteAtOnce") == "1";
  c.cancel_delay_ms = num(key("ksCancelDelayMs"));
  c.rt_extra_bytes = num(key("ksRtBufferExtra"));
  c.refuse_acquire = key("ksRefuseAcquire") == "1";
  c.capture = key("capture");
  c.log = key("log");
  const double speed = std::strtod(key("speed").c_str(), nullptr);
  // A missing or unreadable key parses as 0 and falls back to 1.0. The lower limit also keeps
  // duration_of from dividing by zero.
  c.speed = speed >= 0.01 ? speed : 1.0;
  return c;
}

void append_line(const std::string& path, const std::string& line) {
  if (path.empty()) return;
  // Opened in append mode for each line and written in one call, so pins sharing a log add to its
  // end. Failures are ignored, and an empty path means no log.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const std::string l = line + "\n";
  ssize_t n = ::write(fd, l.data(), l.size());
  (void)n;
  close(fd);
}

bool device_present(const std::string& device) {
  uint32_t state = 0;
  // A failed query counts as absent, the same as a state other than active.
  return audio_endpoint_state(device, &state) == kAudOk && state == kEndpointActive;
}

// Sections with a kernel-streaming filter, present ones only, in file order.
std::vector<std::string> filter_devices() {
  std::vector<EndpointInfo> all;
  audio_enumerate_endpoints(kEndpointActive, &all);
  std::vector<std::string> out;
  for (const EndpointInfo& e : all)
    if (!audio_device_key(e.id, "ksPath").empty()) out.push_back(e.id);
  return out;
}

// Runs of each device so far (ksStallAfter stalls only the first one).
std::mutex g_runs_mu;
std::map<std::string, uint32_t> g_runs;

}  // namespace

// The pin id indexes both cfg.pins and, for a card, pcms, so the two must keep the same length.
struct KsFilter {
  Config cfg;
  bool alsa = false;  // a card: a pin per playback PCM
  std::vector<AlsaPcm> pcms;
};

// Borrowed from the caller, not copied: data and io must stay valid until the write completes, and
// an aborted write has its data read as well.
struct Queued {
  const uint8_t* data;
  uint32_t bytes;
  KsIo* io;
};

struct KsPin {
  Config cfg;
  KsAlsaPin* alsa = nullptr;  // a pin of an ALSA card: nothing below but gone is used
  bool looped = false;
  WaveFormat fmt;
  std::mutex m;  // guards everything below
  std::condition_variable cv;
  uint32_t state = kKsStateStop;
  bool gone = false;
  bool stop_clock = false;
  bool opened = false;  // logged its open
  std::thread clock;
  int capture_fd = -1;
  // WaveRT
  std::vector<uint8_t> rt;
  RtEvent* notify = nullptr;
  // The clock thread updates both widths and a reader is given just one. The 32-bit one holds the
  // low bits of the total and wraps after 4 GiB.
  volatile uint64_t reg64 = 0;
  volatile uint32_t reg32 = 0;
  // Runs on over a stop and a new start; nothing resets it during the pin's life.
  uint64_t played_bytes = 0;
  uint32_t packets = 0;
  // WaveCyclic
  std::deque<Queued> queue;
};

namespace {

std::mutex g_pins_mu;  // guards g_pins
// Open pins of both kinds. The list does not own them; ks_pin_close takes a pin out before
// deleting it.
std::vector<KsPin*> g_pins;

// A pin may have several registrations. They are matched by pin address and stay until
// ks_unregister_removal takes them out.
struct Removal {
  uint64_t handle;
  KsPin* pin;
  KsRemovalFn fn;
  void* context;
};
std::mutex g_removal_mu;  // guards g_removals; held while callbacks run
std::vector<Removal> g_removals;
uint64_t g_next_handle = 1;
std::mutex g_watch_mu;  // guards g_watching (never held with the other locks here)
bool g_watching = false;

// Completes writes with a status: now, or after the device's cancel delay on a thread
// of its own (a slow driver), reading the data the way a device would.
void complete_later(std::vector<Queued> items, uint32_t status, uint32_t delay_ms) {
  auto finish = [](std::vector<Queued> list, uint32_t st) {
    for (const Queued& q : list) {
      volatile uint8_t sum = 0;
      // Touches one byte in each 64, so the caller's buffer has to remain readable until
      // completion, through any cancel delay.
      for (uint32_t i = 0; i < q.bytes; i += 64) sum = uint8_t(sum + q.data[i]);
      (void)sum;
      // Nothing counts as transferred. The status follows the byte count and the event comes last,
      // so a woken waiter sees a finished result.
      q.io->information = 0;
      q.io->status = st;
      if (q.io->event) q.io->event->set();
    }
  };
  if (items.empty()) return;
  if (delay_ms == 0) return finish(std::move(items), status);
  // The thread owns its copy of the list and does not use the pin, so the pin may be deleted
  // during the delay. The data and KsIo of each write must outlast it.
  std::thread([items = std::move(items), status, delay_ms, finish]() mutable {
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    finish(std::move(items), status);
  }).detach();
}

// Lock held: the queued writes leave the pin.
std::vector<Queued> take_queue_locked(KsPin* p) {
  // The entries are handed out so that callers can complete them after releasing the pin's lock.
  std::vector<Queued> out(p->queue.begin(), p->queue.end());
  p->queue.clear();
  return out;
}

// Runs in two stages. Under g_pins_mu it marks the pins whose device is absent and fails their
// writes; then, with that lock released, it runs the callbacks under g_removal_mu. A callback must
// therefore not register or unregister a removal, as it would wait for a lock its own thread
// holds.
uint32_t on_audio_change(uint32_t action, void*) {
  if (action != kInterfaceRemoval) return 0;
  std::vector<KsPin*> gone;
  {
    std::lock_guard<std::mutex> lk(g_pins_mu);
    for (KsPin* p : g_pins) {
      // The notice does not say which device left, so each open pin's device is looked up.
      if (device_present(p->cfg.device)) continue;
      std::vector<Queued> q;
      {
        std::lock_guard<std::mutex> g(p->m);
        // A pin already marked is passed over, so its removal is reported only once.
        if (p->gone) continue;
        p->gone = true;
        p->cv.notify_all();
        q = take_queue_locked(p);
      }
      // Called with p->m released; the ALSA pin has a lock and a queue of its own.
      if (p->alsa) ks_alsa_mark_gone(p->alsa);
      complete_later(std::move(q), kKsDeviceNotConnected, 0);
      gone.push_back(p);
    }
  }
  std::lock_guard<std::mutex> lk(g_removal_mu);
  // The pointers are only compared here, not followed, so a pin closed since the first stage is
  // not touched.
  for (KsPin* p : gone)
    for (const Removal& r : g_removals)
      if (r.pin == p) {
        r.fn(kKsRemovePending, r.context);
        r.fn(kKsRemoveComplete, r.context);
      }
  return 0;
}

// Registered once it succeeds (the device watch may not run yet at the first pin).
void ensure_watch() {
  std::lock_guard<std::mutex> lk(g_watch_mu);
  if (g_watching) return;
  uint64_t handle = 0;
  // A failed registration leaves the flag false, so the next pin created tries again.
  g_watching = audio_register_notification(on_audio_change, nullptr, &handle) == kAudOk;
}

// All of these must hold: a well-formed format, a listed rate, a listed pair of valid and
// container bits, and a PCM range around both. For 24 valid bits in 32 at 96000 Hz, "24/32" and
// 96000 must be listed and a range must include them.
bool format_taken(const Config& c, const WaveFormat& f) {
  if (!audio_format_well_formed(f)) return false;
  if (std::find(c.rates.begin(), c.rates.end(), f.samples_per_sec) == c.rates.end()) return false;
  bool pair = false;
  for (auto [valid, container] : c.formats)
    pair = pair || (valid == f.valid_bits_per_sample && container == f.bits_per_sample);
  if (!pair) return false;
  for (const KsDataRange& r : c.ranges) {
    if (r.audio_pcm && f.valid_bits_per_sample >= r.min_bits && f.valid_bits_per_sample <= r.max_bits &&
        f.samples_per_sec >= r.min_rate && f.samples_per_sec <= r.max_rate)
      return true;
  }
  return false;
}

bool render_pin(const Config& c, uint32_t pin) { return pin < c.pins.size() && c.pins[pin] == "in"; }

using Clock = std::chrono::steady_clock;

std::chrono::nanoseconds duration_of(const KsPin* p, uint64_t frames) {
  // 480 frames at 48000 Hz are 10,000,000 ns at speed 1.0 and half that at 2.0.
  return std::chrono::nanoseconds(int64_t(double(frames) * 1e9 / p->fmt.samples_per_sec / p->cfg.speed));
}

void capture_locked(KsPin* p, const uint8_t* data, size_t bytes) {
  // The capture file gets the raw sample bytes with no header. It is open only if a capture path
  // was configured and the pin has run.
  if (p->capture_fd < 0 || bytes == 0) return;
  ssize_t n = ::write(p->capture_fd, data, bytes);
  (void)n;
}

// Whether this run stalls after its n-th period.
bool stalls_at(KsPin* p, uint32_t periods, bool first_run) {
  return first_run && p->cfg.stall_after && periods >= p->cfg.stall_after;
}

// The WaveRT device: plays the buffer in a loop, reading each half in four steps while
// it plays it, and notifies at each half.
void rt_clock(KsPin* p, bool first_run) {
  std::unique_lock<std::mutex> lk(p->m);
  const uint32_t block = p->fmt.block_align;
  const uint32_t frames = uint32_t(p->rt.size() / block);
  // An odd frame goes to the second half: 961 frames split into 480 and 481, so the halves
  // together cover the buffer.
  const uint32_t half_frames[2] = {frames / 2, frames - frames / 2};
  auto t = Clock::now();
  uint32_t notifications = 0;
  for (uint64_t k = 0;; ++k) {
    const uint32_t h = uint32_t(k % 2);
    const uint32_t base = h ? half_frames[0] : 0;
    for (uint32_t j = 0; j < 4; ++j) {
      // Multiplying before dividing makes the steps meet without gaps: a half of 481 frames is cut
      // at 0, 120, 240, 360 and 481.
      const uint32_t from = half_frames[h] * j / 4, to = half_frames[h] * (j + 1) / 4;
      // Measured from the start of the half, not from the previous step, so small wake-up delays
      // do not add up.
      const auto due = t + duration_of(p, to);
      while (!p->stop_clock && !p->gone && Clock::now() < due) p->cv.wait_until(lk, due);
      if (p->stop_clock || p->gone) return;
      // This thread itself held up (a crowded machine, a capture write that blocked): the
      // clock resumes from now, as a DAC's would, instead of playing the halves it missed
      // at once, before the render thread could have filled them.
      const auto behind = Clock::now() - due;
      // Delays of up to one step, 2.5 ms for a half of 480 frames at 48 kHz, are caught up by the
      // next step. A longer one moves the whole schedule.
      if (behind > duration_of(p, half_frames[h] / 4)) t += behind;
      // A step is read when its last frame is due, so the engine must leave a half untouched until
      // it has been played.
      capture_locked(p, p->rt.data() + size_t(base + from) * block, size_t(to - from) * block);
      p->played_bytes += uint64_t(to - from) * block;
      p->reg64 = p->played_bytes;
      p->reg32 = uint32_t(p->played_bytes);
    }
    t += duration_of(p, half_frames[h]);
    ++notifications;
    // Counted before the notification, so the engine finds the new value when it wakes. A half
    // whose notification is left out still counts.
    if (p->cfg.packet_count != "stuck") ++p->packets;
    // The stall comes before the notification: with ksStallAfter at 3, the third half is played
    // and counted but only two notifications go out. The thread then waits to be stopped.
    if (stalls_at(p, notifications, first_run)) {
      p->cv.wait(lk, [p] { return p->stop_clock || p->gone; });
      return;
    }
    if (p->notify && notifications != p->cfg.skip_notification) p->notify->set();
  }
}

// The WaveCyclic device: plays the queued packets in order at its clock and completes
// each once played (or at once, ksCompleteAtOnce).
void cyclic_clock(KsPin* p, bool first_run) {
  std::unique_lock<std::mutex> lk(p->m);
  auto t = Clock::now();
  uint32_t periods = 0;
  for (;;) {
    // An empty queue only puts the clock to sleep; it goes on with the next write.
    p->cv.wait(lk, [p] { return p->stop_clock || p->gone || !p->queue.empty(); });
    if (p->stop_clock || p->gone) return;
    if (Clock::now() > t) t = Clock::now();  // starved: the schedule starts again
    // A copy, since a cancel may empty the queue while this thread waits for the packet's end.
    const Queued q = p->queue.front();
    // With ksCompleteAtOnce packets are completed as fast as they are queued, and no playing time
    // passes.
    if (!p->cfg.complete_at_once) {
      const auto due = t + duration_of(p, q.bytes / p->fmt.block_align);
      while (!p->stop_clock && !p->gone && Clock::now() < due) p->cv.wait_until(lk, due);
      if (p->stop_clock || p->gone) return;
      t = due;
      if (p->queue.empty() || p->queue.front().io != q.io) continue;  // cancelled meanwhile
    }
    p->queue.pop_front();
    capture_locked(p, q.data, q.bytes);
    q.io->information = q.bytes;
    q.io->status = kKsOk;
    if (q.io->event) q.io->event->set();
    // The packet that reaches the limit still completes. Later writes stay pending until they are
    // cancelled, the pin is stopped or closed, or the device goes.
    if (stalls_at(p, ++periods, first_run)) {
      p->cv.wait(lk, [p] { return p->stop_clock || p->gone; });
      return;
    }
  }
}

// The lock is held on entry and on return but released for the join, as the clock thread needs it
// to leave its wait. Other calls can change the pin in that gap, so callers must not rely on
// values read before. Clearing stop_clock afterwards lets the next run begin.
void stop_clock_locked(KsPin* p, std::unique_lock<std::mutex>& lk) {
  if (!p->clock.joinable()) return;
  p->stop_clock = true;
  p->cv.notify_all();
  lk.unlock();
  p->clock.join();
  lk.lock();
  p->stop_clock = false;
}

}  // namespace

uint32_t ks_enumerate_render_interfaces(std::vector<KsInterface>* out) {
  if (!out) return kKsInvalidParameter;
  out->clear();
  // With ALSA as the source the list holds the real cards; otherwise it holds the configured
  // devices that are present and have a ksPath.
  if (audio_source_is_alsa()) {
    ks_alsa_interfaces(out);
    return kKsOk;
  }
  for (const std::string& d : filter_devices()) {
    const Config c = config_of(d);
    out->push_back({c.path, c.description});
  }
  return kKsOk;
}

// The caller owns the filter and releases it with ks_filter_close. On failure *out is null.
uint32_t ks_filter_open(const std::string& path, KsFilter** out) {
  if (!out) return kKsInvalidParameter;
  *out = nullptr;
  std::vector<AlsaPcm> pcms;
  // A card path is tried first. Its filter gets one "in" pin per playback PCM with standard
  // streaming switched on, and no fixed ranges, because those are asked of the PCM.
  if (ks_alsa_card_pcms(path, &pcms)) {
    *out = new KsFilter{config_of(""), true, pcms};
    (*out)->cfg.pins.assign(pcms.size(), "in");
    (*out)->cfg.cyclic = true;
    (*out)->cfg.ranges.clear();
    return kKsOk;
  }
  for (const std::string& d : filter_devices()) {
    if (audio_device_key(d, "ksPath") != path) continue;
    *out = new KsFilter{config_of(d)};
    return kKsOk;
  }
  return kKsFileNotFound;
}

void ks_filter_close(KsFilter* f) { delete f; }

uint32_t ks_pin_count(KsFilter* f, uint32_t* count) {
  if (!f || !count) return kKsInvalidParameter;
  *count = uint32_t(f->cfg.pins.size());
  return kKsOk;
}

uint32_t ks_pin_dataflow(KsFilter* f, uint32_t pin, uint32_t* flow) {
  // A pin id out of range and a null argument give the same error. Only "out" reports 2; the
  // others, "bridge" included, report 1.
  if (!f || !flow || pin >= f->cfg.pins.size()) return kKsNotFound;
  *flow = f->cfg.pins[pin] == "out" ? 2 : 1;
  return kKsOk;
}

uint32_t ks_pin_communication(KsFilter* f, uint32_t pin, uint32_t* comm) {
  if (!f || !comm || pin >= f->cfg.pins.size()) return kKsNotFound;
  *comm = f->cfg.pins[pin] == "bridge" ? 0 : 1;
  return kKsOk;
}

uint32_t ks_pin_data_ranges(KsFilter* f, uint32_t pin, std::vector<KsDataRange>* out) {
  if (!f || !out || pin >= f->cfg.pins.size()) return kKsNotFound;
  // Asks the PCM itself on each call, which opens it, so the answer can change with the device. A
  // configured pin that does not render succeeds with an empty list.
  if (f->alsa) return ks_alsa_data_ranges(f->pcms[pin].open_name, out);
  *out = render_pin(f->cfg, pin) ? f->cfg.ranges : std::vector<KsDataRange>{};
  return kKsOk;
}

uint32_t ks_pin_interfaces(KsFilter* f, uint32_t pin, bool* looped, bool* standard) {
  if (!f || pin >= f->cfg.pins.size()) return kKsNotFound;
  const bool render = render_pin(f->cfg, pin);
  if (f->alsa) {
    // A PCM that cannot be opened at this moment also shows up as not looped, since the test has
    // to open it.
    if (looped) *looped = ks_alsa_mmap_ok(f->pcms[pin].open_name);
    if (standard) *standard = true;
    return kKsOk;
  }
  if (looped) *looped = render && f->cfg.rt;
  // Either pointer may be null. A configured pin that does not render reports standard streaming
  // only.
  if (standard) *standard = render ? f->cfg.cyclic : true;
  return kKsOk;
}

uint32_t ks_pin_category(KsFilter* f, uint32_t pin, uint32_t* category_low16) {
  // A ksJack of 0x301 gives 0x19E0 + 0x301 = 0x1CE1. A jack of 0 gives category 0.
  if (!f || !category_low16 || pin >= f->cfg.pins.size()) return kKsNotFound;
  // the GUID's first field is 0xDFF219E0 + terminal type in the USB audio categories
  *category_low16 = f->cfg.jack ? ((0x19E0 + f->cfg.jack) & 0xFFFF) : 0;
  return kKsOk;
}

uint32_t ks_topology_node_count(KsFilter* f, uint32_t* count) {
  if (!f || !count) return kKsInvalidParameter;
  *count = f->cfg.mute_nodes;
  return kKsOk;
}

uint32_t ks_node_set_mute(KsFilter* f, uint32_t node, bool mute) {
  // Node ids run from 0 up to the configured count. Muting is only written to the log and does not
  // touch the audio.
  if (!f || node >= f->cfg.mute_nodes) return kKsNotFound;
  append_line(f->cfg.log, std::string(mute ? "mute" : "unmute") + " node " + std::to_string(node));
  return kKsOk;
}

bool ks_usb_config_descriptor(const std::string& path, std::vector<uint8_t>* out) {
  if (!out) return false;
  out->clear();
  if (path.rfind(kKsAlsaPrefix, 0) == 0) return ks_alsa_usb_descriptor(path, out);
  KsFilter* f = nullptr;
  if (ks_filter_open(path, &f) != kKsOk) return false;
  const std::string hex = f->cfg.usb_descriptor;
  ks_filter_close(f);
  // Expects a hex digit, which the loop checks first. Setting bit 0x20 turns capitals into small
  // letters, so 'B' gives 11.
  auto nibble = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  // Two digits make a byte: "1aF0" gives 0x1A and 0xF0. A single digit at the end is ignored and
  // the result stops at 16384 bytes. A character that is not hex fails the call with earlier bytes
  // still in the list, so callers must go by the return value.
  for (size_t i = 0; i + 1 < hex.size() && out->size() < 16384; i += 2) {
    if (!std::isxdigit(static_cast<unsigned char>(hex[i])) || !std::isxdigit(static_cast<unsigned char>(hex[i + 1])))
      return false;
    out->push_back(uint8_t(nibble(hex[i]) * 16 + nibble(hex[i + 1])));
  }
  return !out->empty();
}

uint32_t ks_create_pin(KsFilter* f, uint32_t pin_id, bool looped, const WaveFormat& format, KsPin** out) {
  if (!f || !out) return kKsInvalidParameter;
  *out = nullptr;
  if (!render_pin(f->cfg, pin_id)) return kKsNotFound;
  // The kind of streaming is checked before the format, and either mismatch gives the same error.
  if (looped ? !f->cfg.rt : !f->cfg.cyclic) return kKsNoMatch;
  if (f->alsa) {
    KsAlsaPin* a = nullptr;
    const uint32_t err = ks_alsa_create_pin(f->pcms[pin_id].open_name, looped, format, &a);
    if (err != kKsOk) return err;
    ensure_watch();
    auto* p = new KsPin();
    p->cfg = f->cfg;
    // on_audio_change looks a pin's device up by this name, so a card's pin must carry its PCM's
    // name.
    p->cfg.device = f->pcms[pin_id].open_name;
    p->alsa = a;
    p->looped = looped;
    p->fmt = format;
    std::lock_guard<std::mutex> lk(g_pins_mu);
    g_pins.push_back(p);
    *out = p;
    return kKsOk;
  }
  if (!device_present(f->cfg.device)) return kKsDeviceNotConnected;
  if (!format_taken(f->cfg, format)) return kKsNoMatch;
  // The watch is set up before the pin is listed and with no other lock held.
  ensure_watch();
  auto* p = new KsPin();
  p->cfg = f->cfg;
  p->looped = looped;
  p->fmt = format;
  // The pin is listed only once it is filled in, because on_audio_change may look at it as soon as
  // the lock is free.
  std::lock_guard<std::mutex> lk(g_pins_mu);
  g_pins.push_back(p);
  *out = p;
  return kKsOk;
}

void ks_pin_close(KsPin* p) {
  if (!p) return;
  {
    std::lock_guard<std::mutex> lk(g_pins_mu);
    // Comes first: on_audio_change works on listed pins under g_pins_mu, so after this it can no
    // longer reach the pin, and the rest can take it apart.
    g_pins.erase(std::remove(g_pins.begin(), g_pins.end(), p), g_pins.end());
  }
  if (p->alsa) {
    ks_alsa_pin_close(p->alsa);
    delete p;
    return;
  }
  std::vector<Queued> q;
  {
    std::unique_lock<std::mutex> lk(p->m);
    // The clock thread works on the pin through a plain pointer, so it has to be joined before the
    // delete below.
    stop_clock_locked(p, lk);
    q = take_queue_locked(p);
    if (p->opened) append_line(p->cfg.log, "close");
    if (p->capture_fd >= 0) close(p->capture_fd);
  }
  complete_later(std::move(q), kKsOperationAborted, p->cfg.cancel_delay_ms);
  delete p;
}

uint32_t ks_pin_set_state(KsPin* p, uint32_t state) {
  // The run state is the highest value accepted.
  if (!p || state > kKsStateRun) return kKsInvalidParameter;
  if (p->alsa) return ks_alsa_set_state(p->alsa, state);
  std::vector<Queued> flushed;
  {
    std::unique_lock<std::mutex> lk(p->m);
    if (p->gone) return kKsDeviceNotConnected;
    // Repeating the current state does nothing, so a second run request does not start a second
    // clock.
    if (state == p->state) return kKsOk;
    // Leaves the pin's state as it was.
    if (state == kKsStateAcquire && p->cfg.refuse_acquire) return kKsGenFailure;
    if (state == kKsStateRun) {
      // Only on the pin's first run: later runs add a "start" line but no new "open", and they go
      // on writing to the same capture file.
      if (!p->opened) {
        p->opened = true;
        // In frames: a looped buffer of 7680 bytes at 8 bytes a frame gives 480. A standard pin
        // takes its first queued packet, or 0 if none is waiting.
        const uint32_t period = p->looped ? uint32_t(p->rt.size() / p->fmt.block_align / 2)
                                          : (p->queue.empty() ? 0 : p->queue.front().bytes / p->fmt.block_align);
        append_line(p->cfg.log, "open rate=" + std::to_string(p->fmt.samples_per_sec) +
                                    " valid=" + std::to_string(p->fmt.valid_bits_per_sample) +
                                    " container=" + std::to_string(p->fmt.bits_per_sample) +
                                    " period=" + std::to_string(period));
        if (!p->cfg.capture.empty())
          p->capture_fd = open(p->cfg.capture.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
      }
      bool first_run;
      {
        std::lock_guard<std::mutex> g(g_runs_mu);
        // Counted per device, so a second pin on it, or the same one run again, is not a first
        // run. A device not yet in the map starts at 0.
        first_run = g_runs[p->cfg.device]++ == 0;
      }
      append_line(p->cfg.log, "start");
      // The new thread first waits for the lock held here, so it sees the pin in its new state.
      p->clock = p->looped ? std::thread(rt_clock, p, first_run) : std::thread(cyclic_clock, p, first_run);
    } else if (p->state == kKsStateRun) {
      stop_clock_locked(p, lk);
      append_line(p->cfg.log, "stop");
    }
    // Only the stop state gives up queued writes; in the states between they wait for the next
    // run.
    if (state == kKsStateStop) flushed = take_queue_locked(p);
    p->state = state;
  }
  complete_later(std::move(flushed), kKsOperationAborted, p->cfg.cancel_delay_ms);
  return kKsOk;
}

uint32_t ks_pin_allocator_framing(KsPin* p, uint32_t* frames, uint32_t* frame_size) {
  if (!p) return kKsInvalidParameter;
  // The frame size comes from ksFraming, and without it the property does not exist. The frame
  // count is fixed at 4.
  if (p->alsa || p->cfg.framing == 0) return kKsNotFound;
  if (frames) *frames = 4;
  if (frame_size) *frame_size = p->cfg.framing;
  return kKsOk;
}

uint32_t ks_rt_buffer_with_notification(KsPin* p, uint32_t requested_bytes, uint32_t notifications,
                                        uint8_t** buffer, uint32_t* actual_bytes) {
  // Exactly two notifications are accepted, because rt_clock signals once per half.
  if (!p || !buffer || !actual_bytes || !p->looped || notifications != 2) return kKsInvalidParameter;
  if (p->alsa) return ks_alsa_rt_buffer(p->alsa, requested_bytes, buffer, actual_bytes);
  std::lock_guard<std::mutex> lk(p->m);
  if (p->gone) return kKsDeviceNotConnected;
  // the driver rounds down to whole frames, and may add some (ksRtBufferExtra)
  const uint32_t bytes = (requested_bytes + p->cfg.rt_extra_bytes) / p->fmt.block_align * p->fmt.block_align;
  // Rounding can leave nothing: 5 bytes with a frame of 8 become 0. A request of 3850 would become
  // 481 frames, or 3848 bytes.
  if (bytes == 0) return kKsInvalidParameter;
  // The buffer starts zeroed. A further call may move the memory and rt_clock reads the size only
  // when it starts, so the buffer must be settled before the pin runs.
  p->rt.assign(bytes, 0);
  *buffer = p->rt.data();
  *actual_bytes = bytes;
  return kKsOk;
}

uint32_t ks_rt_register_notification_event(KsPin* p, RtEvent* event) {
  if (!p || !event || !p->looped) return kKsInvalidParameter;
  if (p->alsa) {
    ks_alsa_set_notify(p->alsa, event);
    return kKsOk;
  }
  std::lock_guard<std::mutex> lk(p->m);
  // Null is refused above, so an event can be replaced but not taken back; it must stay valid
  // while the clock may signal it.
  p->notify = event;
  return kKsOk;
}

uint32_t ks_rt_position_register(KsPin* p, const volatile void** reg, uint32_t* bits) {
  if (!p || !reg || !bits || !p->looped) return kKsInvalidParameter;
  if (p->alsa) {
    *reg = ks_alsa_register(p->alsa);
    *bits = 64;
    return kKsOk;
  }
  // The register lies inside the pin and is read without a lock, so the address is good only until
  // the pin is closed.
  if (p->cfg.register_bits == 0) return kKsNotFound;
  *bits = p->cfg.register_bits;
  *reg = p->cfg.register_bits == 64 ? static_cast<const volatile void*>(&p->reg64)
                                    : static_cast<const volatile void*>(&p->reg32);
  return kKsOk;
}

uint32_t ks_rt_packet_count(KsPin* p, uint32_t* count) {
  if (!p || !count || !p->looped) return kKsInvalidParameter;
  if (p->alsa) {
    *count = ks_alsa_packet_count(p->alsa);
    return kKsOk;
  }
  // Refused before the lock is taken, as cfg does not change once the pin is created.
  if (p->cfg.packet_count == "none") return kKsNotFound;
  std::lock_guard<std::mutex> lk(p->m);
  *count = p->packets;
  return kKsOk;
}

uint32_t ks_audio_position(KsPin* p, uint64_t* play_offset) {
  if (!p || !play_offset) return kKsInvalidParameter;
  if (p->alsa) {
    *play_offset = ks_alsa_play_offset(p->alsa);
    return kKsOk;
  }
  // Without audio position support the call fails instead of giving 0. Otherwise a looped total is
  // folded into the buffer: 11520 bytes played in a buffer of 7680 give offset 3840.
  if (!p->cfg.audio_position) return kKsNotFound;
  std::lock_guard<std::mutex> lk(p->m);
  *play_offset = p->looped && !p->rt.empty() ? p->played_bytes % p->rt.size() : p->played_bytes;
  return kKsOk;
}

uint32_t ks_write_stream(KsPin* p, const uint8_t* data, uint32_t bytes, KsIo* io) {
  if (p && p->alsa && data && io && !p->looped) return ks_alsa_write(p->alsa, data, bytes, io);
  // A write to a configured pin must hold whole frames and at least one, since cyclic_clock
  // derives its playing time from the frame count.
  if (!p || !data || !io || p->looped || p->alsa || bytes == 0 || bytes % p->fmt.block_align) return kKsInvalidParameter;
  std::lock_guard<std::mutex> lk(p->m);
  if (p->gone) return kKsDeviceNotConnected;
  // Armed and reset before queuing and under the lock, so the clock thread cannot complete the
  // write before it is marked pending.
  ks_io_arm(io);
  if (io->event) io->event->reset();
  p->queue.push_back({data, bytes, io});
  p->cv.notify_all();
  return kKsIoPending;
}

uint32_t ks_io_result(const KsIo* io, uint32_t* bytes) {
  if (!io) return kKsInvalidParameter;
  // Read once, so the test and the returned value agree even if the write completes in between.
  // The byte count is read only after the status has left pending.
  const uint32_t status = io->status;
  if (status == kKsStatusPending) return kKsIoIncomplete;
  if (bytes) *bytes = io->information;
  return status;
}

void ks_cancel_io(KsPin* p) {
  if (!p) return;
  if (p->alsa) return ks_alsa_cancel(p->alsa);
  std::vector<Queued> q;
  {
    std::lock_guard<std::mutex> lk(p->m);
    // The pin keeps its state. If the clock was waiting out one of these packets, it sees that the
    // head of the queue has changed and does not complete it again.
    q = take_queue_locked(p);
    p->cv.notify_all();
  }
  complete_later(std::move(q), kKsOperationAborted, p->cfg.cancel_delay_ms);
}

// A pin whose removal was already reported gets no callback for a later registration, since
// on_audio_change reports each pin once.
uint32_t ks_register_removal(KsPin* p, KsRemovalFn fn, void* context, uint64_t* handle) {
  if (!p || !fn || !handle) return kKsInvalidParameter;
  std::lock_guard<std::mutex> lk(g_removal_mu);
  *handle = g_next_handle++;
  g_removals.push_back({*handle, p, fn, context});
  return kKsOk;
}

// After this returns the callback is not running and will not be called again, so its context may
// be freed. It must not be called from inside a callback, which already runs under this lock.
void ks_unregister_removal(uint64_t handle) {
  std::lock_guard<std::mutex> lk(g_removal_mu);  // waits for a delivery in progress
  g_removals.erase(std::remove_if(g_removals.begin(), g_removals.end(),
                                  [&](const Removal& r) { return r.handle == handle; }),
                   g_removals.end());
}

}  // namespace platform
