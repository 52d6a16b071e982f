// Virtual DACs: the description file, its inotify watch, exclusive audio clients whose
// device clock runs on a thread per started stream, capture and device log files, and
// the interface notifications.
#include "platform/audio_devices.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/audio_alsa.h"
#include "platform/folders.h"
#include "platform/fs.h"
#include "platform/rt_thread.h"
#include "platform/system.h"

namespace platform {

const uint8_t kSubFormatPcm[16] = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                   0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71};

namespace {

// One [device NAME] section of the file, with the defaults that hold for keys it leaves out. rates
// and formats start empty, and format_accepted then refuses each format, so a usable device must
// list both.
struct DeviceDesc {
  std::string name;
  bool present = true;
  std::string instance_id;
  uint32_t form_factor = 0;
  std::vector<uint32_t> rates;
  std::vector<std::pair<uint32_t, uint32_t>> formats;  // valid, container
  double default_period_ms = 10.0;
  double min_period_ms = 3.0;
  // 0 or 1 puts no constraint on the buffer length; a larger value makes audio_client_initialize
  // refuse lengths that are not a multiple of it.
  uint32_t align_frames = 0;
  // How long the device counts as used by someone else after it appears: audio_client_initialize
  // answers kAudDeviceInUse and audio_sessions_active reports true for that time.
  uint32_t busy_ms = 0;
  std::string capture;
  std::string log;
  // Divides the clock period: at 2.0 a 10 ms period runs in 5 ms. Buffer sizes do not change with
  // it.
  double speed = 1.0;
  // Counted per start in clock_thread; 0 turns the forced invalidation off.
  uint32_t invalidate_after = 0;
  uint32_t late_periods = 0;
  // Each key of the section with its trimmed text, including keys apply_key does not interpret;
  // audio_device_key reads from here.
  std::map<std::string, std::string> keys;
};

// Table entry that outlives its section in the file. A reload replaces desc but keeps the object,
// so clients holding it and the ownership below survive edits. Guarded by g_mu.
struct Device {
  DeviceDesc desc;
  int file_index = -1;       // -1: no longer in the file
  // On the monotonic_ms() clock. Set when the device becomes present, so it also applies at the
  // first load.
  int64_t busy_until_ms = 0;
  // The client that initialized last; it stays owner through stop and invalidation until
  // audio_client_release clears it. Neither this pointer nor the ones in clients own anything.
  AudioClient* exclusive_owner = nullptr;
  std::vector<AudioClient*> clients;
};

}  // namespace

// One stream handle. Its buffer goes round in a cycle: get sets buffer_out, release swaps that for
// pending, and the clock thread clears pending when the period plays.
struct AudioClient {
  AlsaClient* alsa = nullptr;  // a client of the ALSA source: nothing below is used
  std::shared_ptr<Device> dev;
  std::mutex m;  // guards everything below (taken after the layer mutex, never before)
  std::condition_variable cv;
  // Set once and not cleared again: a client of a device that went away stays dead even if the
  // device returns, and a new one must be activated.
  bool invalid = false;
  bool initialized = false;
  WaveFormat fmt;
  uint32_t buffer_frames = 0;
  uint32_t aligned_frames = 0;  // told after an alignment refusal
  uint32_t frame_bytes = 0;
  int64_t period_100ns = 0;
  RtEvent* event = nullptr;
  std::vector<uint8_t> buffer;
  bool buffer_out = false;
  bool pending = false;
  bool pending_silent = false;
  // Tracks the client's start and stop calls, not the thread: it stays true when the clock ends by
  // itself on invalidation, until audio_client_stop is called.
  bool started = false;
  bool stop_clock = false;
  std::thread clock;
  // Total over all starts of this client, unlike the per-start counter local to clock_thread.
  uint64_t periods_run = 0;
  uint32_t missed_periods = 0;  // periods the device played as silence: nothing was released
  int capture_fd = -1;
  std::string log_path;
  double speed = 1.0;
  uint32_t invalidate_after = 0;
  uint32_t late_periods = 0;
};

