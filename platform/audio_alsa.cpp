// ALSA sound cards as exclusive-mode render endpoints (see audio_alsa.h): the card list,
// sysfs identities, hw-params format tests, the poll-driven writer and the /dev/snd watch.
#include "platform/audio_alsa.h"

#include <alsa/asoundlib.h>
#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include "platform/fs.h"
#include "platform/rt_thread.h"
#include "platform/system.h"

namespace platform {

namespace {

// One playback PCM of a card, as the card list gives it.
struct CardPcm {
  std::string card_name;  // "Topping D90"
  std::string pcm_name;   // "USB Audio"
  std::string open_name;  // "hw:CARD=D90,DEV=0"
  std::string sysfs;      // the card's device folder in sysfs
};

constexpr int64_t kDefaultPeriod100ns = 100000;  // 10 ms

std::once_flag g_lib_once;

void quiet_errors(const char*, int, const char*, int, const char*, ...) {}

// alsa-lib reports its errors on stderr, which is the engine's log pipe: our codes say it.
// The configuration is parsed on a thread of its own with a full stack, whichever thread
// (the render thread's stack is 64 KiB) comes first.
void lib_init() {
  std::call_once(g_lib_once, [] {
    snd_lib_error_set_handler(quiet_errors);
    std::thread([] { snd_config_update(); }).join();
  });
}

std::string trim(const std::string& s) {
  const size_t a = s.find_first_not_of(" \t\r\n");
  if (a == std::string::npos) return "";
  return s.substr(a, s.find_last_not_of(" \t\r\n") - a + 1);
}

std::string test_card_list_path() { return get_env("ORVEL_ALSA_CARDS").value_or(""); }

// The test card list: one section per playback PCM.
//   [pcm <open name>]
//   card=<card name>
//   name=<PCM name>
//   sysfs=<device folder>
std::vector<CardPcm> parse_card_list(const std::string& text) {
  std::vector<CardPcm> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    const std::string line = trim(text.substr(pos, nl - pos));
    pos = nl + 1;
    if (line.size() > 6 && line.rfind("[pcm ", 0) == 0 && line.back() == ']') {
      out.push_back({});
      out.back().open_name = trim(line.substr(5, line.size() - 6));
      continue;
    }
    const size_t eq = line.find('=');
    if (out.empty() || eq == std::string::npos) continue;
    const std::string key = trim(line.substr(0, eq)), value = trim(line.substr(eq + 1));
    if (key == "card") out.back().card_name = value;
    if (key == "name") out.back().pcm_name = value;
    if (key == "sysfs") out.back().sysfs = value;
  }
  return out;
}

// The machine's cards: every card's playback PCMs, through its control device.
std::vector<CardPcm> machine_cards() {
  std::vector<CardPcm> out;
  int card = -1;
  while (snd_card_next(&card) == 0 && card >= 0) {
    char ctl_name[32];
    snprintf(ctl_name, sizeof ctl_name, "hw:%d", card);
    snd_ctl_t* ctl = nullptr;
    if (snd_ctl_open(&ctl, ctl_name, SND_CTL_NONBLOCK) < 0) continue;
    snd_ctl_card_info_t* info;
    snd_ctl_card_info_alloca(&info);
    if (snd_ctl_card_info(ctl, info) < 0) {
      snd_ctl_close(ctl);
      continue;
    }
    const std::string id = snd_ctl_card_info_get_id(info);
    const std::string name = snd_ctl_card_info_get_name(info);
    int dev = -1;
    while (snd_ctl_pcm_next_device(ctl, &dev) == 0 && dev >= 0) {
      snd_pcm_info_t* pcm;
      snd_pcm_info_alloca(&pcm);
      snd_pcm_info_set_device(pcm, unsigned(dev));
      snd_pcm_info_set_subdevice(pcm, 0);
      snd_pcm_info_set_stream(pcm, SND_PCM_STREAM_PLAYBACK);
      if (snd_ctl_pcm_info(ctl, pcm) < 0) continue;  // a capture-only device
      out.push_back({name, snd_pcm_info_get_name(pcm), "hw:CARD=" + id + ",DEV=" + std::to_string(dev),
                     "/sys/class/sound/card" + std::to_string(card) + "/device"});
    }
    snd_ctl_close(ctl);
  }
  return out;
}

std::vector<CardPcm> card_list() {
  lib_init();
  const std::string test = test_card_list_path();
  if (!test.empty()) return parse_card_list(read_file(test).value_or(""));
  return machine_cards();
}

std::string read_attr(const std::string& folder, const char* name) {
  return trim(read_file(path_join(folder, name)).value_or(""));
}

std::string upper(std::string s) {
  for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// USB vendor, product and serial (or the port path without a serial) from the card's
// device folder or the first USB device above it: the same DAC keeps its id.
std::string instance_id(const std::string& sysfs) {
  char real[PATH_MAX];
  if (sysfs.empty() || !realpath(sysfs.c_str(), real)) return "";
  const std::string device = real;
  for (std::string dir = device; dir.size() > 1;) {
    const size_t slash = dir.rfind('/');
    const std::string base = dir.substr(slash + 1);
    if (base == "devices") break;
    const std::string vid = read_attr(dir, "idVendor"), pid = read_attr(dir, "idProduct");
    if (!vid.empty() && !pid.empty()) {
      const std::string serial = read_attr(dir, "serial");
      return "USB\\VID_" + upper(vid) + "&PID_" + upper(pid) + "\\" + (serial.empty() ? base : serial);
    }
    if (slash == 0 || slash == std::string::npos) break;
    dir = dir.substr(0, slash);
  }
  const std::string base = device.substr(device.rfind('/') + 1);
  return (device.find("/pci") != std::string::npos ? "PCI\\" : "PLATFORM\\") + upper(base);
}

bool contains_nocase(const std::string& text, const char* word) {
  return upper(text).find(upper(word)) != std::string::npos;
}

// Endpoint form factors: 8 S/PDIF, 9 digital display (HDMI), 10 unknown (a USB DAC),
// 1 speakers (an analogue output of the machine).
uint32_t form_factor(const CardPcm& p, const std::string& instance) {
  if (contains_nocase(p.pcm_name, "HDMI") || contains_nocase(p.pcm_name, "DisplayPort")) return 9;
  if (contains_nocase(p.pcm_name, "IEC958") || contains_nocase(p.pcm_name, "S/PDIF") ||
      contains_nocase(p.pcm_name, "SPDIF"))
    return 8;
  return instance.rfind("USB\\", 0) == 0 ? 10 : 1;
}

EndpointInfo info_of(const CardPcm& p) {
  EndpointInfo e;
  e.id = p.open_name;
  e.friendly_name = p.pcm_name.empty() ? p.card_name : p.pcm_name + " (" + p.card_name + ")";
  e.instance_id = instance_id(p.sysfs);
  e.form_factor = form_factor(p, e.instance_id);
  e.state = kEndpointActive;
  return e;
}

bool find_endpoint(const std::string& id, EndpointInfo* out) {
  for (const CardPcm& p : card_list()) {
    if (p.open_name != id) continue;
    if (out) *out = info_of(p);
    return true;
  }
  return false;
}

// The errors that mean the device is no longer there.
bool is_gone(int err) {
  return err == -ENODEV || err == -ENXIO || err == -ESHUTDOWN || err == -EBADFD || err == -ENOENT;
}

uint32_t open_error(int err) {
  if (err == -EBUSY || err == -EAGAIN) return kAudDeviceInUse;
  return is_gone(err) ? kAudDeviceInvalidated : kAudEFail;
}

snd_pcm_format_t alsa_format(const WaveFormat& f, unsigned* min_sbits) {
  *min_sbits = f.valid_bits_per_sample;
  if (f.bits_per_sample == 16 && f.valid_bits_per_sample == 16) return SND_PCM_FORMAT_S16_LE;
  if (f.bits_per_sample == 24 && f.valid_bits_per_sample == 24) return SND_PCM_FORMAT_S24_3LE;
  if (f.bits_per_sample == 32 && f.valid_bits_per_sample >= 16) return SND_PCM_FORMAT_S32_LE;
  return SND_PCM_FORMAT_UNKNOWN;
}

// Narrows hw to the exact format: interleaved writes, stereo, the rate without
// resampling, the sample format with enough significant bits. False when refused.
bool restrict_format(snd_pcm_t* pcm, snd_pcm_hw_params_t* hw, const WaveFormat& f) {
  unsigned sbits = 0;
  const snd_pcm_format_t format = alsa_format(f, &sbits);
  if (!audio_format_well_formed(f) || format == SND_PCM_FORMAT_UNKNOWN) return false;
  if (snd_pcm_hw_params_any(pcm, hw) < 0) return false;
  snd_pcm_hw_params_set_rate_resample(pcm, hw, 0);
  if (snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED) < 0) return false;
  if (snd_pcm_hw_params_set_format(pcm, hw, format) < 0) return false;
  if (snd_pcm_hw_params_set_channels(pcm, hw, 2) < 0) return false;
  if (snd_pcm_hw_params_set_rate(pcm, hw, f.samples_per_sec, 0) < 0) return false;
  const int significant = snd_pcm_hw_params_get_sbits(hw);
  return significant <= 0 || unsigned(significant) >= sbits;
}

}  // namespace

