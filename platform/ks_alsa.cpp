// Kernel streaming on the ALSA cards (see ks_alsa.h).
#include "platform/ks_alsa.h"

#include <alsa/asoundlib.h>
#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/fs.h"
#include "platform/rt_thread.h"

namespace platform {

// Plays audio on ALSA hardware PCMs through a pin object that owns the PCM handle, a wake-up
// eventfd and one worker thread per run. A looped pin is created, given its buffer by
// ks_alsa_rt_buffer and then set running; the caller fills the mapped memory directly and
// pin_thread only moves the pointers. A non-looped pin is created, given at least one write and
// then set running; cyclic_thread copies the queued packets into the PCM. The pin's mutex covers
// the shared state, and a worker gives it up only while it waits. Stopping needs both the
// condition variable and the eventfd, since a worker may be sleeping on either.
struct KsAlsaQueued {
  const uint8_t* data;
  uint32_t bytes;
  KsIo* io;
};

// Queue entries borrow the caller's data and KsIo without copying, so both must stay alive until
// the write has completed. Once gone is set nothing here clears it; the pin can then only be
// closed.
struct KsAlsaPin {
  snd_pcm_t* pcm = nullptr;
  bool looped = true;
  std::deque<KsAlsaQueued> queue;  // WaveCyclic writes not yet taken by the PCM
  WaveFormat fmt;
  std::mutex m;  // guards everything below and every call on pcm
  std::condition_variable cv;
  // In frames, and filled in by ks_alsa_rt_buffer alone. They stay 0 on a non-looped pin, which is
  // why ks_alsa_play_offset tests buffer before dividing.
  snd_pcm_uframes_t period = 0, buffer = 0;
  uint8_t* base = nullptr;
  RtEvent* notify = nullptr;
  // Bytes played. Its address is handed out by ks_alsa_register and read without the lock, so the
  // pin must outlive its readers.
  volatile uint64_t reg = 0;
  uint32_t packets = 0;
  uint64_t played = 0;
  // Frames handed to the PCM, in the same count as played. It goes back to 0 when the pin leaves
  // the run state, because the PCM is prepared again there.
  uint64_t committed = 0;
  bool running = false, stop = false, gone = false;
  // Polled next to the PCM's own descriptors, since a condition variable cannot wake a thread that
  // sits in poll().
  int stop_fd = -1;
  std::thread thread;
};

namespace {

// The rates a PCM's data ranges are made of.
constexpr unsigned kKsAlsaRates[] = {8000,   11025,  16000,  22050,  32000,  44100,   48000,  64000,  88200,
                                     96000,  176400, 192000, 352800, 384000, 705600, 768000, 1411200, 1536000};

bool is_gone(int err) { return err == -ENODEV || err == -ENXIO || err == -ESHUTDOWN || err == -EBADFD; }

// Commits frames at the application pointer (the mapped buffer already holds them).
bool commit_locked(KsAlsaPin* p, snd_pcm_uframes_t frames) {
  const snd_pcm_channel_area_t* areas = nullptr;
  snd_pcm_uframes_t offset = 0, n = frames;
  // ALSA may shrink n to what is free and contiguous up to the buffer's end. Less than a full
  // request counts as failure, so a period is never committed in part.
  if (snd_pcm_mmap_begin(p->pcm, &areas, &offset, &n) < 0 || n < frames) return false;
  if (snd_pcm_mmap_commit(p->pcm, offset, frames) != snd_pcm_sframes_t(frames)) return false;
  p->committed += frames;
  return true;
}

// The hardware: one period done, its position published, the notification, and the
// refilled half committed three quarters of a period later.
void pin_thread(KsAlsaPin* p) {
  std::unique_lock<std::mutex> lk(p->m);
  const int n = snd_pcm_poll_descriptors_count(p->pcm);
  // One slot more than the PCM needs: the last one holds stop_fd. A negative count from ALSA is
  // taken as 0.
  std::vector<pollfd> fds(size_t(n > 0 ? n : 0) + 1);
  if (n > 0) snd_pcm_poll_descriptors(p->pcm, fds.data(), unsigned(n));
  fds[size_t(n > 0 ? n : 0)] = {p->stop_fd, POLLIN, 0};
  // the device's own clock sets the period's length: the time from the start to the first
  // period done, then between two periods done
  auto last = std::chrono::steady_clock::now();
  while (!p->stop && !p->gone) {
    // The number of free frames: 0 right after the whole buffer was committed, and one period or
    // more once the hardware has finished a half.
    snd_pcm_sframes_t avail = snd_pcm_avail_update(p->pcm);
    if (avail < 0 || snd_pcm_state(p->pcm) == SND_PCM_STATE_DISCONNECTED) {
      if (is_gone(int(avail)) || snd_pcm_state(p->pcm) == SND_PCM_STATE_DISCONNECTED) {
        p->gone = true;
        break;
      }
      // an underrun: the stream starts again with the buffer as it is
      snd_pcm_prepare(p->pcm);
      // Prepare sets the PCM's pointers back to the start, so the whole buffer is committed again
      // before the start. p->committed keeps growing through this, so the published position does
      // not jump back.
      if (!commit_locked(p, p->buffer) || snd_pcm_start(p->pcm) < 0) {
        p->gone = true;
        break;
      }
      continue;
    }
    if (snd_pcm_uframes_t(avail) < p->period) {
      // The lock is released so that state changes and ks_alsa_mark_gone can get in. The timeout
      // of 1000 ms makes the loop look at the flags and the PCM's state again even if no
      // descriptor fires.
      lk.unlock();
      const int r = poll(fds.data(), fds.size(), 1000);
      lk.lock();
      if (r < 0 && errno != EINTR) break;
      if (n > 0 && r > 0) {
        unsigned short revents = 0;
        snd_pcm_poll_descriptors_revents(p->pcm, fds.data(), unsigned(n), &revents);
      }
      continue;
    }
    // Played is what was committed less what is still queued. With a buffer of 960 and a period of
    // 480, committed is 960 after the start; avail 480 then gives 960 - (960 - 480) = 480 frames.
    // After the next commit of 480 the same avail gives 960. The min keeps the subtraction from
    // going below zero.
    p->played = p->committed - (p->buffer - std::min<snd_pcm_uframes_t>(p->buffer, snd_pcm_uframes_t(avail)));
    p->reg = p->played * p->fmt.block_align;
    // Derived from the position instead of counted per wake-up, so it stays in step with reg when
    // the thread wakes late. It is stored before the notification, so a woken engine finds the new
    // count.
    p->packets = uint32_t(p->played / p->period);
    if (p->notify) p->notify->set();
    const auto now = std::chrono::steady_clock::now();
    // If the last period took 10 ms, the commit comes 7.5 ms from now. That is the engine's time
    // to refill the half just played, and it leaves a quarter period before the other half runs
    // out.
    const auto due = now + (now - last) * 3 / 4;
    last = now;
    while (!p->stop && !p->gone && std::chrono::steady_clock::now() < due) p->cv.wait_until(lk, due);
    if (p->stop || p->gone) break;
    // If an underrun made the commit fail, avail_update reports it at the top of the loop and the
    // stream is restarted there.
    if (!commit_locked(p, p->period)) {
      const snd_pcm_state_t st = snd_pcm_state(p->pcm);
      if (st == SND_PCM_STATE_DISCONNECTED) p->gone = true;
    }
  }
}

void complete(const KsAlsaQueued& q, uint32_t status, uint32_t bytes) {
  // The order matters: ks_io_result looks at status without a lock, so the byte count goes in
  // first, and the event comes last so that a woken waiter finds both.
  q.io->information = bytes;
  q.io->status = status;
  if (q.io->event) q.io->event->set();
}

// Lock held: the queued writes complete with status.
void flush_locked(KsAlsaPin* p, uint32_t status) {
  for (const KsAlsaQueued& q : p->queue) complete(q, status, 0);
  p->queue.clear();
}

// WaveCyclic: writes the queued packets in order, waiting for room in the PCM's buffer,
// and starts the stream once the buffer is full.
void cyclic_thread(KsAlsaPin* p) {
  std::unique_lock<std::mutex> lk(p->m);
  const int n = snd_pcm_poll_descriptors_count(p->pcm);
  std::vector<pollfd> fds(size_t(n > 0 ? n : 0) + 1);
  if (n > 0) snd_pcm_poll_descriptors(p->pcm, fds.data(), unsigned(n));
  fds[size_t(n > 0 ? n : 0)] = {p->stop_fd, POLLIN, 0};
  bool started = false;
  while (!p->stop && !p->gone) {
    p->cv.wait(lk, [p] { return p->stop || p->gone || !p->queue.empty(); });
    if (p->stop || p->gone) break;
    // The packet stays at the head of the queue while it is being written, so a cancel during the
    // waits below can still find it and complete it. The copy remains readable after such a
    // cancel.
    const KsAlsaQueued q = p->queue.front();
    const uint8_t* data = q.data;
    // Bytes to frames: 1920 bytes at 4 bytes a frame are 480 frames. The PCM may take them in
    // several pieces.
    snd_pcm_uframes_t left = q.bytes / p->fmt.block_align;
    while (left > 0 && !p->stop && !p->gone) {
      const snd_pcm_sframes_t w = snd_pcm_writei(p->pcm, data, left);
      if (w > 0) {
        data += size_t(w) * p->fmt.block_align;
        left -= snd_pcm_uframes_t(w);
      } else if (w == -EAGAIN || w == 0) {
        // The start threshold set in ks_alsa_set_state keeps ALSA from starting by itself. If the
        // buffer holds exactly four packets, the fourth still fits, and the attempt to write the
        // fifth is refused and starts the stream.
        if (!started) {  // the buffer is full: the stream runs from here
          started = snd_pcm_start(p->pcm) == 0;
          continue;
        }
        lk.unlock();
        poll(fds.data(), fds.size(), 100);
        lk.lock();
        if (n > 0) {
          unsigned short revents = 0;
          snd_pcm_poll_descriptors_revents(p->pcm, fds.data(), unsigned(n), &revents);
        }
      } else if (w == -EPIPE || w == -ESTRPIPE) {
        snd_pcm_prepare(p->pcm);  // an underrun: it starts again once the buffer is full
        started = false;
      } else {
        // Any other error either means the device is gone or is tried again after 10 ms with the
        // frames that are left.
        p->gone = is_gone(int(w)) || snd_pcm_state(p->pcm) == SND_PCM_STATE_DISCONNECTED;
        if (!p->gone) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
          continue;
        }
      }
    }
    if (p->stop || p->gone) break;
    if (!p->queue.empty() && p->queue.front().io == q.io) {  // not cancelled meanwhile
      p->queue.pop_front();
      complete(q, kKsOk, q.bytes);
    }
  }
  // After a plain stop the remaining packets stay queued, so a paused pin can go on with them;
  // ks_alsa_set_state flushes them for the stop state. Only a lost device completes them here.
  if (p->gone) flush_locked(p, kKsDeviceNotConnected);
}

// Enters and leaves with the lock held but gives it up around the join, because the worker needs
// it to get out of its waits. The eventfd is drained afterwards, or the next run's poll would
// return at once, and stop is cleared so the next worker does not quit immediately. A worker that
// ended by itself is still joinable and is joined here too.
void stop_thread_locked(KsAlsaPin* p, std::unique_lock<std::mutex>& lk) {
  if (!p->thread.joinable()) return;
  p->stop = true;
  p->cv.notify_all();
  audio_signal_fd(p->stop_fd);
  lk.unlock();
  p->thread.join();
  lk.lock();
  uint64_t drained = 0;
  ssize_t rd = ::read(p->stop_fd, &drained, sizeof drained);
  (void)rd;
  p->stop = false;
}

}  // namespace