namespace {

// Layer state: one mutex for the device table, the clients' membership and the watch.
std::mutex g_mu;
bool g_loaded = false;
bool g_alsa = false;  // no virtual device file: the machine's ALSA cards
std::string g_path;
std::vector<std::shared_ptr<Device>> g_devices;  // file order first, then gone ones

struct Listener {
  uint64_t handle;
  AudioNotifyFn fn;
  void* context;
};
std::mutex g_listen_mu;  // guards g_listeners; held while callbacks run
std::vector<Listener> g_listeners;
// Starts at 1, so 0 is not handed out as a handle.
uint64_t g_next_handle = 1;

int g_watch_stop = -1;  // eventfd that ends the watch thread

// A program that returns from main ends the watch at exit: a thread still joinable then
// would abort the process.
struct WatchThread {
  std::thread thread;
  ~WatchThread() {
    if (!thread.joinable()) return;
    audio_signal_fd(g_watch_stop);
    thread.join();
  }
};
// Declared after the mutexes, the device table and the listeners, so it is destroyed before them
// and the thread is joined while they still exist.
WatchThread g_watch;

std::string trim(std::string s) {
  size_t a = s.find_first_not_of(" \t\r\n");
  if (a == std::string::npos) return "";
  size_t b = s.find_last_not_of(" \t\r\n");
  return s.substr(a, b - a + 1);
}

// Trims the parts and drops empty ones: "44100, ,48000" gives two entries.
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t p = s.find(sep, start);
    std::string part = trim(s.substr(start, p == std::string::npos ? std::string::npos : p - start));
    if (!part.empty()) out.push_back(part);
    if (p == std::string::npos) break;
    start = p + 1;
  }
  return out;
}

// Reads leading digits and ignores what follows, so "480x" gives 480. Text without a number gives
// 0, and values beyond 32 bits are capped at 0xFFFFFFFF.
uint32_t to_u32(const std::string& s) {
  char* end = nullptr;
  unsigned long v = std::strtoul(s.c_str(), &end, 10);
  return end == s.c_str() ? 0 : uint32_t(std::min<unsigned long>(v, 0xFFFFFFFFul));
}

// Infinities and NaN count as unreadable too, since strtod accepts them as text and they would
// spoil the period arithmetic.
double to_double(const std::string& s, double fallback) {
  char* end = nullptr;
  double v = std::strtod(s.c_str(), &end);
  return (end == s.c_str() || !std::isfinite(v)) ? fallback : v;
}

// Keys may come in any order, and a repeated key replaces the earlier value, lists included.
void apply_key(DeviceDesc* d, const std::string& key, const std::string& value) {
  d->keys[key] = value;
  if (key == "present") {
    d->present = value == "1" || value == "true" || value == "yes" || value == "on";
  } else if (key == "instanceId") {
    d->instance_id = value;
  } else if (key == "formFactor") {
    d->form_factor = to_u32(value);
  } else if (key == "rates") {
    d->rates.clear();
    for (const auto& r : split(value, ',')) {
      if (uint32_t v = to_u32(r)) d->rates.push_back(v);
    }
  } else if (key == "formats") {
    d->formats.clear();
    for (const auto& f : split(value, ',')) {
      size_t slash = f.find('/');
      // An entry must have the form valid/container, such as 24/32 for 24 valid bits in a 32-bit
      // container; entries without a slash or with a zero on either side are dropped.
      if (slash == std::string::npos) continue;
      uint32_t valid = to_u32(f.substr(0, slash)), container = to_u32(f.substr(slash + 1));
      if (valid && container) d->formats.emplace_back(valid, container);
    }
  } else if (key == "defaultPeriodMs") {
    d->default_period_ms = to_double(value, d->default_period_ms);
  } else if (key == "minPeriodMs") {
    d->min_period_ms = to_double(value, d->min_period_ms);
  } else if (key == "alignBuffer") {
    d->align_frames = to_u32(value);
  } else if (key == "busyMs") {
    d->busy_ms = to_u32(value);
  } else if (key == "capture") {
    d->capture = value;
  } else if (key == "log") {
    d->log = value;
  } else if (key == "speed") {
    d->speed = to_double(value, 1.0);
    if (d->speed < 0.01) d->speed = 1.0;  // a zero speed would stop the clock for good
  } else if (key == "invalidateAfterPeriods") {
    d->invalidate_after = to_u32(value);
  } else if (key == "latePeriods") {
    d->late_periods = to_u32(value);
  }
}

// Lenient line parser: comments, blank lines, unknown sections and lines without '=' are skipped
// and raise no error. "[device Desk DAC]" opens a device named "Desk DAC".
std::vector<DeviceDesc> parse_file(const std::string& text) {
  std::vector<DeviceDesc> out;
  DeviceDesc* cur = nullptr;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    std::string line = trim(text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos));
    // One past the end stops the loop after a last line that has no newline.
    pos = nl == std::string::npos ? text.size() + 1 : nl + 1;
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line.front() == '[' && line.back() == ']') {
      std::string inner = trim(line.substr(1, line.size() - 2));
      // Cleared at each header, so the keys of an unknown, unnamed or duplicate section are
      // dropped and do not land in the device above it.
      cur = nullptr;
      if (inner.rfind("device ", 0) == 0) {
        std::string name = trim(inner.substr(7));
        if (name.empty()) continue;
        bool dup = std::any_of(out.begin(), out.end(), [&](const DeviceDesc& d) { return d.name == name; });
        if (dup) continue;  // the first section of a name wins
        out.emplace_back();
        out.back().name = name;
        // Taken again after each emplace_back, since growing the vector moves its elements and
        // would leave an older pointer dangling.
        cur = &out.back();
      }
      continue;
    }
    // Split at the first '=', so a value may itself contain the sign.
    size_t eq = line.find('=');
    if (!cur || eq == std::string::npos) continue;
    apply_key(cur, trim(line.substr(0, eq)), trim(line.substr(eq + 1)));
  }
  return out;
}

