// Engine client: the request wrappers and the status/address caches.
#include "renderer/host/engine_client.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <mutex>

#include "common/log.h"
#include "renderer/host/local_file.h"

namespace {

// Allocated once and never freed: detached engine readers may call in during exit.
struct StatusCache {
  std::mutex mutex;      // guards the members below; taken alone, never under the state lock
  bool status_valid = false;  // valid while engine_state_generation() is status_generation
  uint32_t status_generation = 0;
  EngineStatus status;
  // Clock reading taken when the status was stored; engine_status adds the time since then to a
  // playing position.
  uint64_t status_ms = 0;
  bool uri_valid = false;  // valid while engine_state_generation() is uri_generation
  uint32_t uri_generation = 0;
  std::string uri;
};

StatusCache& cache() {
  static StatusCache* c = new StatusCache;
  return *c;
}

uint8_t op(EngineOpcode code) { return static_cast<uint8_t>(code); }

// engineUri stays empty for an empty uri, and engine_track_payload then sends uri itself.
EngineTrack make_track(const std::string& uri, const std::string& mime, uint32_t duration_ms) {
  EngineTrack track;
  track.uri = uri;
  track.contentType = mime;
  track.durationMs = duration_ms;
  if (!uri.empty()) track.engineUri = local_file_for(uri);
  return track;
}

}  // namespace

void engine_play_now(const std::string& uri, const std::string& mime, uint32_t duration_ms) {
  const EngineTrack track = make_track(uri, mime, duration_ms);
  // The slot is stored before the request, so a track given while no engine runs is still replayed
  // once one starts. This also empties the next slot.
  engine_host_internal::set_current_track(track);
  engine_request(op(EngineOpcode::kPlayNow), engine_track_payload(track));
}

void engine_set_next(const std::string& uri, const std::string& mime, uint32_t duration_ms) {
  const EngineTrack track = make_track(uri, mime, duration_ms);
  engine_host_internal::set_next_track(track);
  engine_request(op(EngineOpcode::kSetNext), engine_track_payload(track));
}

// The fallback stands in only when no answer came; otherwise the engine's own result is passed
// through.
int32_t engine_play() { return engine_simple_request(op(EngineOpcode::kPlay), -1); }
int32_t engine_pause() { return engine_simple_request(op(EngineOpcode::kPause), -1); }
int32_t engine_stop() { return engine_simple_request(op(EngineOpcode::kStop), 0); }

int32_t engine_advance_to_next() {
  int32_t result = 0;
  if (!engine_request(op(EngineOpcode::kAdvance), {}, &result)) return 0;
  // Any other result leaves the remembered slots alone, so a replay after a restart sends the same
  // tracks as before.
  if (result == 1) engine_host_internal::advance_tracks();
  return result;
}

int32_t engine_seek(uint32_t position) {
  int32_t result = 0;
  return engine_request(op(EngineOpcode::kSeek), encode_u32_request(position), &result) ? result
                                                                                        : -2;
}

void engine_set_volume(int volume) {
  engine_host_internal::remember_volume(volume);
  engine_request(op(EngineOpcode::kVolume), encode_u32_request(static_cast<uint32_t>(volume)));
}

void engine_set_mute(int mute) {
  engine_host_internal::remember_mute(mute != 0);
  engine_request(op(EngineOpcode::kMute), encode_u32_request(static_cast<uint32_t>(mute)));
}

bool engine_query_status(EngineStatus* out) {
  // Read before the exchange so that a change during it makes the entry stale. If this is 7 and an
  // event moves the generation to 8 before the answer is stored, the entry is filed under 7 and
  // the next engine_status asks again.
  const uint32_t before = engine_state_generation();
  std::string answer;
  if (!engine_request(op(EngineOpcode::kStatus), {}, nullptr, &answer)) return false;
  EngineStatus status;
  if (answer.size() != kEngineStatusSize || !decode_status(answer, &status)) return false;
  if (out) *out = status;
  // Locked only after the exchange, so callers reading the cache don't wait behind a slow engine
  // answer.
  StatusCache& c = cache();
  std::lock_guard<std::mutex> lock(c.mutex);
  c.status = status;
  c.status_ms = engine_host_internal::now_ms();
  c.status_valid = true;
  c.status_generation = before;
  return true;
}