void ks_alsa_interfaces(std::vector<KsInterface>* out) {
  for (const AlsaPcm& pcm : alsa_playback_pcms()) {
    const std::string path = kKsAlsaPrefix + pcm.card_name;
    // A card with several PCMs appears once. Entries are added to what the caller's list already
    // holds.
    if (std::none_of(out->begin(), out->end(), [&](const KsInterface& i) { return i.path == path; }))
      out->push_back({path, pcm.card_name});
  }
}

bool ks_alsa_card_pcms(const std::string& path, std::vector<AlsaPcm>* out) {
  out->clear();
  // True only if the path begins with the prefix. The list was cleared before, so a false result
  // leaves it empty.
  if (path.rfind(kKsAlsaPrefix, 0) != 0) return false;
  const std::string card = path.substr(std::string(kKsAlsaPrefix).size());
  for (const AlsaPcm& pcm : alsa_playback_pcms())
    if (pcm.card_name == card) out->push_back(pcm);
  return !out->empty();
}

uint32_t ks_alsa_data_ranges(const std::string& open_name, std::vector<KsDataRange>* out) {
  out->clear();
  snd_pcm_t* pcm = nullptr;
  // Opened non-blocking, so a PCM held by someone else gives an error instead of a wait.
  if (snd_pcm_open(&pcm, open_name.c_str(), SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK) < 0) return kKsNotFound;
  snd_pcm_hw_params_t* any;
  snd_pcm_hw_params_t* hw;
  // These allocate on the stack until the function returns, so they stay outside the rate loop.
  snd_pcm_hw_params_alloca(&any);
  snd_pcm_hw_params_alloca(&hw);
  if (snd_pcm_hw_params_any(pcm, any) >= 0) {
    // Has to come before the copies below: each one inherits it, and with resampling on, rates the
    // hardware lacks could pass the test.
    snd_pcm_hw_params_set_rate_resample(pcm, any, 0);
    // A PCM's rate span may hold rates it refuses (a DAC of 44.1, 96 and 192 kHz spans
    // 48 and 88.2 too): each rate is tried as an open tries it, and is a range of its own.
    for (unsigned rate : kKsAlsaRates) {
      // Setting a rate narrows the parameter set, so each try begins from a fresh copy.
      snd_pcm_hw_params_copy(hw, any);
      if (snd_pcm_hw_params_set_rate(pcm, hw, rate, 0) < 0) continue;
      const bool s16 = snd_pcm_hw_params_test_format(pcm, hw, SND_PCM_FORMAT_S16_LE) == 0;
      const bool s24 = snd_pcm_hw_params_test_format(pcm, hw, SND_PCM_FORMAT_S24_3LE) == 0;
      const bool s32 = snd_pcm_hw_params_test_format(pcm, hw, SND_PCM_FORMAT_S32_LE) == 0;
      if (!s16 && !s24 && !s32) continue;
      KsDataRange r;
      r.audio_pcm = true;
      // Only the two ends are reported: S16 with S32 gives 16 to 32, S24_3LE alone gives 24 to 24,
      // and S32 alone gives 24 to 32.
      r.min_bits = s16 ? 16 : 24;
      r.max_bits = s32 ? 32 : s24 ? 24 : 16;
      r.min_rate = r.max_rate = rate;
      out->push_back(r);
    }
  }
  snd_pcm_close(pcm);
  return out->empty() ? kKsNotFound : kKsOk;
}