void append_line(const std::string& path, const std::string& line) {
  if (path.empty()) return;
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  std::string l = line + "\n";
  ssize_t n = ::write(fd, l.data(), l.size());
  (void)n;
  close(fd);
}

// A device may be listed with present off, or be gone from the file; both count as absent.
bool effective_present(const Device& d) { return d.file_index >= 0 && d.desc.present; }

// Needs g_mu held and no client mutex, as it takes each client's own in turn. Clients already
// invalid are passed over, so a repeated call neither logs nor signals again.
void invalidate_clients_locked(Device* d) {
  // The log line comes first: a client that sees its failure finds it written.
  bool any = false;
  for (AudioClient* c : d->clients) {
    std::lock_guard<std::mutex> lk(c->m);
    any = any || (!c->invalid && c->initialized);
  }
  if (any) append_line(d->desc.log, "invalidated");
  for (AudioClient* c : d->clients) {
    std::lock_guard<std::mutex> lk(c->m);
    if (c->invalid) continue;
    c->invalid = true;
    // Wakes the clock thread out of its timed wait; the event below wakes the client's render
    // thread, which then learns of the failure from its next call.
    c->cv.notify_all();
    if (c->event) c->event->set();
  }
}

// Reads the file and merges it into the table; returns the notifications to deliver.
std::vector<uint32_t> reload_locked() {
  std::vector<uint32_t> actions;
  // A missing or unreadable file counts as an empty one, which makes each present device
  // disappear.
  std::optional<std::string> text = g_path.empty() ? std::nullopt : read_file(g_path);
  std::vector<DeviceDesc> descs = parse_file(text ? *text : std::string());
  std::map<std::string, bool> was_present;
  for (auto& d : g_devices) {
    was_present[d->desc.name] = effective_present(*d);
    // Marks all entries as gone; the loop below gives those still listed their new index back.
    d->file_index = -1;
  }
  std::vector<std::shared_ptr<Device>> order;
  int64_t now = int64_t(monotonic_ms());
  for (size_t i = 0; i < descs.size(); ++i) {
    auto it = std::find_if(g_devices.begin(), g_devices.end(),
                           [&](const std::shared_ptr<Device>& d) { return d->desc.name == descs[i].name; });
    std::shared_ptr<Device> dev;
    if (it != g_devices.end()) {
      dev = *it;
    } else {
      dev = std::make_shared<Device>();
    }
    // Matching by name keeps the Device object and its clients; only the description changes.
    // Clients that are already initialized go on with the values they copied.
    dev->desc = descs[i];
    dev->file_index = int(i);
    order.push_back(dev);
  }
  for (auto& d : g_devices) {
    // Gone devices stay in the table, so one that comes back under the same name finds its old
    // entry and any clients not yet released.
    if (d->file_index < 0) order.push_back(d);
  }
  g_devices = std::move(order);
  for (auto& d : g_devices) {
    bool before = was_present.count(d->desc.name) ? was_present[d->desc.name] : false;
    bool known = was_present.count(d->desc.name) != 0;
    bool now_present = effective_present(*d);
    // Compares the state before and after this read, not each edit: a device removed and put back
    // between two reads causes no notification and keeps its clients.
    if (now_present && (!known || !before)) {
      // With busyMs=2000, a device that arrives at 5000 ms refuses initialization until 7000 ms.
      d->busy_until_ms = now + int64_t(d->desc.busy_ms);
      // At the first load nothing is known and g_loaded is still false, so devices found then are
      // not announced as arrivals.
      if (known || g_loaded) actions.push_back(kInterfaceArrival);
    } else if (!now_present && before) {
      invalidate_clients_locked(d.get());
      actions.push_back(kInterfaceRemoval);
    }
  }
  return actions;
}

// Call it without g_mu, so that callbacks can query the devices. A callback must not register or
// unregister: g_listen_mu is held here and is not recursive.
void deliver(const std::vector<uint32_t>& actions) {
  if (actions.empty()) return;
  std::lock_guard<std::mutex> lk(g_listen_mu);
  for (uint32_t a : actions) {
    for (const Listener& l : g_listeners) l.fn(a, l.context);
  }
}

// Watches the folder of the file (editors and our writers replace it by a rename).
int open_watch(const std::string& path, std::string* name_out) {
  int fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd < 0) return -1;
  std::string folder = ".", name = path;
  size_t slash = path.rfind('/');
  if (slash != std::string::npos) {
    folder = slash == 0 ? "/" : path.substr(0, slash);
    name = path.substr(slash + 1);
  }
  if (inotify_add_watch(fd, folder.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM) < 0) {
    close(fd);
    return -1;
  }
  *name_out = name;
  return fd;
}

