// The scripted engine and the test builders of fake_engine_client.h.
#include "renderer/playback/tests/fake_engine_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "common/log.h"
#include "common/xml.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/stdio.h"
#include "renderer/playback/playlist.h"

namespace fakeengine {
namespace {

// Stands in for the engine by filling the request table that AVTransport calls through. Its
// functions answer from one shared Script and write playback requests to the log as text, while
// status, refusal, clock and sleep calls are not written there. The script, the log, the status
// counter and the clock are process-wide and guarded by one mutex, so there is a single scripted
// engine at a time. Constructing FakeEngine resets them and installs the table; a test then edits
// the script, runs actions and reads the log. The builders at the end make the request texts that
// tests feed in.
std::vector<std::string> request_log;  // under FakeEngine::mutex()
int status_count = 0;
uint64_t clock_now = 1000000;

// Takes no lock itself: the caller must already hold FakeEngine::mutex(), which is not recursive.
void note(const std::string& request) { request_log.push_back(request); }

void fake_play_now(const std::string& uri, const std::string& mime, uint32_t ms) {
  std::lock_guard<std::mutex> lock(FakeEngine::mutex());
  note("play_now " + uri + "|" + mime + "|" + std::to_string(ms));
  FakeEngine::script().current_uri = uri;
  // A new track drops the queued one, so an advance that answers 1 before another set_next leaves
  // current_uri empty.
  FakeEngine::script().queued_uri.clear();
}
void fake_set_next(const std::string& uri, const std::string& mime, uint32_t ms) {
  std::lock_guard<std::mutex> lock(FakeEngine::mutex());
  note("set_next " + uri + "|" + mime + "|" + std::to_string(ms));
  FakeEngine::script().queued_uri = uri;
}
// Takes a pointer to member rather than a value, so the answer is read after the lock is taken and
// cannot race with an edit() on another thread.
int32_t answer(const char* name, int32_t Script::*field) {
  std::lock_guard<std::mutex> lock(FakeEngine::mutex());
  note(name);
  return FakeEngine::script().*field;
}
int32_t fake_play() { return answer("play", &Script::play); }
int32_t fake_pause() { return answer("pause", &Script::pause); }
int32_t fake_stop() { return answer("stop", &Script::stop); }
int32_t fake_seek(uint32_t position) {
  std::lock_guard<std::mutex> lock(FakeEngine::mutex());
  note("seek " + std::to_string(position));
  return FakeEngine::script().seek;
}
int32_t fake_advance() {
  std::lock_guard<std::mutex> lock(FakeEngine::mutex());
  note("advance");
  Script& s = FakeEngine::script();
  // With "b" queued, an answer of 1 makes "b" current and empties the queue; any other answer
  // leaves both addresses as they were.
  if (s.advance == 1) {
    s.current_uri = s.queued_uri;
    s.queued_uri.clear();
  }
  return s.advance;
}
int32_t fake_skip() { return answer("skip", &Script::skip); }
void fake_status(EngineStatus* out) {
  std::lock_guard<std::mutex> lock(FakeEngine::mutex());
  // Counted apart from the log, so the number of polls does not disturb the request order that a
  // test compares.
  ++status_count;
  Script& s = FakeEngine::script();
  *out = s.status;
  // A scripted state replaces only the state field and is used up by one read: states {1, 2} with
  // status.state 0 give 1, 2, then 0 from there on.
  if (!s.states.empty()) {
    out->state = s.states.front();
    s.states.pop_front();
  }
}
void fake_current_uri(char* buffer, size_t capacity) {
  std::lock_guard<std::mutex> lock(FakeEngine::mutex());
  note("current_uri");
  const std::string& uri = FakeEngine::script().current_uri;
  // Needs a capacity of at least 1, since 0 - 1 wraps around. With capacity 4 and a 10-byte
  // address, 3 bytes are copied and buffer[3] ends the text.
  const size_t n = std::min(uri.size(), capacity - 1);
  std::memcpy(buffer, uri.data(), n);
  buffer[n] = '\0';
}
std::string fake_refusal() {
  std::lock_guard<std::mutex> lock(FakeEngine::mutex());
  return FakeEngine::script().refusal;
}
// Noted, then handed to the real playlist (which sends its own requests to the fake).
void fake_release() {
  {
    // This lock must end before release_playlist() runs, because the requests it sends to the fake
    // lock the same mutex.
    std::lock_guard<std::mutex> lock(FakeEngine::mutex());
    note("release_playlist");
  }
  release_playlist();
}
void fake_halt() {
  {
    // Released before halt_playlist() for the same reason as in fake_release.
    std::lock_guard<std::mutex> lock(FakeEngine::mutex());
    note("halt_playlist");
  }
  halt_playlist();
}
uint64_t fake_clock() {
  std::lock_guard<std::mutex> lock(FakeEngine::mutex());
  return clock_now;
}
void fake_sleep(uint32_t ms) {
  std::lock_guard<std::mutex> lock(FakeEngine::mutex());
  // Returns at once: a sleep of 500 moves the clock from 1000000 to 1000500, so waits timed with
  // clock_ms take no real time.
  clock_now += ms;
}

}  // namespace

std::mutex& FakeEngine::mutex() {
  static std::mutex m;
  return m;
}

Script& FakeEngine::script() {
  static Script s;
  return s;
}

FakeEngine::FakeEngine() {
  {
    std::lock_guard<std::mutex> lock(mutex());
    // The reset comes before the table is installed, so the first request through it meets a fresh
    // script and an empty log.
    script() = Script{};
    request_log.clear();
    status_count = 0;
    clock_now = 1000000;
  }
  AvTransportEngine e;
  e.play_now = fake_play_now;
  e.set_next = fake_set_next;
  e.play = fake_play;
  e.pause = fake_pause;
  e.stop = fake_stop;
  e.seek = fake_seek;
  e.advance_to_next = fake_advance;
  e.skip_to_next = fake_skip;
  e.status = fake_status;
  e.current_uri = fake_current_uri;
  e.play_refusal = fake_refusal;
  e.release_playlist = fake_release;
  e.halt_playlist = fake_halt;
  e.clock_ms = fake_clock;
  e.sleep_ms = fake_sleep;
  avtransport_set_engine(e);
}

FakeEngine::~FakeEngine() { avtransport_set_engine(avtransport_default_engine()); }

std::vector<std::string> FakeEngine::requests() const {
  std::lock_guard<std::mutex> lock(mutex());
  return request_log;
}

int FakeEngine::status_reads() const {
  std::lock_guard<std::mutex> lock(mutex());
  return status_count;
}

// Locks through fake_clock, so it must not be called from inside an edit() callback, which already
// holds the mutex.
uint64_t FakeEngine::now_ms() const { return fake_clock(); }

}  // namespace fakeengine