bool ks_alsa_mmap_ok(const std::string& open_name) {
  snd_pcm_t* pcm = nullptr;
  if (snd_pcm_open(&pcm, open_name.c_str(), SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK) < 0) return false;
  snd_pcm_hw_params_t* hw;
  snd_pcm_hw_params_alloca(&hw);
  const bool ok = snd_pcm_hw_params_any(pcm, hw) >= 0 &&
                  snd_pcm_hw_params_test_access(pcm, hw, SND_PCM_ACCESS_MMAP_INTERLEAVED) == 0;
  snd_pcm_close(pcm);
  return ok;
}

// On success the caller owns the pin and gives it back with ks_alsa_pin_close; on failure the PCM
// is closed and *out stays null. The format is only checked here, as the period is not known
// before ks_alsa_rt_buffer or the first run.
uint32_t ks_alsa_create_pin(const std::string& open_name, bool looped, const WaveFormat& format, KsAlsaPin** out) {
  *out = nullptr;
  snd_pcm_t* pcm = nullptr;
  const int err = snd_pcm_open(&pcm, open_name.c_str(), SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK);
  if (err < 0) return is_gone(err) ? kKsDeviceNotConnected : kKsNoMatch;
  snd_pcm_hw_params_t* hw;
  snd_pcm_hw_params_alloca(&hw);
  if (!alsa_restrict_format(pcm, hw, format, looped)) {
    snd_pcm_close(pcm);
    return kKsNoMatch;
  }
  auto* p = new KsAlsaPin();
  p->pcm = pcm;
  p->looped = looped;
  p->fmt = format;
  // Non-blocking, so the draining read in stop_thread_locked returns at once even if the counter
  // is zero.
  p->stop_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  *out = p;
  return kKsOk;
}