// Owns fd and closes it on the way out; stop_fd belongs to audio_devices_reset, which closes it
// after the join.
void watch_thread(int fd, std::string name, int stop_fd) {
  alignas(inotify_event) char buf[8192];
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    int r = poll(fds, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 || (fds[1].revents & POLLIN)) break;
    bool ours = false;
    // Drains the queue before reloading, so a burst of events leads to one read of the file. The
    // descriptor must be non-blocking for this loop to end.
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      for (char* p = buf; p < buf + n;) {
        auto* ev = reinterpret_cast<inotify_event*>(p);
        if (ev->len > 0 && name == ev->name) ours = true;
        // Records vary in length: len counts the name with its padding and is 0 when there is no
        // name.
        p += sizeof(inotify_event) + ev->len;
      }
    }
    if (!ours) continue;
    std::vector<uint32_t> actions;
    {
      std::lock_guard<std::mutex> lk(g_mu);
      actions = reload_locked();
    }
    // After g_mu is released, because callbacks may call back into this layer.
    deliver(actions);
  }
  close(fd);
}

std::string path_from_environment() {
  if (auto p = get_env("ORVEL_AUDIO_DEVICES"); p && !p->empty()) return *p;
  const std::string base = program_data_folder();
  return base.empty() ? std::string() : path_join(path_join(base, "Orvel Audio"), "audio-devices.ini");
}

// Chooses between virtual devices and ALSA once; the choice holds until audio_devices_reset. Every
// entry point that needs the table calls this first under g_mu.
void ensure_loaded_locked() {
  if (g_loaded) return;
  g_path = path_from_environment();
  // the virtual DACs when their file is named or present, else the machine's cards
  g_alsa = !get_env("ORVEL_AUDIO_DEVICES").value_or("").size() && !(g_path.size() && read_file(g_path));
  if (g_alsa) {
    // With an empty path a later audio_devices_reload parses nothing and finds no devices, so it
    // does not switch the source.
    g_path.clear();
    g_loaded = true;
    return;
  }
  // the watch exists before the first read, so no change can fall in between
  std::string name;
  int fd = g_path.empty() ? -1 : open_watch(g_path, &name);
  reload_locked();
  // Set after the read, because reload_locked uses the flag to tell the first load from a later
  // change.
  g_loaded = true;
  if (fd >= 0) {
    g_watch_stop = eventfd(0, EFD_CLOEXEC);
    if (g_watch_stop >= 0) {
      g_watch.thread = std::thread(watch_thread, fd, name, g_watch_stop);
    } else {
      close(fd);
    }
  }
}

// Skips devices gone from the file but returns those with present off, so callers that need a
// working device check desc.present themselves.
std::shared_ptr<Device> find_locked(const std::string& id) {
  for (auto& d : g_devices) {
    if (d->desc.name == id && d->file_index >= 0) return d;
  }
  return nullptr;
}

EndpointInfo info_of(const Device& d) {
  EndpointInfo e;
  e.id = d.desc.name;
  e.friendly_name = d.desc.name;
  e.instance_id = d.desc.instance_id;
  e.form_factor = d.desc.form_factor;
  e.state = d.desc.present ? kEndpointActive : kEndpointNotPresent;
  return e;
}

// The sample rate must be listed, and the valid and container bits must match as a pair: with
// "24/32" alone, 24 bits in a 24-bit container is refused.
bool format_accepted(const DeviceDesc& d, const WaveFormat& f) {
  if (!audio_format_well_formed(f)) return false;
  if (std::find(d.rates.begin(), d.rates.end(), f.samples_per_sec) == d.rates.end()) return false;
  for (auto [valid, container] : d.formats) {
    if (valid == f.valid_bits_per_sample && container == f.bits_per_sample) return true;
  }
  return false;
}

