// Status object and the event streams: one change counter, raised by every wake-up, that
// each stream's provider compares with the counter of its last message.
#include "renderer/setup/status_stream.h"

#include <httplib.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "common/config/config.h"
#include "engine/protocol.h"
#include "renderer/host/engine_client.h"
#include "renderer/host/engine_host.h"
#include "renderer/playback/avtransport.h"
#include "renderer/playback/player_state.h"
#include "renderer/setup/setup_json.h"
#include "update/front_end.h"

namespace {

constexpr size_t kMaxStreams = 4;

// Never destroyed: parked providers may still wait on them while the process exits.
std::mutex& streams_mutex = *new std::mutex;  // guards the three values below
uint64_t change_counter = 1;  // a new stream (last sent 0) has something to send at once
uint64_t next_stream_id = 1;
std::vector<uint64_t> open_ids;  // opening order, oldest first
std::condition_variable& streams_changed = *new std::condition_variable;

bool is_open_locked(uint64_t id) {
  return std::find(open_ids.begin(), open_ids.end(), id) != open_ids.end();
}

struct Stream {
  uint64_t id = 0;
  Config config;
  uint64_t last_sent = 0;  // the change counter of the last message; 0 before the first
};

// One message at most: waits for a change (or the stream's end), then sends the newest
// status. False ends the response.
bool provide(Stream& stream, httplib::DataSink& sink) {
  uint64_t counter = 0;
  {
    std::unique_lock<std::mutex> lock(streams_mutex);
    streams_changed.wait(lock, [&] {
      return change_counter != stream.last_sent || !is_open_locked(stream.id);
    });
    if (!is_open_locked(stream.id)) return false;
    counter = change_counter;
  }
  // A browser that went away is noticed here: a send could still be taken by the system.
  if (!sink.is_writable()) return false;
  std::string message = stream.last_sent == 0 ? "retry: 3000\n" : "";
  message += "data: " + status_json(stream.config) + "\n\n";
  stream.last_sent = counter;
  return sink.write(message.data(), message.size());
}

bool is_web_address(const std::string& uri) {
  return uri.starts_with("http://") || uri.starts_with("https://");
}

}  // namespace

std::string status_json(const Config& config) {
  EngineStatus engine;
  engine_status(&engine);
  const PlayerState player = copy_player_state(player_state_holder());
  const std::optional<TrackMetadata> current =
      find_track_metadata(player_state_holder(), player.AVTransportURI);
  std::optional<TrackMetadata> next;
  if (!player.NextAVTransportURI.empty()) {
    next = find_track_metadata(player_state_holder(), player.NextAVTransportURI);
  }
  const TrackMetadata none;
  const TrackMetadata& meta = current ? *current : none;
  const TrackMetadata& next_meta = next ? *next : none;

  int64_t duration_sec = engine.durationMs / 1000;
  if (current && meta.hasDuration && meta.durationSeconds > 0) {
    duration_sec = static_cast<int64_t>(meta.durationSeconds);
  }
  const std::string codec(engine.format, strnlen(engine.format, sizeof engine.format));
  auto integer = [](auto value) { return std::to_string(value); };

  std::string j = "{\"name\":" + json_text(config.friendlyName);
  j += ",\"version\":\"0.6.7\"";
  j += ",\"device\":" + json_text(current_output_device());
  j += ",\"state\":" + json_text(transport_state_name(engine.state));
  j += std::string(",\"error\":") + json_bool(engine.failed != 0);
  j += ",\"positionMs\":" + integer(engine.positionMs);
  j += ",\"durationSec\":" + integer(duration_sec);
  j += ",\"sampleRate\":" + integer(engine.rate);
  j += ",\"bits\":" + integer(engine.deviceBits);
  j += ",\"sourceBits\":" + integer(engine.sourceBits);
  j += std::string(",\"dop\":") + json_bool(engine.dop != 0);
  j += ",\"codec\":" + json_text(codec);
  j += ",\"volume\":" + integer(engine.volume);
  j += std::string(",\"mute\":") + json_bool(engine.mute != 0);
  j += ",\"uri\":" + json_text(player.AVTransportURI);
  j += ",\"title\":" + json_text(meta.title);
  j += ",\"artist\":" + json_text(meta.artist);
  j += ",\"album\":" + json_text(meta.album);
  j += ",\"cover\":" + json_text(is_web_address(meta.albumArtURI) ? meta.albumArtURI : "");
  j += ",\"nextTitle\":" + json_text(next_meta.title);
  j += ",\"nextArtist\":" + json_text(next_meta.artist);
  j += ",\"updating\":" + json_text(installing_update_name());
  j += std::string(",\"eqActive\":") + json_bool(engine.eqActive != 0);
  j += ",\"eqLimited\":" + integer(engine.clippedSamples);
  return j + "}";
}

void get_status(const Config& config, httplib::Response& response) {
  send_json(response, status_json(config), 200);
}

void open_status_stream(const Config& config, httplib::Response& response) {
  auto stream = std::make_shared<Stream>();
  stream->config = config;
  {
    std::lock_guard<std::mutex> lock(streams_mutex);
    stream->id = next_stream_id++;
    open_ids.push_back(stream->id);
    while (open_ids.size() > kMaxStreams) open_ids.erase(open_ids.begin());
  }
  streams_changed.notify_all();  // the provider of a stream pushed out ends its response
  response.set_header("Cache-Control", "no-store");
  const uint64_t id = stream->id;
  response.set_chunked_content_provider(
      "text/event-stream",
      [stream](size_t, httplib::DataSink& sink) { return provide(*stream, sink); },
      [id](bool) {
        std::lock_guard<std::mutex> lock(streams_mutex);
        std::erase(open_ids, id);
      });
}

void wake_status_streams() {
  {
    std::lock_guard<std::mutex> lock(streams_mutex);
    ++change_counter;
  }
  streams_changed.notify_all();
}

size_t open_status_stream_count() {
  std::lock_guard<std::mutex> lock(streams_mutex);
  return open_ids.size();
}

void end_status_streams() {
  {
    std::lock_guard<std::mutex> lock(streams_mutex);
    open_ids.clear();
  }
  streams_changed.notify_all();
}