struct AlsaClient {
  std::string id;
  snd_pcm_t* pcm = nullptr;
  std::mutex m;  // guards everything below and every call on pcm
  std::condition_variable cv;
  bool invalid = false;
  bool initialized = false;
  bool started = false;
  bool buffer_out = false;
  bool writable = false;  // the poll thread saw a free period; cleared by the write
  bool stop_poll = false;
  uint32_t period_frames = 0;
  uint32_t frame_bytes = 0;
  uint32_t underruns = 0;
  std::vector<uint8_t> buffer;
  RtEvent* event = nullptr;
  int stop_fd = -1;
  std::thread poller;
};

namespace {

// Registry of live clients, so that a removal seen by the watch reaches them.
std::mutex g_clients_mu;  // guards g_clients
std::vector<AlsaClient*> g_clients;

void mark_invalid_locked(AlsaClient* c) {
  if (c->invalid) return;
  c->invalid = true;
  c->cv.notify_all();
  if (c->event) c->event->set();
}

// An underrun: the stream starts again with the next period written.
void recover_xrun_locked(AlsaClient* c) {
  ++c->underruns;
  snd_pcm_prepare(c->pcm);
}

// Waits for a free period, hands it to the client's event, and waits for the write.
void poll_thread(AlsaClient* c) {
  std::unique_lock<std::mutex> lk(c->m);
  const int n = snd_pcm_poll_descriptors_count(c->pcm);
  if (n <= 0) {
    mark_invalid_locked(c);
    return;
  }
  std::vector<pollfd> fds(size_t(n) + 1);
  snd_pcm_poll_descriptors(c->pcm, fds.data(), unsigned(n));
  fds[size_t(n)] = {c->stop_fd, POLLIN, 0};
  for (;;) {
    c->cv.wait(lk, [c] { return c->stop_poll || c->invalid || !c->writable; });
    if (c->stop_poll || c->invalid) return;
    lk.unlock();
    int r = poll(fds.data(), fds.size(), -1);
    lk.lock();
    if (c->stop_poll || c->invalid) return;
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      mark_invalid_locked(c);
      return;
    }
    unsigned short revents = 0;
    const int rr = snd_pcm_poll_descriptors_revents(c->pcm, fds.data(), unsigned(n), &revents);
    snd_pcm_sframes_t avail = snd_pcm_avail_update(c->pcm);
    const snd_pcm_state_t state = snd_pcm_state(c->pcm);
    if (state == SND_PCM_STATE_DISCONNECTED || is_gone(rr) || is_gone(int(avail))) {
      mark_invalid_locked(c);
      return;
    }
    if (avail == -EPIPE || state == SND_PCM_STATE_XRUN) {
      recover_xrun_locked(c);
      avail = snd_pcm_avail_update(c->pcm);
    } else if (avail == -ESTRPIPE || state == SND_PCM_STATE_SUSPENDED) {
      if (snd_pcm_resume(c->pcm) < 0) snd_pcm_prepare(c->pcm);
      avail = snd_pcm_avail_update(c->pcm);
    }
    if (avail >= snd_pcm_sframes_t(c->period_frames)) {
      c->writable = true;
      if (c->event) c->event->set();
    } else if (!(revents & POLLOUT) && (revents & (POLLERR | POLLHUP | POLLNVAL))) {
      mark_invalid_locked(c);  // an error the state does not explain
      return;
    }
  }
}