// The device clock of one started client: takes the released buffer every period,
// writes it to the capture, signals the event.
void clock_thread(AudioClient* c) {
  using clock = std::chrono::steady_clock;
  std::unique_lock<std::mutex> lk(c->m);
  // period_100ns is in units of 100 ns: 30000 is 3 ms, and at speed 2.0 the thread waits 1.5 ms.
  const auto period = std::chrono::nanoseconds(int64_t(double(c->period_100ns) * 100.0 / c->speed));
  auto deadline = clock::now();
  uint64_t run_periods = 0;
  for (;;) {
    // The first period runs at once, without a wait. A client should release a buffer before it
    // starts, or that period counts as missed.
    if (run_periods > 0) {
      // The deadline grows from the previous one, not from the current time, so wake-up delays do
      // not add up; a thread that fell behind runs the next periods without waiting.
      deadline += period;
      // With latePeriods=2 the waits before the second and third period take twice as long, then
      // the normal pace returns.
      if (run_periods <= c->late_periods) deadline += period;  // a late event
      while (!c->stop_clock && !c->invalid && clock::now() < deadline) c->cv.wait_until(lk, deadline);
    }
    if (c->stop_clock || c->invalid) break;
    size_t bytes = size_t(c->buffer_frames) * c->frame_bytes;
    if (c->capture_fd >= 0) {
      // a period without a released buffer plays silence, like a real device's glitch
      const uint8_t* data = c->buffer.data();
      std::vector<uint8_t> zeros;
      // Without pending the buffer may be out with the client, who writes to it without the mutex,
      // so it is not read here.
      if (!c->pending || c->pending_silent) {
        zeros.assign(bytes, 0);
        data = zeros.data();
      }
      ssize_t n = ::write(c->capture_fd, data, bytes);
      (void)n;
    }
    // a client still filling the buffer gets no event for this period: the buffer it
    // releases plays at the next one
    const bool signal = c->pending;
    if (!c->pending) {
      // a dropped period is an underrun, however fast the clock runs
      ++c->missed_periods;
    }
    c->pending = false;
    ++run_periods;
    ++c->periods_run;
    // The count includes this period, so 3 invalidates the device right after its third period has
    // gone to the capture.
    if (c->invalidate_after != 0 && run_periods >= c->invalidate_after) {
      std::shared_ptr<Device> dev = c->dev;
      // g_mu must be taken before any client mutex, and invalidate_clients_locked locks this
      // client again, so its own lock is dropped first.
      lk.unlock();
      {
        std::lock_guard<std::mutex> g(g_mu);
        invalidate_clients_locked(dev.get());
      }
      lk.lock();
      // No signal is needed here: the invalidation has already set the event.
      break;
    }
    if (signal && c->event) c->event->set();
  }
}

// Releases the lock while joining, since the clock needs it to finish; callers must read client
// state again afterwards. Do not hold g_mu: the clock may be waiting for it in a forced
// invalidation.
void stop_clock_locked(AudioClient* c, std::unique_lock<std::mutex>& lk) {
  // A clock that ended by itself is still joinable, so it is joined here as well.
  if (!c->clock.joinable()) return;
  c->stop_clock = true;
  c->cv.notify_all();
  lk.unlock();
  c->clock.join();
  lk.lock();
  // Reset so that the next start does not end its clock at once.
  c->stop_clock = false;
}

bool alsa_selected() {
  std::lock_guard<std::mutex> lk(g_mu);
  ensure_loaded_locked();
  return g_alsa;
}

void deliver_one(uint32_t action) { deliver({action}); }

}  // namespace

bool audio_source_is_alsa() { return alsa_selected(); }

// Adds one to an eventfd counter, which makes a poll on it return. Negative descriptors are
// ignored, so callers need not check whether the watch exists.
void audio_signal_fd(int fd) {
  if (fd < 0) return;
  uint64_t one = 1;
  ssize_t n = ::write(fd, &one, sizeof one);
  (void)n;
}

// Checks the derived fields against each other: 2 channels of 32 bits need block_align 8, and at
// 48000 Hz avg_bytes_per_sec must be 384000.
bool audio_format_well_formed(const WaveFormat& f) {
  if (f.format_tag != kWaveFormatExtensible || f.channels != 2 || f.cb_size < 22) return false;
  if (std::memcmp(f.sub_format, kSubFormatPcm, 16) != 0) return false;
  if (f.block_align != f.channels * f.bits_per_sample / 8) return false;
  return f.avg_bytes_per_sec == f.samples_per_sec * f.block_align;
}

uint32_t audio_enumerate_endpoints(uint32_t state_mask, std::vector<EndpointInfo>* out) {
  if (!out) return kAudEPointer;
  if (alsa_selected()) return alsa_enumerate_endpoints(state_mask, out);
  out->clear();
  std::lock_guard<std::mutex> lk(g_mu);
  // Repeated under this lock, because a reset may have emptied the table after alsa_selected let
  // go of the mutex.
  ensure_loaded_locked();
  for (auto& d : g_devices) {
    if (d->file_index < 0) continue;
    EndpointInfo e = info_of(*d);
    if (e.state & state_mask) out->push_back(e);
  }
  return kAudOk;
}

uint32_t audio_default_endpoint(EndpointInfo* out) {
  if (alsa_selected()) return alsa_default_endpoint(out);
  std::lock_guard<std::mutex> lk(g_mu);
  ensure_loaded_locked();
  // The first present device in file order is the default, so the order of the sections matters.
  for (auto& d : g_devices) {
    if (effective_present(*d)) {
      if (out) *out = info_of(*d);
      return kAudOk;
    }
  }
  return kAudENotFound;
}

uint32_t audio_endpoint_state(const std::string& id, uint32_t* state) {
  if (alsa_selected()) return alsa_endpoint_state(id, state);
  std::lock_guard<std::mutex> lk(g_mu);
  ensure_loaded_locked();
  auto d = find_locked(id);
  if (!d) return kAudENotFound;
  if (state) *state = info_of(*d).state;
  return kAudOk;
}