int32_t engine_skip_to_next() { return engine_simple_request(op(EngineOpcode::kSkipToNext), 0); }

int32_t engine_set_eq(bool on) {
  int32_t result = 0;
  return engine_request(op(EngineOpcode::kSetEq), encode_u32_request(on ? 1 : 0), &result) ? result
                                                                                           : -2;
}

void engine_current_uri(char* buffer, size_t capacity) {
  if (!buffer || capacity == 0) return;
  std::string text;
  bool have = false;
  if (engine_host_internal::host_view().running) {
    StatusCache& c = cache();
    uint32_t before;
    {
      std::lock_guard<std::mutex> lock(c.mutex);
      if (c.uri_valid && c.uri_generation == engine_state_generation()) {
        text = c.uri;
        have = true;
      }
      // Taken ahead of the request for the same reason as in engine_query_status: an address that
      // changed meanwhile must not pass as current.
      before = engine_state_generation();
    }
    std::string answer;
    if (!have && engine_request(op(EngineOpcode::kCurrentUri), {}, nullptr, &answer)) {
      text = decode_current_uri(answer);
      have = true;
      std::lock_guard<std::mutex> lock(c.mutex);
      c.uri = text;
      c.uri_valid = true;
      c.uri_generation = before;
    }
  }
  // An empty address from the engine counts as an answer; the remembered slot is used only when
  // there was none.
  if (!have) text = engine_host_internal::host_view().currentUri;
  // The cache holds the address as the engine reported it, so cached and fresh text both need this
  // mapping.
  text = control_point_url_of(text);
  // With a capacity of 8, a 10-byte address is cut to 7 bytes and the terminator lands in
  // buffer[7].
  const size_t n = std::min(text.size(), capacity - 1);
  std::memcpy(buffer, text.data(), n);
  buffer[n] = '\0';
}

void engine_status(EngineStatus* out) {
  if (!out) return;
  const engine_host_internal::HostView view = engine_host_internal::host_view();
  if (view.running) {
    StatusCache& c = cache();
    std::unique_lock<std::mutex> lock(c.mutex);
    if (c.status_valid && c.status_generation == engine_state_generation()) {
      *out = c.status;
      if (out->state == 2) {
        // Between polls a playing engine's position follows the clock.
        const uint64_t now = engine_host_internal::now_ms();
        // The comparison keeps the unsigned difference from wrapping if the clock reads earlier
        // than the stored time. A position of 61000 stored at 5000 and read at 7500 gives 63500; a
        // duration of 62000 caps it there, while a duration of 0 sets no cap.
        uint64_t pos = out->positionMs + (now > c.status_ms ? now - c.status_ms : 0);
        if (out->durationMs != 0) pos = std::min<uint64_t>(pos, out->durationMs);
        // Limited before narrowing, as a plain cast would wrap a large sum to a small position.
        out->positionMs =
            static_cast<uint32_t>(std::min<uint64_t>(pos, std::numeric_limits<uint32_t>::max()));
      }
      return;
    }
    // engine_query_status locks this same non-recursive mutex, so holding it here would deadlock.
    lock.unlock();
    if (engine_query_status(out)) return;
  }
  // Fetched again because the failed query may have waited seconds, in which the engine can have
  // ended or been marked failed.
  const engine_host_internal::HostView down = engine_host_internal::host_view();
  *out = EngineStatus{};
  out->state = 0;
  out->failed = down.engineFailed ? 1 : 0;
  out->volume = static_cast<uint32_t>(down.volume);
  out->mute = down.mute ? 1 : 0;
  out->nextQueued = down.nextQueued ? 1 : 0;
}

bool engine_dac_present() {
  EngineStatus status;
  // Asks the engine each time instead of using the cache. Only the low byte of dacPresent counts,
  // so 0x100 reads as absent.
  return engine_query_status(&status) && (status.dacPresent & 0xFF) != 0;
}