void ks_alsa_pin_close(KsAlsaPin* p) {
  if (!p) return;
  {
    std::unique_lock<std::mutex> lk(p->m);
    // The worker is joined before the PCM is closed, since it uses the handle. Pending writes then
    // complete as aborted so that no one waits for them forever, and the inner scope releases the
    // mutex before the pin is deleted.
    stop_thread_locked(p, lk);
    if (p->running) snd_pcm_drop(p->pcm);
    flush_locked(p, kKsOperationAborted);
    snd_pcm_close(p->pcm);
  }
  if (p->stop_fd >= 0) close(p->stop_fd);
  delete p;
}

uint32_t ks_alsa_rt_buffer(KsAlsaPin* p, uint32_t requested_bytes, uint8_t** buffer, uint32_t* actual) {
  std::lock_guard<std::mutex> lk(p->m);
  // A pin gets one buffer only: its address is already with the caller.
  if (p->base) return kKsInvalidParameter;
  snd_pcm_hw_params_t* hw;
  snd_pcm_hw_params_alloca(&hw);
  if (!alsa_restrict_format(p->pcm, hw, p->fmt, true)) return kKsNoMatch;
  // The request covers both halves: 7680 bytes at 8 bytes a frame are 960 frames, so a period is
  // 480. ALSA may settle on a nearby size, so the caller must go by *actual.
  snd_pcm_uframes_t period = requested_bytes / p->fmt.block_align / 2;
  int dir = 0;
  unsigned periods = 2;
  if (period == 0 || snd_pcm_hw_params_set_period_size_near(p->pcm, hw, &period, &dir) < 0 ||
      snd_pcm_hw_params_set_periods(p->pcm, hw, periods, 0) < 0 || snd_pcm_hw_params(p->pcm, hw) < 0)
    return kKsInvalidParameter;
  snd_pcm_hw_params_get_period_size(hw, &p->period, &dir);
  snd_pcm_hw_params_get_buffer_size(hw, &p->buffer);
  snd_pcm_sw_params_t* sw;
  snd_pcm_sw_params_alloca(&sw);
  snd_pcm_uframes_t boundary = 0;
  // The rest of the pin relies on exactly two periods. The avail minimum wakes the poll once a
  // period is free, the start threshold at the boundary leaves the start to snd_pcm_start, and the
  // stop threshold reports an underrun when the whole buffer is empty.
  if (p->buffer != 2 * p->period || snd_pcm_sw_params_current(p->pcm, sw) < 0 ||
      snd_pcm_sw_params_get_boundary(sw, &boundary) < 0 || snd_pcm_sw_params_set_avail_min(p->pcm, sw, p->period) < 0 ||
      snd_pcm_sw_params_set_start_threshold(p->pcm, sw, boundary) < 0 ||
      snd_pcm_sw_params_set_stop_threshold(p->pcm, sw, p->buffer) < 0 || snd_pcm_sw_params(p->pcm, sw) < 0 ||
      snd_pcm_prepare(p->pcm) < 0)
    return kKsInvalidParameter;
  const snd_pcm_channel_area_t* areas = nullptr;
  snd_pcm_uframes_t offset = 0, frames = p->buffer;
  // Right after prepare the application pointer is at 0, so this area must span the whole buffer.
  // It is only asked for its address; nothing is committed yet.
  if (snd_pcm_mmap_begin(p->pcm, &areas, &offset, &frames) < 0 || offset != 0 || frames < p->buffer)
    return kKsInvalidParameter;
  // ALSA gives first in bits. The data is interleaved, so the area of channel 0 is the start of
  // the whole frame.
  p->base = static_cast<uint8_t*>(areas[0].addr) + areas[0].first / 8;
  *buffer = p->base;
  *actual = uint32_t(p->buffer * p->fmt.block_align);
  return kKsOk;
}