void stop_poll_locked(AlsaClient* c, std::unique_lock<std::mutex>& lk) {
  if (!c->poller.joinable()) return;
  c->stop_poll = true;
  c->cv.notify_all();
  uint64_t one = 1;
  ssize_t w = ::write(c->stop_fd, &one, sizeof one);
  (void)w;
  lk.unlock();
  c->poller.join();
  lk.lock();
  uint64_t drained = 0;
  ssize_t rd = ::read(c->stop_fd, &drained, sizeof drained);
  (void)rd;
  c->stop_poll = false;
}

// Writes one period; non-blocking, with bounded waits when the hardware is not ready.
uint32_t write_period_locked(AlsaClient* c) {
  const uint8_t* p = c->buffer.data();
  snd_pcm_uframes_t left = c->period_frames;
  const uint64_t until = monotonic_ms() + 2000;
  int recoveries = 0;
  while (left > 0) {
    const snd_pcm_sframes_t n = snd_pcm_writei(c->pcm, p, left);
    if (n > 0) {
      p += size_t(n) * c->frame_bytes;
      left -= snd_pcm_uframes_t(n);
      continue;
    }
    if ((n == -EPIPE || n == -ESTRPIPE) && ++recoveries > 3) return kAudEFail;  // it will not run
    if (n == -EPIPE) {
      recover_xrun_locked(c);
    } else if (n == -ESTRPIPE) {
      if (snd_pcm_resume(c->pcm) < 0) snd_pcm_prepare(c->pcm);
    } else if (n == -EAGAIN || n == 0) {
      if (monotonic_ms() > until) return kAudEFail;
      snd_pcm_wait(c->pcm, 10);
    } else {
      if (is_gone(int(n))) {
        mark_invalid_locked(c);
        return kAudDeviceInvalidated;
      }
      return kAudEFail;
    }
  }
  // after a recovery the stream runs again once this period is in
  if (c->started && snd_pcm_state(c->pcm) == SND_PCM_STATE_PREPARED) snd_pcm_start(c->pcm);
  return kAudOk;
}

