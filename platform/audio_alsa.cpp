// ALSA playback streams behind the audio clients (see audio_alsa.h): hw-params format
// tests, the exact open, the poll thread and the period writer with underrun recovery.
#include "platform/audio_alsa.h"

#include <alsa/asoundlib.h>
#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/rt_thread.h"
#include "platform/system.h"

namespace platform {

namespace {

constexpr int64_t kDefaultPeriod100ns = 100000;  // 10 ms

// The errors that mean the device is no longer there.
bool is_gone(int err) {
  // Takes negative errno codes as alsa-lib returns them. Zero and positive values never match, so
  // callers can pass a frame count or a success code without testing its sign first.
  return err == -ENODEV || err == -ENXIO || err == -ESHUTDOWN || err == -EBADFD || err == -ENOENT;
}

// Both busy codes count as in use because the PCM is opened non-blocking; alsa_sessions_active
// relies on this to tell a held device from a failed one.
uint32_t open_error(int err) {
  if (err == -EBUSY || err == -EAGAIN) return kAudDeviceInUse;
  return is_gone(err) ? kAudDeviceInvalidated : kAudEFail;
}

// The container size and the valid bits together choose the format, and min_sbits receives the
// valid bits even when the result is unknown. For example 24 valid bits in 24 give the packed
// S24_3LE, while 24 in 32 give S32_LE with a minimum of 24.
snd_pcm_format_t alsa_format(const WaveFormat& f, unsigned* min_sbits) {
  *min_sbits = f.valid_bits_per_sample;
  if (f.bits_per_sample == 16 && f.valid_bits_per_sample == 16) return SND_PCM_FORMAT_S16_LE;
  if (f.bits_per_sample == 24 && f.valid_bits_per_sample == 24) return SND_PCM_FORMAT_S24_3LE;
  if (f.bits_per_sample == 32 && f.valid_bits_per_sample >= 16) return SND_PCM_FORMAT_S32_LE;
  return SND_PCM_FORMAT_UNKNOWN;
}

}  // namespace

// Narrows hw to the exact format: interleaved writes (or the mapped buffer), stereo, the
// rate without resampling, the sample format with enough significant bits. False when
// refused.
bool alsa_restrict_format(snd_pcm_t* pcm, snd_pcm_hw_params_t* hw, const WaveFormat& f, bool mmap) {
  unsigned sbits = 0;
  const snd_pcm_format_t format = alsa_format(f, &sbits);
  if (!audio_format_well_formed(f) || format == SND_PCM_FORMAT_UNKNOWN) return false;
  // Resets hw to everything the device can do, then each call below narrows it. After a false
  // return hw may be left half narrowed, so it must not be installed.
  if (snd_pcm_hw_params_any(pcm, hw) < 0) return false;
  snd_pcm_hw_params_set_rate_resample(pcm, hw, 0);
  const snd_pcm_access_t access = mmap ? SND_PCM_ACCESS_MMAP_INTERLEAVED : SND_PCM_ACCESS_RW_INTERLEAVED;
  if (snd_pcm_hw_params_set_access(pcm, hw, access) < 0) return false;
  if (snd_pcm_hw_params_set_format(pcm, hw, format) < 0) return false;
  if (snd_pcm_hw_params_set_channels(pcm, hw, 2) < 0) return false;
  // Direction 0 asks for exactly this rate; with resampling turned off above, a rate the hardware
  // lacks fails here.
  if (snd_pcm_hw_params_set_rate(pcm, hw, f.samples_per_sec, 0) < 0) return false;
  const int significant = snd_pcm_hw_params_get_sbits(hw);
  // S32_LE alone does not tell how many bits the converter uses. With 24 valid bits a device
  // reporting 24 passes and one reporting 20 is refused; when ALSA gives no figure (zero or an
  // error) the format is accepted.
  return significant <= 0 || unsigned(significant) >= sbits;
}

// One open PCM and its stream state, from alsa_client_activate to alsa_client_release. The id is
// set before the client is registered and does not change afterwards, so alsa_invalidate_clients
// can compare it without taking m.
struct AlsaClient {
  std::string id;
  snd_pcm_t* pcm = nullptr;
  std::mutex m;  // guards everything below and every call on pcm
  std::condition_variable cv;
  // One way: once set it stays set, and the client can only be stopped and released.
  bool invalid = false;
  bool initialized = false;
  bool started = false;
  // True between a successful get_buffer and its release_buffer, so that the calls alternate.
  bool buffer_out = false;
  bool writable = false;  // the poll thread saw a free period; cleared by the write
  bool stop_poll = false;
  uint32_t period_frames = 0;
  uint32_t frame_bytes = 0;
  uint32_t underruns = 0;
  std::vector<uint8_t> buffer;
  // Borrowed: it is signalled here but not deleted on release.
  RtEvent* event = nullptr;
  // An eventfd polled next to the PCM's descriptors, since notifying cv cannot wake a thread that
  // is blocked in poll().
  int stop_fd = -1;
  std::thread poller;
};

namespace {

// Registry of live clients, so that a removal seen by the watch reaches them.
std::mutex g_clients_mu;  // guards g_clients
std::vector<AlsaClient*> g_clients;

// Sets the event too, so a client waiting for its next period wakes and learns of the loss from
// its next call instead of waiting for a signal that will not come.
void mark_invalid_locked(AlsaClient* c) {
  if (c->invalid) return;
  c->invalid = true;
  c->cv.notify_all();
  if (c->event) c->event->set();
}

// An underrun: the stream starts again with the next period written.
void recover_xrun_locked(AlsaClient* c) {
  // Recovery from a suspend does not pass through here, so the counter holds underruns only.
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
  // One more slot than the PCM needs: with n = 1, fds[0] is the PCM's and fds[1] the stop eventfd.
  std::vector<pollfd> fds(size_t(n) + 1);
  snd_pcm_poll_descriptors(c->pcm, fds.data(), unsigned(n));
  fds[size_t(n)] = {c->stop_fd, POLLIN, 0};
  for (;;) {
    // Until the period is written the PCM stays ready, so polling again at once would spin and
    // signal the event over and over.
    c->cv.wait(lk, [c] { return c->stop_poll || c->invalid || !c->writable; });
    if (c->stop_poll || c->invalid) return;
    // The lock is dropped while blocked so that the client can get and release buffers meanwhile;
    // the flags are therefore tested again after relocking.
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
      // Prepare empties the stream, so avail becomes the whole buffer (960 with two periods of
      // 480) and the test below signals the client at once. Its write then restarts the stream.
      recover_xrun_locked(c);
      avail = snd_pcm_avail_update(c->pcm);
    } else if (avail == -ESTRPIPE || state == SND_PCM_STATE_SUSPENDED) {
      // Not every driver can resume. The fallback leaves the stream prepared, and
      // write_period_locked starts it after the next period.
      if (snd_pcm_resume(c->pcm) < 0) snd_pcm_prepare(c->pcm);
      avail = snd_pcm_avail_update(c->pcm);
    }
    // Only a whole free period is announced; with less, writable stays false and the loop goes
    // straight back to poll().
    if (avail >= snd_pcm_sframes_t(c->period_frames)) {
      c->writable = true;
      if (c->event) c->event->set();
    } else if (!(revents & POLLOUT) && (revents & (POLLERR | POLLHUP | POLLNVAL))) {
      mark_invalid_locked(c);  // an error the state does not explain
      return;
    }
  }
}

// Ends and joins the poll thread, including one that has already returned because the client
// became invalid. The flag is set before both wake-ups, as the thread may be waiting on cv or in
// poll(). Does nothing when no thread was started.
void stop_poll_locked(AlsaClient* c, std::unique_lock<std::mutex>& lk) {
  if (!c->poller.joinable()) return;
  c->stop_poll = true;
  c->cv.notify_all();
  audio_signal_fd(c->stop_fd);
  // The thread needs m to leave its loop, so joining with the lock held would deadlock.
  lk.unlock();
  c->poller.join();
  lk.lock();
  // Empties the eventfd, or the poll thread of the next start would be woken at once by this old
  // signal. The read does not block when nothing is there.
  uint64_t drained = 0;
  ssize_t rd = ::read(c->stop_fd, &drained, sizeof drained);
  (void)rd;
  c->stop_poll = false;
}

// Writes one period; non-blocking, with bounded waits when the hardware is not ready.
uint32_t write_period_locked(AlsaClient* c) {
  const uint8_t* p = c->buffer.data();
  snd_pcm_uframes_t left = c->period_frames;
  // The 2 second limit is tested only when the hardware has no room; m stays held throughout, so
  // other calls on this client can wait that long.
  const uint64_t until = monotonic_ms() + 2000;
  int recoveries = 0;
  while (left > 0) {
    const snd_pcm_sframes_t n = snd_pcm_writei(c->pcm, p, left);
    if (n > 0) {
      // A short write continues where it stopped: after 200 of 480 frames, p moves by 200 *
      // frame_bytes and 280 frames are left.
      p += size_t(n) * c->frame_bytes;
      left -= snd_pcm_uframes_t(n);
      continue;
    }
    // Underruns and suspends share the count: three are recovered within one period, the fourth
    // gives up.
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

}  // namespace

// Holding g_clients_mu keeps each listed client alive, because alsa_client_release must remove it
// from the list before deleting it.
void alsa_invalidate_clients(const std::string& id) {
  std::lock_guard<std::mutex> cl(g_clients_mu);
  for (AlsaClient* c : g_clients) {
    if (c->id != id) continue;
    std::lock_guard<std::mutex> g(c->m);
    mark_invalid_locked(c);
  }
}

// Another program's stream shows as a PCM that cannot be opened for now.
uint32_t alsa_sessions_active(const std::string& id, bool* active) {
  if (!alsa_endpoint_exists(id)) return kAudDeviceInvalidated;
  snd_pcm_t* pcm = nullptr;
  const int err = snd_pcm_open(&pcm, id.c_str(), SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK);
  // The open is only a probe; keeping it would make the device busy for others.
  if (err == 0) snd_pcm_close(pcm);
  if (err < 0 && open_error(err) != kAudDeviceInUse) return open_error(err);
  if (active) *active = err < 0;
  return kAudOk;
}

uint32_t alsa_client_activate(const std::string& id, AlsaClient** out) {
  if (!out) return kAudEPointer;
  *out = nullptr;
  if (!alsa_endpoint_exists(id)) return kAudENotFound;
  snd_pcm_t* pcm = nullptr;
  const int err = snd_pcm_open(&pcm, id.c_str(), SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK);
  if (err < 0) return open_error(err);
  auto* c = new AlsaClient();
  c->id = id;
  c->pcm = pcm;
  c->stop_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  {
    // Registered last, once its fields are set, because a removal may reach the client from this
    // point on.
    std::lock_guard<std::mutex> lk(g_clients_mu);
    g_clients.push_back(c);
  }
  *out = c;
  return kAudOk;
}

void alsa_client_release(AlsaClient* c) {
  if (!c) return;
  {
    // Leaves the registry first, so that no removal can touch the client while it is torn down.
    std::lock_guard<std::mutex> lk(g_clients_mu);
    g_clients.erase(std::remove(g_clients.begin(), g_clients.end(), c), g_clients.end());
  }
  {
    // The block ends before the delete because the lock must let go of m while the client still
    // exists.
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
  // Only a parameter object in memory is narrowed; nothing is installed on the PCM, so a test
  // leaves it unchanged.
  snd_pcm_hw_params_t* hw;
  snd_pcm_hw_params_alloca(&hw);
  return alsa_restrict_format(c->pcm, hw, format, false) ? kAudOk : kAudUnsupportedFormat;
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
  // ALSA gives microseconds, the results are in 100 ns units. Limits of 1000 and 5000 us become
  // 10000 and 50000, which pulls the default of 100000 down to 50000. A maximum of 0 means no
  // upper limit, and std::max below keeps the clamp's bounds in order.
  const int64_t lo = int64_t(min_us) * 10, hi = max_us ? int64_t(max_us) * 10 : INT64_MAX;
  if (min_period) *min_period = lo;
  if (default_period) *default_period = std::clamp(kDefaultPeriod100ns, lo, std::max(lo, hi));
  return kAudOk;
}

// The period is the duration (the nearest the hardware takes), the buffer two periods
// (or the nearest count the hardware takes).
uint32_t alsa_client_initialize(AlsaClient* c, int64_t buffer_duration, int64_t periodicity,
                                const WaveFormat& format) {
  if (!c) return kAudEPointer;
  std::lock_guard<std::mutex> lk(c->m);
  if (c->invalid) return kAudDeviceInvalidated;
  if (c->initialized) return kAudAlreadyInitialized;
  if (buffer_duration <= 0) buffer_duration = kDefaultPeriod100ns;
  // Compared after the default is filled in, so a duration of 0 with a periodicity of 100000 is
  // accepted.
  if (periodicity != 0 && periodicity != buffer_duration) return kAudEInvalidArg;
  snd_pcm_hw_params_t* hw;
  snd_pcm_hw_params_alloca(&hw);
  if (!alsa_restrict_format(c->pcm, hw, format, false)) return kAudUnsupportedFormat;
  // below the shortest period of this format the nearest the hardware takes is that one
  // (the device's shortest period over all formats may be shorter than this format's)
  snd_pcm_uframes_t period = snd_pcm_uframes_t(std::llround(double(buffer_duration) * format.samples_per_sec / 1e7));
  // 100000 at 44100 Hz gives 441 frames and 30000 gives 132 (132.3 rounded). Only a duration under
  // half a frame rounds to zero.
  if (period == 0) return kAudInvalidSize;
  int dir = 0;
  if (snd_pcm_hw_params_set_period_size_near(c->pcm, hw, &period, &dir) < 0) return kAudInvalidDevicePeriod;
  unsigned periods = 2;
  dir = 0;
  if (snd_pcm_hw_params_set_periods_near(c->pcm, hw, &periods, &dir) < 0) return kAudBufferTooLarge;
  int err = snd_pcm_hw_params(c->pcm, hw);
  if (err < 0) return err == -EBUSY ? kAudDeviceInUse : is_gone(err) ? kAudDeviceInvalidated : kAudUnsupportedFormat;
  snd_pcm_uframes_t buffer = 0;
  // Read back because the nearest values may differ from those asked for; everything below must
  // use what the hardware really took.
  snd_pcm_hw_params_get_period_size(hw, &period, &dir);
  snd_pcm_hw_params_get_buffer_size(hw, &buffer);

  snd_pcm_sw_params_t* sw;
  // avail_min makes poll() wake for a whole free period. The start threshold is out of reach, so
  // writes alone never start the stream, and the stop threshold reports an underrun once the full
  // buffer is empty.
  snd_pcm_sw_params_alloca(&sw);
  snd_pcm_uframes_t boundary = 0;
  if (snd_pcm_sw_params_current(c->pcm, sw) < 0 || snd_pcm_sw_params_get_boundary(sw, &boundary) < 0 ||
      snd_pcm_sw_params_set_avail_min(c->pcm, sw, period) < 0 ||
      snd_pcm_sw_params_set_start_threshold(c->pcm, sw, boundary) < 0 ||  // started by us only
      snd_pcm_sw_params_set_stop_threshold(c->pcm, sw, buffer) < 0 || snd_pcm_sw_params(c->pcm, sw) < 0 ||
      (err = snd_pcm_prepare(c->pcm)) < 0) {
    // Gives up the installed configuration; initialized is still false, so the client may try
    // again.
    snd_pcm_hw_free(c->pcm);
    return is_gone(err) ? kAudDeviceInvalidated : kAudEFail;
  }
  c->period_frames = uint32_t(period);
  c->frame_bytes = format.block_align;
  c->buffer.assign(size_t(period) * format.block_align, 0);
  c->initialized = true;
  return kAudOk;
}

// Gives one period, not ALSA's whole buffer: with two periods of 480 the answer is 480, the exact
// count get_buffer and release_buffer demand.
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
  // Null is accepted here, but alsa_client_start then refuses to run.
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
  // ALSA refuses to start an empty playback stream, so at least one period must be written before
  // this call.
  const int err = snd_pcm_start(c->pcm);
  if (err < 0) {
    if (is_gone(err)) mark_invalid_locked(c);
    return is_gone(err) ? kAudDeviceInvalidated : kAudEFail;
  }
  c->started = true;
  c->writable = false;
  // The old thread object is never joinable here, as assigning over it would end the process:
  // started is false only before the first start or after a stop, which joins. The new thread
  // waits for m until this call returns.
  c->poller = std::thread(poll_thread, c);
  return kAudOk;
}

uint32_t alsa_client_stop(AlsaClient* c) {
  if (!c) return kAudEPointer;
  std::unique_lock<std::mutex> lk(c->m);
  // Comes before the started test, and m is free during the join, so started is read only
  // afterwards.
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
  // Before the start no free period has to be announced, which lets the client fill the stream in
  // advance.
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
  // A wrong count leaves the buffer out, so the client can release it again with the right one.
  if (frames != c->period_frames) return kAudInvalidSize;
  // Cleared before the write, so a failed write does not block the next get_buffer with an out of
  // order error.
  c->buffer_out = false;
  if (flags & kBufferFlagsSilent) std::fill(c->buffer.begin(), c->buffer.end(), uint8_t{0});
  const uint32_t hr = write_period_locked(c);
  // Cleared even when the write failed; the notify sends the poll thread back to wait for the next
  // free period.
  c->writable = false;
  c->cv.notify_all();
  return hr;
}

}  // namespace platform