uint32_t ks_alsa_set_state(KsAlsaPin* p, uint32_t state) {
  std::unique_lock<std::mutex> lk(p->m);
  if (p->gone) return kKsDeviceNotConnected;
  if (state == kKsStateRun && !p->looped) {
    if (p->running) return kKsOk;
    if (p->queue.empty()) return kKsInvalidParameter;  // the first packet sets the period
    snd_pcm_hw_params_t* hw;
    snd_pcm_hw_params_alloca(&hw);
    // A first packet of 1920 bytes at 4 bytes a frame asks for periods of 480 frames, and four of
    // them make a buffer of 1920 frames, 40 ms at 48 kHz.
    snd_pcm_uframes_t period = p->queue.front().bytes / p->fmt.block_align;
    int dir = 0;
    unsigned periods = 4;
    snd_pcm_sw_params_t* sw;
    snd_pcm_sw_params_alloca(&sw);
    snd_pcm_uframes_t boundary = 0, buffer = 0;
    if (!alsa_restrict_format(p->pcm, hw, p->fmt, false) ||
        snd_pcm_hw_params_set_period_size_near(p->pcm, hw, &period, &dir) < 0 ||
        snd_pcm_hw_params_set_periods_near(p->pcm, hw, &periods, &dir) < 0 || snd_pcm_hw_params(p->pcm, hw) < 0 ||
        snd_pcm_hw_params_get_buffer_size(hw, &buffer) < 0 || snd_pcm_sw_params_current(p->pcm, sw) < 0 ||
        snd_pcm_sw_params_get_boundary(sw, &boundary) < 0 || snd_pcm_sw_params_set_avail_min(p->pcm, sw, period) < 0 ||
        snd_pcm_sw_params_set_start_threshold(p->pcm, sw, boundary) < 0 ||
        snd_pcm_sw_params_set_stop_threshold(p->pcm, sw, buffer) < 0 || snd_pcm_sw_params(p->pcm, sw) < 0 ||
        snd_pcm_prepare(p->pcm) < 0)
      return kKsInvalidParameter;
    p->running = true;
    // The worker begins by taking the lock held here, so it does nothing before this call returns.
    p->thread = std::thread(cyclic_thread, p);
    return kKsOk;
  }
  if (state == kKsStateRun) {
    if (p->running || !p->base) return p->running ? kKsOk : kKsInvalidParameter;
    // Both halves are committed before the start, so what the engine wrote beforehand plays first
    // and the hardware begins with two periods in hand.
    if (!commit_locked(p, p->buffer) || snd_pcm_start(p->pcm) < 0)
      return kKsDeviceNotConnected;
    p->running = true;
    p->thread = std::thread(pin_thread, p);
    return kKsOk;
  }
  if (p->running) {
    stop_thread_locked(p, lk);
    // Drop discards what has not been played; prepare puts the pointers back to 0, so committed
    // has to follow for the next run.
    snd_pcm_drop(p->pcm);
    snd_pcm_prepare(p->pcm);
    p->committed = 0;
    p->running = false;
  }
  if (state == kKsStateStop) flush_locked(p, kKsOperationAborted);
  return kKsOk;
}