// Returns the raw text from the file; an unknown device, an absent key and an empty value all give
// an empty string.
std::string audio_device_key(const std::string& id, const std::string& key) {
  if (alsa_selected()) return "";
  std::lock_guard<std::mutex> lk(g_mu);
  ensure_loaded_locked();
  auto d = find_locked(id);
  if (!d) return "";
  auto it = d->desc.keys.find(key);
  return it == d->desc.keys.end() ? "" : it->second;
}

uint32_t audio_sessions_active(const std::string& id, bool* active) {
  if (alsa_selected()) return alsa_sessions_active(id, active);
  std::lock_guard<std::mutex> lk(g_mu);
  ensure_loaded_locked();
  auto d = find_locked(id);
  if (!d || !d->desc.present) return kAudDeviceInvalidated;
  // Reports the simulated busy time alone; a stream opened through this layer does not make it
  // true.
  if (active) *active = int64_t(monotonic_ms()) < d->busy_until_ms;
  return kAudOk;
}

// Activation does not reserve the device: several clients may exist, and audio_client_initialize
// decides who gets it. Each one must go back through audio_client_release.
uint32_t audio_client_activate(const std::string& endpoint_id, AudioClient** out) {
  if (!out) return kAudEPointer;
  *out = nullptr;
  if (alsa_selected()) {
    AlsaClient* a = nullptr;
    const uint32_t hr = alsa_client_activate(endpoint_id, &a);
    if (hr == kAudOk) {
      *out = new AudioClient();
      (*out)->alsa = a;
    }
    return hr;
  }
  std::lock_guard<std::mutex> lk(g_mu);
  ensure_loaded_locked();
  auto d = find_locked(endpoint_id);
  if (!d) return kAudENotFound;
  if (!d->desc.present) return kAudDeviceInvalidated;
  auto* c = new AudioClient();
  c->dev = d;
  d->clients.push_back(c);
  *out = c;
  return kAudOk;
}

void audio_client_release(AudioClient* c) {
  if (!c) return;
  if (c->alsa) {
    alsa_client_release(c->alsa);
    delete c;
    return;
  }
  {
    // The clock is joined before g_mu is taken, as it may need that mutex to finish, and before
    // the delete, as it uses the client.
    std::unique_lock<std::mutex> lk(c->m);
    stop_clock_locked(c, lk);
  }
  std::lock_guard<std::mutex> g(g_mu);
  Device* d = c->dev.get();
  d->clients.erase(std::remove(d->clients.begin(), d->clients.end(), c), d->clients.end());
  if (d->exclusive_owner == c) d->exclusive_owner = nullptr;
  if (c->initialized) append_line(c->log_path, "close");
  if (c->capture_fd >= 0) close(c->capture_fd);
  delete c;
}

uint32_t audio_client_is_format_supported(AudioClient* c, const WaveFormat& format) {
  if (!c) return kAudEPointer;
  if (c->alsa) return alsa_client_is_format_supported(c->alsa, format);
  // g_mu covers the description, which a reload may replace; the client mutex covers the invalid
  // flag.
  std::lock_guard<std::mutex> g(g_mu);
  std::lock_guard<std::mutex> lk(c->m);
  if (c->invalid) return kAudDeviceInvalidated;
  return format_accepted(c->dev->desc, format) ? kAudOk : kAudUnsupportedFormat;
}

uint32_t audio_client_device_period(AudioClient* c, int64_t* default_period, int64_t* min_period) {
  if (!c) return kAudEPointer;
  if (c->alsa) return alsa_client_device_period(c->alsa, default_period, min_period);
  std::lock_guard<std::mutex> g(g_mu);
  std::lock_guard<std::mutex> lk(c->m);
  if (c->invalid) return kAudDeviceInvalidated;
  // Milliseconds to 100 ns units: 10.0 becomes 100000.
  if (default_period) *default_period = int64_t(std::llround(c->dev->desc.default_period_ms * 10000.0));
  if (min_period) *min_period = int64_t(std::llround(c->dev->desc.min_period_ms * 10000.0));
  return kAudOk;
}