int g_watch_stop = -1;
std::mutex g_watch_mu;  // guards the watch thread and the ids it last saw
std::thread g_watch;
std::set<std::string> g_seen;

// Joined at exit: a joinable thread left at the end of main would abort the process.
struct WatchJoiner {
  ~WatchJoiner() { alsa_reset(); }
} g_watch_joiner;

std::set<std::string> present_ids() {
  std::set<std::string> ids;
  for (const CardPcm& p : card_list()) ids.insert(p.open_name);
  return ids;
}

// Compares the endpoints with those last seen: clients of a gone one become invalid.
void rescan(void (*deliver)(uint32_t)) {
  const std::set<std::string> now = present_ids();
  std::vector<uint32_t> actions;
  {
    std::lock_guard<std::mutex> lk(g_watch_mu);
    for (const std::string& id : now)
      if (!g_seen.count(id)) actions.push_back(kInterfaceArrival);
    for (const std::string& id : g_seen) {
      if (now.count(id)) continue;
      actions.push_back(kInterfaceRemoval);
      std::lock_guard<std::mutex> cl(g_clients_mu);
      for (AlsaClient* c : g_clients) {
        if (c->id != id) continue;
        std::lock_guard<std::mutex> g(c->m);
        mark_invalid_locked(c);
      }
    }
    g_seen = now;
  }
  for (uint32_t a : actions) deliver(a);
}

// /dev/snd for the machine's cards (and /dev, for /dev/snd itself to appear), or the
// folder of the test card list.
void watch_thread(int fd, std::string test_name, int stop_fd, void (*deliver)(uint32_t)) {
  alignas(inotify_event) char buf[4096];
  int snd_watch = -1;
  for (;;) {
    if (test_name.empty() && snd_watch < 0)
      snd_watch = inotify_add_watch(fd, "/dev/snd", IN_CREATE | IN_DELETE | IN_ATTRIB);
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    const int r = poll(fds, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 || (fds[1].revents & POLLIN)) break;
    bool relevant = false;
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      for (char* p = buf; p < buf + n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(p);
        const std::string name = ev->len ? ev->name : "";
        if (ev->mask & IN_IGNORED) snd_watch = -1;  // /dev/snd went away
        if (!test_name.empty()) relevant = relevant || name == test_name;
        else relevant = relevant || name == "snd" || name.rfind("pcmC", 0) == 0 || name.rfind("controlC", 0) == 0;
        p += sizeof(inotify_event) + ev->len;
      }
    }
    if (relevant) rescan(deliver);
  }
  close(fd);
}

}  // namespace

