// The ALSA test DAC: an external I/O plug-in (PCM type "orveltest") that behaves as a
// card's hw device for the tests. It takes only the rates and sample formats its
// configuration names, consumes one period at a time at its own clock (real time times
// `speed`), appends every byte it receives to `capture`, writes its events to `log`
// ("open rate=<hz> container=<bits> period=<frames>", "start", "stop", "close", "gone"),
// and reads `control` whenever it is opened and every period: "busy" makes opens fail
// with EBUSY (another program holds it), "gone" makes it vanish (opens fail with ENODEV,
// a running stream is disconnected).
//
// With "mmap 0" it takes interleaved writes only (no memory-mapped buffer).
//
//   pcm.dac { type orveltest rates "44100 96000" formats "S16_LE S32_LE" speed 20
//             capture "/tmp/x/capture.raw" log "/tmp/x/device.log" control "/tmp/x/dac.state" }
#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>
#include <fcntl.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct TestDac {
  snd_pcm_ioplug_t io{};
  std::string capture, log, control;
  double speed = 1.0;
  int timer_fd = -1;
  int capture_fd = -1;
  std::mutex m;  // guards the values below (callbacks come from several threads)
  bool configured = false;
  bool running = false;
  bool gone = false;
  uint64_t written = 0;  // frames received since the last prepare
  uint64_t start_ns = 0;
  uint64_t period_ns = 0;
  snd_pcm_uframes_t avail_min = 1;
  snd_pcm_sframes_t last_pointer = 0;
};

uint64_t now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}

