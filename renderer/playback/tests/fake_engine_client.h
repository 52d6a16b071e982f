// Test side of the playback services: a scripted engine behind AVTransport's request
// table (answers, a status sequence and a hand-advanced clock), the log captured into a
// file, and builders for DIDL-Lite and SOAP bodies.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "common/testing/log_capture.h"
#include "engine/protocol.h"
#include "renderer/playback/avtransport.h"

namespace fakeengine {

// What the scripted engine answers. Reads and writes go through lock().
struct Script {
  int32_t play = 0;
  int32_t pause = 0;
  int32_t stop = 0;
  int32_t seek = 0;
  int32_t advance = 0;  // 1 moves the queued track to current_uri
  int32_t skip = 0;
  EngineStatus status;          // state 0 unless set
  std::deque<uint32_t> states;  // states of the next status reads, then status.state
  std::string current_uri;      // what engine_current_uri gives
  std::string queued_uri;       // becomes current_uri when advance answers 1
  std::string refusal;          // the DAC text; empty serves
};

// Installs the fake into AVTransport (fresh script, empty request list, clock at 1000000);
// the destructor puts the product's table back.
class FakeEngine {
 public:
  FakeEngine();
  ~FakeEngine();
  FakeEngine(const FakeEngine&) = delete;
  FakeEngine& operator=(const FakeEngine&) = delete;

  // The script, under the fake's mutex (the actions may run on an HTTP worker).
  template <typename F>
  void edit(F&& change) {
    std::lock_guard<std::mutex> lock(mutex());
    change(script());
  }
  // Every request but status reads, in order: "play_now uri|mime|ms", "set_next ...",
  // "play", "pause", "stop", "seek N", "advance", "skip", "current_uri",
  // "release_playlist", "halt_playlist".
  std::vector<std::string> requests() const;
  int status_reads() const;
  uint64_t now_ms() const;  // the hand clock; every sleep advances it

  static std::mutex& mutex();
  static Script& script();
};

}  // namespace fakeengine

namespace playbacktest {

using testsupport::LogCapture;

// One res element of a DIDL-Lite item; empty fields are left out.
struct Res {
  std::string uri;
  std::string protocol_info;
  std::string duration;
};
// An item as control points send it; every text is escaped on the way in.
struct DidlItem {
  std::string title = "Song";
  std::string artist;
  std::string creator;
  std::string album;
  std::string art;
  std::vector<Res> res;
};
std::string make_didl(const DidlItem& item);

// A SOAP envelope around the action's arguments (values escaped, as a control point does).
std::string soap_body(const std::string& action,
                      const std::vector<std::pair<std::string, std::string>>& args);

}  // namespace playbacktest