bool alsa_watch_start(void (*deliver)(uint32_t)) {
  std::lock_guard<std::mutex> lk(g_watch_mu);
  if (g_watch.joinable()) return true;
  const int fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd < 0) return false;
  const std::string test = test_card_list_path();
  std::string name;
  int w;
  if (!test.empty()) {
    const size_t slash = test.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : test.substr(0, slash));
    name = test.substr(slash == std::string::npos ? 0 : slash + 1);
    w = inotify_add_watch(fd, folder.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM);
  } else {
    w = inotify_add_watch(fd, "/dev", IN_CREATE | IN_DELETE);
  }
  g_watch_stop = w < 0 ? -1 : eventfd(0, EFD_CLOEXEC);
  if (g_watch_stop < 0) {
    close(fd);
    return false;
  }
  // the baseline is taken after the watch exists, so no change falls in between
  for (const CardPcm& p : card_list()) g_seen.insert(p.open_name);
  g_watch = std::thread(watch_thread, fd, name, g_watch_stop, deliver);
  return true;
}

void alsa_reset() {
  std::thread t;
  {
    std::lock_guard<std::mutex> lk(g_watch_mu);
    if (g_watch_stop >= 0) {
      uint64_t one = 1;
      ssize_t n = ::write(g_watch_stop, &one, sizeof one);
      (void)n;
    }
    t = std::move(g_watch);
  }
  if (t.joinable()) t.join();
  std::lock_guard<std::mutex> lk(g_watch_mu);
  if (g_watch_stop >= 0) close(g_watch_stop);
  g_watch_stop = -1;
  g_seen.clear();
}

uint32_t alsa_enumerate_endpoints(uint32_t state_mask, std::vector<EndpointInfo>* out) {
  if (!out) return kAudEPointer;
  out->clear();
  if (!(state_mask & kEndpointActive)) return kAudOk;  // gone PCMs are not listed at all
  for (const CardPcm& p : card_list()) out->push_back(info_of(p));
  return kAudOk;
}

// The first USB or S/PDIF output, else the first output.
uint32_t alsa_default_endpoint(EndpointInfo* out) {
  std::vector<EndpointInfo> all;
  alsa_enumerate_endpoints(kEndpointActive, &all);
  if (all.empty()) return kAudENotFound;
  auto it = std::find_if(all.begin(), all.end(), [](const EndpointInfo& e) {
    return e.instance_id.rfind("USB\\", 0) == 0 || e.form_factor == 8;
  });
  if (out) *out = it != all.end() ? *it : all.front();
  return kAudOk;
}

uint32_t alsa_endpoint_state(const std::string& id, uint32_t* state) {
  if (!find_endpoint(id, nullptr)) return kAudENotFound;
  if (state) *state = kEndpointActive;
  return kAudOk;
}

// Another program's stream shows as a PCM that cannot be opened for now.
uint32_t alsa_sessions_active(const std::string& id, bool* active) {
  if (!find_endpoint(id, nullptr)) return kAudDeviceInvalidated;
  snd_pcm_t* pcm = nullptr;
  const int err = snd_pcm_open(&pcm, id.c_str(), SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK);
  if (err == 0) snd_pcm_close(pcm);
  if (err < 0 && open_error(err) != kAudDeviceInUse) return open_error(err);
  if (active) *active = err < 0;
  return kAudOk;
}

uint32_t alsa_client_activate(const std::string& id, AlsaClient** out) {
  if (!out) return kAudEPointer;
  *out = nullptr;
  if (!find_endpoint(id, nullptr)) return kAudENotFound;
  snd_pcm_t* pcm = nullptr;
  const int err = snd_pcm_open(&pcm, id.c_str(), SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK);
  if (err < 0) return open_error(err);
  auto* c = new AlsaClient();
  c->id = id;
  c->pcm = pcm;
  c->stop_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  {
    std::lock_guard<std::mutex> lk(g_clients_mu);
    g_clients.push_back(c);
  }
  *out = c;
  return kAudOk;
}