namespace playbacktest {

std::string make_didl(const DidlItem& item) {
  std::string out =
      "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
      "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
      "xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\">"
      "<item id=\"7\" parentID=\"3\" restricted=\"1\">";
  const auto add = [&](const char* name, const std::string& value) {
    // An empty value writes no element, so a default DidlItem yields only its title and the fixed
    // class.
    if (!value.empty()) out += std::string("<") + name + ">" + xml_escape(value) + "</" + name + ">";
  };
  add("dc:title", item.title);
  add("upnp:artist", item.artist);
  add("dc:creator", item.creator);
  add("upnp:album", item.album);
  add("upnp:albumArtURI", item.art);
  for (const Res& r : item.res) {
    out += "<res";
    if (!r.protocol_info.empty()) out += " protocolInfo=\"" + xml_escape(r.protocol_info) + "\"";
    if (!r.duration.empty()) out += " duration=\"" + xml_escape(r.duration) + "\"";
    out += ">" + xml_escape(r.uri) + "</res>";
  }
  out += "<upnp:class>object.item.audioItem.musicTrack</upnp:class></item></DIDL-Lite>";
  return out;
}

std::string soap_body(const std::string& action,
                      const std::vector<std::pair<std::string, std::string>>& args) {
  std::string out =
      "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:" +
      action + " xmlns:u=\"urn:schemas-upnp-org:service:AVTransport:1\">";
  // Arguments keep the order given, and an empty value still writes its element, unlike in
  // make_didl. Names and the action are not escaped, so they must be valid XML names.
  for (const auto& [name, value] : args) {
    out += "<" + name + ">" + xml_escape(value) + "</" + name + ">";
  }
  return out + "</u:" + action + "></s:Body></s:Envelope>";
}

}  // namespace playbacktest
