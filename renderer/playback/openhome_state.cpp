// The OpenHome services' evented state (see openhome_state.h).
#include "renderer/playback/openhome_state.h"

#include "common/config/config.h"
#include "engine/protocol.h"
#include "renderer/host/dac_watch.h"
#include "renderer/host/engine_client.h"
#include "renderer/playback/connection_manager.h"
#include "renderer/playback/didl.h"
#include "renderer/playback/player_state.h"
#include "renderer/playback/playlist_state.h"
#include "renderer/upnp/descriptions.h"

namespace {

// Written once at start, before any HTTP worker or GENA sender exists.
std::string room_name;
std::string image_uri;

std::string flag(bool v) { return v ? "true" : "false"; }

// Takes playlist_mutex itself. The mutex is not recursive, so a caller already holding it would
// deadlock; the Info and Time branches call this with no lock held.
uint32_t track_counter() {
  std::lock_guard<std::mutex> lock(playlist_mutex);
  return playlist_track_counter;
}

}  // namespace

void set_openhome_identity(const std::string& room, const std::string& image) {
  room_name = room;
  image_uri = image;
}

std::string openhome_transport_state(uint32_t engine_state) {
  switch (engine_state) {
    case 1: return "Buffering";
    case 2: return "Playing";
    case 3: return "Paused";
    default: return "Stopped";
  }
}

// Turns an id into a position by a linear search: with ids 7, 9 and 12, id 9 gives 1 and id 8
// gives -1. The position holds only while the caller keeps the lock.
int playlist_index_of(uint32_t id) {
  for (size_t i = 0; i < playlist_entries.size(); ++i)
    if (playlist_entries[i].id == id) return static_cast<int>(i);
  return -1;
}

std::string playlist_id_array() {
  std::string bytes;
  bytes.reserve(playlist_entries.size() * 4);
  for (const PlaylistEntry& e : playlist_entries) {
    // Four bytes per id, highest first, whatever the machine's byte order; each cast keeps the low
    // eight bits. Id 258 becomes 0, 0, 1, 2, which alone encodes as "AAABAg==".
    bytes += static_cast<char>(e.id >> 24);
    bytes += static_cast<char>(e.id >> 16);
    bytes += static_cast<char>(e.id >> 8);
    bytes += static_cast<char>(e.id);
  }
  return base64_encode(bytes);
}

std::pair<std::string, std::string> openhome_current_track() {
  {
    // The block ends this lock before the player state's mutex is taken below, so the two are not
    // nested here.
    std::lock_guard<std::mutex> lock(playlist_mutex);
    const int at = playlist_index_of(playlist_current_id);
    // A current id that is no longer in the list gives -1, and the AVTransport track is then
    // reported even though the playlist is active.
    if (playlist_active && at >= 0) return {playlist_entries[at].uri, playlist_entries[at].metadata};
  }
  // The lookup below locks the holder again, but it uses the address from this copy, so the URI
  // and its metadata belong together even if the track changes in between.
  const PlayerState state = copy_player_state(player_state_holder());
  if (state.AVTransportURI.empty()) return {};
  return {state.AVTransportURI,
          didl_lite_xml(find_track_metadata(player_state_holder(), state.AVTransportURI))};
}

EventedVariables openhome_evented_state(const Config& config, const std::string& service) {
  EngineStatus status;
  engine_status(&status);  // before any lock: no engine request under the playlist mutex
  EventedVariables v;
  if (service == "Playlist") {
    // Held for the whole branch so that the current id, the id array and the flags describe one
    // moment; playlist_id_array relies on it too.
    std::lock_guard<std::mutex> lock(playlist_mutex);
    v["TransportState"] = openhome_transport_state(status.state);
    v["Repeat"] = flag(playlist_repeat);
    v["Shuffle"] = flag(playlist_shuffle);
    v["Id"] = std::to_string(playlist_current_id);
    v["IdArray"] = playlist_id_array();
    v["TracksMax"] = std::to_string(kPlaylistMaxEntries);
    v["ProtocolInfo"] = sink_protocol_info(config);
  } else if (service == "Info") {
    // This call and openhome_current_track each take and release playlist_mutex, so this branch
    // must not hold it.
    const std::string count = std::to_string(track_counter());
    const auto [uri, metadata] = openhome_current_track();
    const std::string codec(status.format);
    v["TrackCount"] = count;
    v["DetailsCount"] = count;
    v["MetatextCount"] = "0";
    v["Uri"] = uri;
    v["Metadata"] = metadata;
    // Integer division drops the part second: 215999 ms is reported as 215.
    v["Duration"] = std::to_string(status.durationMs / 1000);
    // Computed, not measured: 44100 at 16 bits gives 1411200, and a compressed track gets the same
    // formula. Widening the first factor makes the whole product 64-bit.
    v["BitRate"] = std::to_string(uint64_t{status.rate} * status.sourceBits * 2);
    v["BitDepth"] = std::to_string(status.sourceBits);
    v["SampleRate"] = std::to_string(status.rate);
    // Lossless by exclusion: any codec name except these three counts, matched exactly, so a new
    // lossy format must be added here. No codec name gives false.
    v["Lossless"] = flag(!codec.empty() && codec != "MP3" && codec != "AAC" && codec != "Ogg Vorbis");
    v["CodecName"] = codec;
    v["Metatext"] = "";
  } else if (service == "Time") {
    v["TrackCount"] = std::to_string(track_counter());
    v["Duration"] = std::to_string(status.durationMs / 1000);
    v["Seconds"] = std::to_string(status.positionMs / 1000);
  } else if (service == "Volume") {
    v["Volume"] = std::to_string(status.volume);
    v["Mute"] = flag(status.mute != 0);
    v["Balance"] = "0";
    v["Fade"] = "0";
    v["VolumeLimit"] = "100";
    // The limits from here on are repeated as literals in the Characteristics answer of
    // handle_volume_action; change both together.
    v["VolumeMax"] = "100";
    v["VolumeUnity"] = "100";
    v["VolumeSteps"] = "100";
    v["VolumeMilliDbPerStep"] = "500";
    v["BalanceMax"] = "0";
    v["FadeMax"] = "0";
  } else if (service == "Product") {
    v["ManufacturerName"] = "Orvel Audio";
    v["ManufacturerInfo"] = "";
    v["ManufacturerUrl"] = "";
    v["ManufacturerImageUri"] = image_uri;
    v["ModelName"] = kModelName;
    v["ModelInfo"] = kModelDescription;
    v["ModelUrl"] = "";
    v["ModelImageUri"] = image_uri;
    v["ProductRoom"] = renderer_display_name(room_name);
    v["ProductName"] = kModelName;
    v["ProductInfo"] = "";
    v["ProductUrl"] = "";
    v["ProductImageUri"] = image_uri;
    // Derived from the DAC alone, which is why a SetStandby request leaves it as it was.
    v["Standby"] = flag(dac_not_ready());
    v["SourceIndex"] = "0";
    v["SourceCount"] = "1";
    v["SourceXml"] = kOpenHomeSourceXml;
    v["Attributes"] = "Info Time Volume";
  }
  return v;
}