void alsa_client_release(AlsaClient* c) {
  if (!c) return;
  {
    std::lock_guard<std::mutex> lk(g_clients_mu);
    g_clients.erase(std::remove(g_clients.begin(), g_clients.end(), c), g_clients.end());
  }
  {
    std::unique_lock<std::mutex> lk(c->m);
    stop_poll_locked(c, lk);
    if (c->started) snd_pcm_drop(c->pcm);
    snd_pcm_close(c->pcm);
  }
  if (c->stop_fd >= 0) close(c->stop_fd);
  delete c;
}

uint32_t alsa_client_is_format_supported(AlsaClient* c, const WaveFormat& format) {
  if (!c) return kAudEPointer;
  std::lock_guard<std::mutex> lk(c->m);
  if (c->invalid) return kAudDeviceInvalidated;
  if (c->initialized) return kAudUnsupportedFormat;  // its format is fixed until the release
  snd_pcm_hw_params_t* hw;
  snd_pcm_hw_params_alloca(&hw);
  return restrict_format(c->pcm, hw, format) ? kAudOk : kAudUnsupportedFormat;
}

// The device's shortest period over all its formats; the default is 10 ms within its
// limits.
uint32_t alsa_client_device_period(AlsaClient* c, int64_t* default_period, int64_t* min_period) {
  if (!c) return kAudEPointer;
  std::lock_guard<std::mutex> lk(c->m);
  if (c->invalid) return kAudDeviceInvalidated;
  snd_pcm_hw_params_t* hw;
  snd_pcm_hw_params_alloca(&hw);
  if (snd_pcm_hw_params_any(c->pcm, hw) < 0) return kAudEFail;
  unsigned min_us = 0, max_us = 0;
  int dir = 0;
  snd_pcm_hw_params_get_period_time_min(hw, &min_us, &dir);
  snd_pcm_hw_params_get_period_time_max(hw, &max_us, &dir);
  const int64_t lo = int64_t(min_us) * 10, hi = max_us ? int64_t(max_us) * 10 : INT64_MAX;
  if (min_period) *min_period = lo;
  if (default_period) *default_period = std::clamp(kDefaultPeriod100ns, lo, std::max(lo, hi));
  return kAudOk;
}

// The period is the duration (the nearest the hardware takes), the buffer two periods.
uint32_t alsa_client_initialize(AlsaClient* c, int64_t buffer_duration, int64_t periodicity,
                                const WaveFormat& format) {
  if (!c) return kAudEPointer;
  std::lock_guard<std::mutex> lk(c->m);
  if (c->invalid) return kAudDeviceInvalidated;
  if (c->initialized) return kAudAlreadyInitialized;
  if (buffer_duration <= 0) buffer_duration = kDefaultPeriod100ns;
  if (periodicity != 0 && periodicity != buffer_duration) return kAudEInvalidArg;
  snd_pcm_hw_params_t* hw;
  snd_pcm_hw_params_alloca(&hw);
  if (!restrict_format(c->pcm, hw, format)) return kAudUnsupportedFormat;
  unsigned min_us = 0;
  int dir = 0;
  snd_pcm_hw_params_get_period_time_min(hw, &min_us, &dir);
  if (buffer_duration < int64_t(min_us) * 10) return kAudInvalidDevicePeriod;
  snd_pcm_uframes_t period = snd_pcm_uframes_t(std::llround(double(buffer_duration) * format.samples_per_sec / 1e7));
  if (period == 0) return kAudInvalidSize;
  dir = 0;
  if (snd_pcm_hw_params_set_period_size_near(c->pcm, hw, &period, &dir) < 0) return kAudInvalidDevicePeriod;
  unsigned periods = 2;
  dir = 0;
  if (snd_pcm_hw_params_set_periods_near(c->pcm, hw, &periods, &dir) < 0) return kAudBufferTooLarge;
  int err = snd_pcm_hw_params(c->pcm, hw);
  if (err < 0) return err == -EBUSY ? kAudDeviceInUse : is_gone(err) ? kAudDeviceInvalidated : kAudUnsupportedFormat;
  snd_pcm_uframes_t buffer = 0;
  snd_pcm_hw_params_get_period_size(hw, &period, &dir);
  snd_pcm_hw_params_get_buffer_size(hw, &buffer);

  snd_pcm_sw_params_t* sw;
  snd_pcm_sw_params_alloca(&sw);
  snd_pcm_uframes_t boundary = 0;
  if (snd_pcm_sw_params_current(c->pcm, sw) < 0 || snd_pcm_sw_params_get_boundary(sw, &boundary) < 0 ||
      snd_pcm_sw_params_set_avail_min(c->pcm, sw, period) < 0 ||
      snd_pcm_sw_params_set_start_threshold(c->pcm, sw, boundary) < 0 ||  // started by us only
      snd_pcm_sw_params_set_stop_threshold(c->pcm, sw, buffer) < 0 || snd_pcm_sw_params(c->pcm, sw) < 0 ||
      (err = snd_pcm_prepare(c->pcm)) < 0) {
    snd_pcm_hw_free(c->pcm);
    return is_gone(err) ? kAudDeviceInvalidated : kAudEFail;
  }
  c->period_frames = uint32_t(period);
  c->frame_bytes = format.block_align;
  c->buffer.assign(size_t(period) * format.block_align, 0);
  c->initialized = true;
  return kAudOk;
}