void log_line(const TestDac* d, const std::string& line) {
  if (d->log.empty()) return;
  const int fd = open(d->log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const std::string l = line + "\n";
  ssize_t n = write(fd, l.data(), l.size());
  (void)n;
  close(fd);
}

std::string control_word(const std::string& path) {
  if (path.empty()) return "";
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  char buf[16] = {};
  const ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  std::string w(buf, n > 0 ? size_t(n) : 0);
  while (!w.empty() && (w.back() == '\n' || w.back() == ' ')) w.pop_back();
  return w;
}

// Called with the mutex held: disconnects a stream once its control file says "gone".
bool check_gone(TestDac* d) {
  if (!d->gone && control_word(d->control) == "gone") {
    d->gone = true;
    snd_pcm_ioplug_set_state(&d->io, SND_PCM_STATE_DISCONNECTED);
    log_line(d, "gone");
  }
  return d->gone;
}

// Periods the device has finished since the start.
uint64_t periods_done(const TestDac* d) {
  if (!d->running || d->period_ns == 0) return 0;
  return (now_ns() - d->start_ns) / d->period_ns;
}

TestDac* dac_of(snd_pcm_ioplug_t* io) { return static_cast<TestDac*>(io->private_data); }

int dac_start(snd_pcm_ioplug_t* io) {
  TestDac* d = dac_of(io);
  std::lock_guard<std::mutex> lk(d->m);
  d->start_ns = now_ns();
  d->running = true;
  itimerspec timer{};
  timer.it_interval.tv_sec = time_t(d->period_ns / 1000000000ull);
  timer.it_interval.tv_nsec = long(d->period_ns % 1000000000ull);
  timer.it_value.tv_sec = time_t(d->start_ns / 1000000000ull);  // at once, then every period
  timer.it_value.tv_nsec = long(d->start_ns % 1000000000ull);
  timerfd_settime(d->timer_fd, TFD_TIMER_ABSTIME, &timer, nullptr);
  log_line(d, "start");
  return 0;
}

int dac_stop(snd_pcm_ioplug_t* io) {
  TestDac* d = dac_of(io);
  std::lock_guard<std::mutex> lk(d->m);
  const itimerspec off{};
  timerfd_settime(d->timer_fd, 0, &off, nullptr);
  if (d->running) log_line(d, "stop");
  d->running = false;
  return 0;
}

// The play position: whole periods, never past what was written. The period that starts
// playing must have been written by then, or the stream underruns.
snd_pcm_sframes_t dac_pointer(snd_pcm_ioplug_t* io) {
  TestDac* d = dac_of(io);
  std::lock_guard<std::mutex> lk(d->m);
  if (d->gone || io->buffer_size == 0) return d->last_pointer;
  const uint64_t k = periods_done(d);
  const uint64_t period = io->period_size;
  if (d->running && d->written < (k + 1) * period) return -EPIPE;
  d->last_pointer = snd_pcm_sframes_t((k * period) % io->buffer_size);
  return d->last_pointer;
}

snd_pcm_sframes_t dac_transfer(snd_pcm_ioplug_t* io, const snd_pcm_channel_area_t* areas,
                               snd_pcm_uframes_t offset, snd_pcm_uframes_t size) {
  TestDac* d = dac_of(io);
  std::lock_guard<std::mutex> lk(d->m);
  if (check_gone(d)) return -ENODEV;
  const size_t frame_bytes = size_t(snd_pcm_format_physical_width(io->format)) / 8 * io->channels;
  const char* data = static_cast<const char*>(areas[0].addr) + (areas[0].first + areas[0].step * offset) / 8;
  if (d->capture_fd >= 0) {
    ssize_t n = write(d->capture_fd, data, size * frame_bytes);
    (void)n;
  }
  d->written += size;
  return snd_pcm_sframes_t(size);
}

// A prepared stream starts again from nothing (after an underrun, too).
int dac_prepare(snd_pcm_ioplug_t* io) {
  TestDac* d = dac_of(io);
  std::lock_guard<std::mutex> lk(d->m);
  const itimerspec off{};
  timerfd_settime(d->timer_fd, 0, &off, nullptr);
  d->running = false;
  d->written = 0;
  d->last_pointer = 0;
  return 0;
}

int dac_hw_params(snd_pcm_ioplug_t* io, snd_pcm_hw_params_t*) {
  TestDac* d = dac_of(io);
  std::lock_guard<std::mutex> lk(d->m);
  d->period_ns = uint64_t(double(io->period_size) * 1e9 / io->rate / d->speed);
  if (d->period_ns == 0) d->period_ns = 1;
  d->configured = true;
  log_line(d, "open rate=" + std::to_string(io->rate) +
                  " container=" + std::to_string(snd_pcm_format_physical_width(io->format)) +
                  " period=" + std::to_string(io->period_size));
  return 0;
}

int dac_sw_params(snd_pcm_ioplug_t* io, snd_pcm_sw_params_t* params) {
  TestDac* d = dac_of(io);
  std::lock_guard<std::mutex> lk(d->m);
  snd_pcm_sw_params_get_avail_min(params, &d->avail_min);
  return 0;
}

int dac_poll_revents(snd_pcm_ioplug_t* io, struct pollfd* pfd, unsigned int nfds, unsigned short* revents) {
  TestDac* d = dac_of(io);
  uint64_t ticks = 0;
  ssize_t n = read(d->timer_fd, &ticks, sizeof ticks);
  (void)n;
  std::lock_guard<std::mutex> lk(d->m);
  *revents = 0;
  if (check_gone(d)) {
    *revents = POLLERR;
    return 0;
  }
  const uint64_t played = periods_done(d) * io->period_size;
  if (d->running && d->written < played + io->period_size) {
    *revents = POLLERR;  // underrun
    return 0;
  }
  const uint64_t queued = d->written > played ? d->written - played : 0;
  if (queued <= io->buffer_size && io->buffer_size - queued >= d->avail_min) *revents = POLLOUT;
  return 0;
}

int dac_close(snd_pcm_ioplug_t* io) {
  TestDac* d = dac_of(io);
  if (d->configured) log_line(d, "close");
  if (d->timer_fd >= 0) close(d->timer_fd);
  if (d->capture_fd >= 0) close(d->capture_fd);
  delete d;
  return 0;
}

const snd_pcm_ioplug_callback_t kCallbacks = {
    .start = dac_start,
    .stop = dac_stop,
    .pointer = dac_pointer,
    .transfer = dac_transfer,
    .close = dac_close,
    .hw_params = dac_hw_params,
    .sw_params = dac_sw_params,
    .prepare = dac_prepare,
    .poll_revents = dac_poll_revents,
};

std::vector<std::string> words(const char* text) {
  std::vector<std::string> out;
  std::istringstream in(text ? text : "");
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

}  // namespace

extern "C" {

SND_PCM_PLUGIN_DEFINE_FUNC(orveltest) {
  auto* d = new TestDac();
  std::vector<unsigned> rates, formats;
  bool mmap = true;
  snd_config_iterator_t i, next;
  snd_config_for_each(i, next, conf) {
    snd_config_t* n = snd_config_iterator_entry(i);
    const char* id = nullptr;
    if (snd_config_get_id(n, &id) < 0) continue;
    const std::string key = id;
    const char* text = nullptr;
    if (key == "mmap") {
      long v = 1;
      if (snd_config_get_integer(n, &v) == 0) mmap = v != 0;
      continue;
    }
    if (key == "speed") {
      double v = 0;
      long iv = 0;
      if (snd_config_get_real(n, &v) == 0 || (snd_config_get_integer(n, &iv) == 0 && (v = double(iv), true)))
        d->speed = v > 0.01 ? v : 1.0;
      continue;
    }
    if (snd_config_get_string(n, &text) < 0) continue;
    if (key == "rates")
      for (const std::string& w : words(text)) rates.push_back(unsigned(std::stoul(w)));
    if (key == "formats")
      for (const std::string& w : words(text)) {
        const snd_pcm_format_t f = snd_pcm_format_value(w.c_str());
        if (f != SND_PCM_FORMAT_UNKNOWN) formats.push_back(unsigned(f));
      }
    if (key == "capture") d->capture = text;
    if (key == "log") d->log = text;
    if (key == "control") d->control = text;
  }
  const std::string word = control_word(d->control);
  if (word == "busy" || word == "gone" || rates.empty() || formats.empty()) {
    delete d;
    return word == "busy" ? -EBUSY : word == "gone" ? -ENODEV : -EINVAL;
  }
  d->timer_fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (!d->capture.empty())
    d->capture_fd = open(d->capture.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  d->io.version = SND_PCM_IOPLUG_VERSION;
  d->io.name = "Orvel test DAC";
  d->io.callback = &kCallbacks;
  d->io.private_data = d;
  d->io.poll_fd = d->timer_fd;
  d->io.poll_events = POLLIN;
  int err = snd_pcm_ioplug_create(&d->io, name, stream, mode);
  if (err < 0) {
    if (d->timer_fd >= 0) close(d->timer_fd);
    if (d->capture_fd >= 0) close(d->capture_fd);
    delete d;
    return err;
  }
  const unsigned access[] = {SND_PCM_ACCESS_RW_INTERLEAVED, SND_PCM_ACCESS_MMAP_INTERLEAVED};
  snd_pcm_ioplug_set_param_list(&d->io, SND_PCM_IOPLUG_HW_ACCESS, mmap ? 2 : 1, access);
  snd_pcm_ioplug_set_param_list(&d->io, SND_PCM_IOPLUG_HW_FORMAT, unsigned(formats.size()), formats.data());
  snd_pcm_ioplug_set_param_minmax(&d->io, SND_PCM_IOPLUG_HW_CHANNELS, 2, 2);
  snd_pcm_ioplug_set_param_list(&d->io, SND_PCM_IOPLUG_HW_RATE, unsigned(rates.size()), rates.data());
  snd_pcm_ioplug_set_param_minmax(&d->io, SND_PCM_IOPLUG_HW_PERIOD_BYTES, 64, 8 << 20);
  snd_pcm_ioplug_set_param_minmax(&d->io, SND_PCM_IOPLUG_HW_PERIODS, 2, 64);
  snd_pcm_ioplug_set_param_minmax(&d->io, SND_PCM_IOPLUG_HW_BUFFER_BYTES, 128, 64 << 20);
  *pcmp = d->io.pcm;
  return 0;
}

SND_PCM_PLUGIN_SYMBOL(orveltest);

}  // extern "C"