uint32_t audio_client_initialize(AudioClient* c, uint32_t stream_flags, int64_t buffer_duration,
                                 int64_t periodicity, const WaveFormat& format) {
  if (!c) return kAudEPointer;
  if (c->alsa) return alsa_client_initialize(c->alsa, buffer_duration, periodicity, format);
  std::lock_guard<std::mutex> g(g_mu);
  std::lock_guard<std::mutex> lk(c->m);
  Device* d = c->dev.get();
  if (c->invalid) return kAudDeviceInvalidated;
  if (c->initialized) return kAudAlreadyInitialized;
  if (!format_accepted(d->desc, format)) return kAudUnsupportedFormat;
  // A duration of zero or less picks the default period. The buffer is exactly one period long, so
  // a periodicity must be 0 or equal to the duration.
  if (buffer_duration <= 0) buffer_duration = int64_t(std::llround(d->desc.default_period_ms * 10000.0));
  if (periodicity != 0 && periodicity != buffer_duration) return kAudEInvalidArg;
  if (buffer_duration < int64_t(std::llround(d->desc.min_period_ms * 10000.0))) return kAudInvalidDevicePeriod;
  if (int64_t(monotonic_ms()) < d->busy_until_ms) return kAudDeviceInUse;
  if (d->exclusive_owner && d->exclusive_owner != c) return kAudDeviceInUse;
  // Rounded to the nearest frame: 100000 units (10 ms) at 44100 Hz are 441 frames.
  uint64_t frames = uint64_t(std::llround(double(buffer_duration) * format.samples_per_sec / 1e7));
  if (frames == 0) return kAudInvalidSize;
  if (d->desc.align_frames > 1 && frames % d->desc.align_frames != 0) {
    // Rounds up to the next multiple: 441 frames with alignBuffer=128 become (3 + 1) * 128 = 512.
    // audio_client_buffer_size then reports 512, and this client, still uninitialized, may try
    // again with a matching duration.
    c->aligned_frames = uint32_t((frames / d->desc.align_frames + 1) * d->desc.align_frames);
    return kAudBufferSizeNotAligned;
  }
  c->fmt = format;
  c->buffer_frames = uint32_t(frames);
  c->frame_bytes = format.block_align;
  c->period_100ns = buffer_duration;
  c->buffer.assign(size_t(frames) * format.block_align, 0);
  c->initialized = true;
  // Copied because clock_thread reads them under the client mutex alone, while a reload changes
  // the description under g_mu. Edits to the file reach the next client to initialize.
  c->speed = d->desc.speed;
  c->invalidate_after = d->desc.invalidate_after;
  c->late_periods = d->desc.late_periods;
  c->log_path = d->desc.log;
  // The capture gets raw frames in the client's format, appended without a header. If the open
  // fails, the descriptor stays -1 and the stream runs without a capture.
  if (!d->desc.capture.empty())
    c->capture_fd = open(d->desc.capture.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  d->exclusive_owner = c;
  (void)stream_flags;
  append_line(c->log_path, "open rate=" + std::to_string(format.samples_per_sec) +
                               " valid=" + std::to_string(format.valid_bits_per_sample) +
                               " container=" + std::to_string(format.bits_per_sample) +
                               " period=" + std::to_string(frames));
  return kAudOk;
}

// Has two answers: the real size once initialized, or the size proposed after an alignment
// refusal.
uint32_t audio_client_buffer_size(AudioClient* c, uint32_t* frames) {
  if (!c || !frames) return kAudEPointer;
  if (c->alsa) return alsa_client_buffer_size(c->alsa, frames);
  std::lock_guard<std::mutex> lk(c->m);
  if (c->invalid) return kAudDeviceInvalidated;
  if (c->initialized) {
    *frames = c->buffer_frames;
    return kAudOk;
  }
  if (c->aligned_frames) {
    *frames = c->aligned_frames;
    return kAudOk;
  }
  return kAudNotInitialized;
}

// The event is not owned and must outlive the client or be replaced: an invalidation sets it even
// when the stream is stopped. Null is accepted here, but audio_client_start then refuses.
uint32_t audio_client_set_event(AudioClient* c, RtEvent* event) {
  if (!c) return kAudEPointer;
  if (c->alsa) return alsa_client_set_event(c->alsa, event);
  std::lock_guard<std::mutex> lk(c->m);
  if (c->invalid) return kAudDeviceInvalidated;
  if (!c->initialized) return kAudNotInitialized;
  c->event = event;
  return kAudOk;
}

uint32_t audio_client_start(AudioClient* c) {
  if (!c) return kAudEPointer;
  if (c->alsa) return alsa_client_start(c->alsa);
  std::lock_guard<std::mutex> lk(c->m);
  if (c->invalid) return kAudDeviceInvalidated;
  if (!c->initialized) return kAudNotInitialized;
  if (!c->event) return kAudEventHandleNotSet;
  if (c->started) return kAudNotStopped;
  c->started = true;
  append_line(c->log_path, "start");
  // The thread blocks on the client mutex until this function returns, so the "start" line is in
  // the log before the first period runs.
  c->clock = std::thread(clock_thread, c);
  return kAudOk;
}

uint32_t audio_client_stop(AudioClient* c) {
  if (!c) return kAudEPointer;
  if (c->alsa) return alsa_client_stop(c->alsa);
  std::unique_lock<std::mutex> lk(c->m);
  // Runs before the started check, so the thread is gone whichever result is returned. A released
  // buffer that has not played stays pending for the next start.
  stop_clock_locked(c, lk);
  // Read after the join, since the lock was dropped meanwhile. A started client that was
  // invalidated still gets one kAudOk and one "stop" line; later calls report the invalidation.
  if (!c->started) return c->invalid ? kAudDeviceInvalidated : kAudFalse;
  c->started = false;
  append_line(c->log_path, "stop");
  return kAudOk;
}

// Hands out the whole buffer or nothing. The pointer stays usable for the client's life, as the
// buffer is sized once, but it may be written only between this call and the release.
uint32_t audio_render_get_buffer(AudioClient* c, uint32_t frames, uint8_t** data) {
  if (!c || !data) return kAudEPointer;
  if (c->alsa) return alsa_render_get_buffer(c->alsa, frames, data);
  std::lock_guard<std::mutex> lk(c->m);
  if (c->invalid) return kAudDeviceInvalidated;
  if (!c->initialized) return kAudNotInitialized;
  if (c->buffer_out) return kAudOutOfOrder;
  if (frames != c->buffer_frames) return kAudInvalidSize;
  // The last released buffer has not played yet; the event tells when the clock has taken it.
  if (c->pending) return kAudBufferTooLarge;
  c->buffer_out = true;
  *data = c->buffer.data();
  return kAudOk;
}

uint32_t audio_render_release_buffer(AudioClient* c, uint32_t frames, uint32_t flags) {
  if (!c) return kAudEPointer;
  if (c->alsa) return alsa_render_release_buffer(c->alsa, frames, flags);
  std::lock_guard<std::mutex> lk(c->m);
  if (c->invalid) return kAudDeviceInvalidated;
  if (!c->buffer_out) return kAudOutOfOrder;
  // A wrong count leaves the buffer with the client, who can release it again with the right one.
  if (frames != c->buffer_frames) return kAudInvalidSize;
  c->buffer_out = false;
  c->pending = true;
  c->pending_silent = (flags & kBufferFlagsSilent) != 0;
  return kAudOk;
}

// Also answers for an invalid client, so the count can be read after a failure. It adds up over
// all starts.
uint32_t audio_client_underruns(AudioClient* c, uint32_t* count) {
  if (!c || !count) return kAudEPointer;
  if (c->alsa) return alsa_client_underruns(c->alsa, count);
  std::lock_guard<std::mutex> lk(c->m);
  *count = c->missed_periods;
  return kAudOk;
}

uint32_t audio_register_notification(AudioNotifyFn fn, void* context, uint64_t* handle) {
  if (!fn || !handle) return kAudEPointer;
  {
    std::lock_guard<std::mutex> lk(g_mu);
    ensure_loaded_locked();
    // Registration fails when nothing could report changes: no ALSA watch, or no running watch
    // thread on the description file.
    if (g_alsa ? !alsa_watch_start(deliver_one) : (g_path.empty() || !g_watch.thread.joinable())) return kAudEFail;
  }
  std::lock_guard<std::mutex> lk(g_listen_mu);
  *handle = g_next_handle++;
  g_listeners.push_back({*handle, fn, context});
  return kAudOk;
}

void audio_unregister_notification(uint64_t handle) {
  std::lock_guard<std::mutex> lk(g_listen_mu);  // waits for a delivery in progress
  g_listeners.erase(std::remove_if(g_listeners.begin(), g_listeners.end(),
                                   [&](const Listener& l) { return l.handle == handle; }),
                    g_listeners.end());
}

// Rereads the file at once on the caller's thread, callbacks included. If nothing was loaded yet,
// it does the first load, which notifies nobody.
void audio_devices_reload() {
  std::vector<uint32_t> actions;
  {
    std::lock_guard<std::mutex> lk(g_mu);
    if (!g_loaded) {
      ensure_loaded_locked();
      return;
    }
    actions = reload_locked();
  }
  deliver(actions);
}

// Returns the layer to its unloaded state; the next call that needs devices loads again.
// Registered listeners are kept.
void audio_devices_reset() {
  std::thread watch;
  {
    std::lock_guard<std::mutex> lk(g_mu);
    audio_signal_fd(g_watch_stop);
    // Moved out so that the join happens without g_mu, which the watch thread may need to finish a
    // reload.
    watch = std::move(g_watch.thread);
  }
  if (watch.joinable()) watch.join();
  std::lock_guard<std::mutex> lk(g_mu);
  // Closed after the join, so the thread cannot poll a descriptor number that has been closed or
  // reused.
  if (g_watch_stop >= 0) close(g_watch_stop);
  g_watch_stop = -1;
  for (auto& d : g_devices) invalidate_clients_locked(d.get());
  // Clients hold their own reference to the Device, so the invalidated ones can still be released
  // after the table is emptied.
  g_devices.clear();
  g_loaded = false;
  g_alsa = false;
  alsa_reset();
  g_path.clear();
}

}  // namespace platform