uint32_t alsa_client_buffer_size(AlsaClient* c, uint32_t* frames) {
  if (!c || !frames) return kAudEPointer;
  std::lock_guard<std::mutex> lk(c->m);
  if (c->invalid) return kAudDeviceInvalidated;
  if (!c->initialized) return kAudNotInitialized;
  *frames = c->period_frames;
  return kAudOk;
}

uint32_t alsa_client_set_event(AlsaClient* c, RtEvent* event) {
  if (!c) return kAudEPointer;
  std::lock_guard<std::mutex> lk(c->m);
  if (c->invalid) return kAudDeviceInvalidated;
  if (!c->initialized) return kAudNotInitialized;
  c->event = event;
  return kAudOk;
}

uint32_t alsa_client_start(AlsaClient* c) {
  if (!c) return kAudEPointer;
  std::lock_guard<std::mutex> lk(c->m);
  if (c->invalid) return kAudDeviceInvalidated;
  if (!c->initialized) return kAudNotInitialized;
  if (!c->event) return kAudEventHandleNotSet;
  if (c->started) return kAudNotStopped;
  const int err = snd_pcm_start(c->pcm);
  if (err < 0) {
    if (is_gone(err)) mark_invalid_locked(c);
    return is_gone(err) ? kAudDeviceInvalidated : kAudEFail;
  }
  c->started = true;
  c->writable = false;
  c->poller = std::thread(poll_thread, c);
  return kAudOk;
}

uint32_t alsa_client_stop(AlsaClient* c) {
  if (!c) return kAudEPointer;
  std::unique_lock<std::mutex> lk(c->m);
  stop_poll_locked(c, lk);
  if (!c->started) return c->invalid ? kAudDeviceInvalidated : kAudFalse;
  c->started = false;
  c->writable = false;
  snd_pcm_drop(c->pcm);
  snd_pcm_prepare(c->pcm);  // ready for another start
  return kAudOk;
}

uint32_t alsa_client_underruns(AlsaClient* c, uint32_t* count) {
  if (!c || !count) return kAudEPointer;
  std::lock_guard<std::mutex> lk(c->m);
  *count = c->underruns;
  return kAudOk;
}

uint32_t alsa_render_get_buffer(AlsaClient* c, uint32_t frames, uint8_t** data) {
  if (!c || !data) return kAudEPointer;
  std::lock_guard<std::mutex> lk(c->m);
  if (c->invalid) return kAudDeviceInvalidated;
  if (!c->initialized) return kAudNotInitialized;
  if (c->buffer_out) return kAudOutOfOrder;
  if (frames != c->period_frames) return kAudInvalidSize;
  if (c->started && !c->writable) return kAudBufferTooLarge;
  c->buffer_out = true;
  *data = c->buffer.data();
  return kAudOk;
}

uint32_t alsa_render_release_buffer(AlsaClient* c, uint32_t frames, uint32_t flags) {
  if (!c) return kAudEPointer;
  std::lock_guard<std::mutex> lk(c->m);
  if (c->invalid) return kAudDeviceInvalidated;
  if (!c->buffer_out) return kAudOutOfOrder;
  if (frames != c->period_frames) return kAudInvalidSize;
  c->buffer_out = false;
  if (flags & kBufferFlagsSilent) std::fill(c->buffer.begin(), c->buffer.end(), uint8_t{0});
  const uint32_t hr = write_period_locked(c);
  c->writable = false;
  c->cv.notify_all();
  return hr;
}

}  // namespace platform