uint32_t ks_alsa_write(KsAlsaPin* p, const uint8_t* data, uint32_t bytes, KsIo* io) {
  std::lock_guard<std::mutex> lk(p->m);
  if (p->gone) return kKsDeviceNotConnected;
  // Armed and reset before the packet is queued, all under the lock, so the worker cannot complete
  // it first and have its result wiped. Testing gone under the same lock keeps a packet from being
  // queued after ks_alsa_mark_gone has flushed.
  ks_io_arm(io);
  if (io->event) io->event->reset();
  p->queue.push_back({data, bytes, io});
  p->cv.notify_all();
  return kKsIoPending;
}

void ks_alsa_cancel(KsAlsaPin* p) {
  std::lock_guard<std::mutex> lk(p->m);
  // The stream keeps running and frames the PCM has already taken still play. The worker notices
  // that its packet has left the queue.
  flush_locked(p, kKsOperationAborted);
  p->cv.notify_all();
}

void ks_alsa_set_notify(KsAlsaPin* p, RtEvent* event) {
  std::lock_guard<std::mutex> lk(p->m);
  p->notify = event;
}

const volatile void* ks_alsa_register(KsAlsaPin* p) { return &p->reg; }

uint32_t ks_alsa_packet_count(KsAlsaPin* p) {
  std::lock_guard<std::mutex> lk(p->m);
  return p->packets;
}

uint64_t ks_alsa_play_offset(KsAlsaPin* p) {
  std::lock_guard<std::mutex> lk(p->m);
  // The modulo comes first: 1440 frames played in a buffer of 960 leave 480, which at 8 bytes a
  // frame is offset 3840.
  return p->buffer ? p->played % p->buffer * p->fmt.block_align : 0;
}

bool ks_alsa_usb_descriptor(const std::string& path, std::vector<uint8_t>* out) {
  std::vector<AlsaPcm> pcms;
  if (!ks_alsa_card_pcms(path, &pcms) || pcms[0].usb_device.empty()) return false;
  const std::optional<std::string> all = read_file(pcms[0].usb_device + "/descriptors");
  // With 18 bytes or fewer there is nothing after the device descriptor. A file of 518 bytes
  // yields 500, and the result is capped at 16384.
  if (!all || all->size() <= 18) return false;
  out->assign(all->begin() + 18, all->begin() + std::min<size_t>(all->size(), 18 + 16384));
  return true;
}

void ks_alsa_mark_gone(KsAlsaPin* p) {
  std::lock_guard<std::mutex> lk(p->m);
  p->gone = true;
  // The thread is only told to end, not joined; ks_alsa_pin_close still has to do that. If the
  // worker flushes too, it finds the queue empty.
  flush_locked(p, kKsDeviceNotConnected);
  p->cv.notify_all();
  audio_signal_fd(p->stop_fd);
}

}  // namespace platform
